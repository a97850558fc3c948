"""The catalogue tool over small trees: `update` merges the code's texts, `check` fails on gaps."""

import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "translations")

HEADER = textwrap.dedent("""\
    msgid ""
    msgstr ""
    "Project-Id-Version: parcelwick\\n"
    "PO-Revision-Date: 2026-01-01 00:00+0000\\n"
    "Last-Translator: Parcelwick developers\\n"
    "Language-Team: Parcelwick developers\\n"
    "MIME-Version: 1.0\\n"
    "Content-Type: text/plain; charset=UTF-8\\n"
    "Content-Transfer-Encoding: 8bit\\n"
    "Language: {code}\\n"
    "Plural-Forms: {plural}\\n"
    """)
PLURALS = {"en": "nplurals=2; plural=(n != 1);", "zh_Hant": "nplurals=1; plural=0;",
           "zh_Hans": "nplurals=1; plural=0;"}

CORE = textwrap.dedent("""\
    void share() {
        flushPrint(_("Sharing {name}"));
        flushPrint(formatTranslation("📁 Folder ready\\n", fmt::arg("x", 1)));
        flushPrint(ngettext("{n} file", "{n} files", n));
        static constexpr const char* LABEL = N_("Scanning");
        logger().info("Log lines stay as they are");
    }
    """)
ADDON = 'void help() { parser.add(addonText("Preferred tunnel")); }\n'

TRANSLATIONS = {
    "zh_Hant": {"Sharing {name}": "正在分享 {name}", "📁 Folder ready\n": "📁 資料夾已就緒\n",
                "{n} file": "{n} 個檔案", "Scanning": "掃描中", "Preferred tunnel": "偏好的通道"},
    "zh_Hans": {"Sharing {name}": "正在分享 {name}", "📁 Folder ready\n": "📁 文件夹已就绪\n",
                "{n} file": "{n} 个文件", "Scanning": "扫描中", "Preferred tunnel": "首选隧道"},
}


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class Tree:
    def __init__(self, root):
        self.root = root
        self.write("src/bases/Share/Share.cpp", CORE)
        self.write("src/addons/Tunnels/Help.cpp", ADDON)
        for code, plural in PLURALS.items():
            for domain in ("messages", "addons"):
                self.write(self.po(code, domain), HEADER.format(code=code, plural=plural))

    @staticmethod
    def po(code, domain):
        return f"locales/{code}/LC_MESSAGES/{domain}.po"

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.root, rel), encoding="utf-8") as f:
            return f.read()

    def run(self, command):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root, command],
                              capture_output=True, text=True)

    def translate(self, code, domain, msgid, text):
        """Sets the translation of msgid (every plural form) in one catalogue."""
        po = self.po(code, domain)
        content = self.read(po)
        pattern = re.compile(r"(msgid " + re.escape(quote(msgid)) +
                             r"\n(?:msgid_plural .*\n)?)((?:msgstr(?:\[\d\])? .*\n?)+)")
        match = pattern.search(content)
        assert match, f"{msgid!r} not in {po}"
        forms = re.findall(r"msgstr(\[\d\])? ", match.group(2))
        new = "".join(f"msgstr{form} {quote(text)}\n" for form in forms)
        self.write(po, content[:match.start(2)] + new + content[match.end(2):])

    def translate_all(self):
        for code, texts in TRANSLATIONS.items():
            for msgid, text in texts.items():
                domain = "addons" if msgid == "Preferred tunnel" else "messages"
                self.translate(code, domain, msgid, text)


class TranslationsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = Tree(self.tmp.name)
        self.assertEqual(self.tree.run("update").returncode, 0)
        self.tree.translate_all()

    def tearDown(self):
        self.tmp.cleanup()

    def assertCheckFails(self, *expected):
        result = self.tree.run("check")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        for text in expected:
            self.assertIn(text, result.stderr)

    def test_update_takes_every_marked_text_into_its_domain(self):
        messages = self.tree.read("locales/messages.pot")
        for msgid in ("Sharing {name}", "{n} file", "Scanning", "📁 Folder ready\\n"):
            self.assertIn(msgid, messages)
        self.assertIn('msgid_plural "{n} files"', messages)
        self.assertNotIn("Log lines stay", messages)
        self.assertNotIn("Preferred tunnel", messages)
        self.assertIn('msgid "Preferred tunnel"', self.tree.read("locales/addons.pot"))
        # English stays the identity: its translations are empty.
        english = self.tree.read(Tree.po("en", "messages"))
        self.assertIn('msgid "Sharing {name}"\nmsgstr ""', english)
        result = self.tree.run("check")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("zh_Hant/LC_MESSAGES/messages.po: 4 translated messages", result.stdout)

    def test_a_new_text_in_the_code_fails_until_it_is_translated(self):
        code = CORE.replace("}\n", '    flushPrint(_("Link copied"));\n}\n')
        self.tree.write("src/bases/Share/Share.cpp", code)
        self.assertCheckFails("'Link copied' is missing", "messages.pot is not the template")

        result = self.tree.run("update")
        self.assertIn("zh_Hant/LC_MESSAGES/messages.po: 'Link copied'", result.stdout)
        self.assertIn("2 texts left to translate", result.stdout)
        # The merge kept what was translated and added the new text empty.
        self.assertIn('msgstr "正在分享 {name}"', self.tree.read(Tree.po("zh_Hant", "messages")))
        self.assertCheckFails("zh_Hant/LC_MESSAGES/messages.po: 'Link copied' is untranslated",
                              "zh_Hans/LC_MESSAGES/messages.po: 'Link copied' is untranslated")

        self.tree.translate("zh_Hant", "messages", "Link copied", "連結已複製")
        self.assertCheckFails("zh_Hans/LC_MESSAGES/messages.po: 'Link copied' is untranslated")
        self.tree.translate("zh_Hans", "messages", "Link copied", "链接已复制")
        self.assertEqual(self.tree.run("check").returncode, 0)

    def test_a_removed_text_leaves_the_catalogues(self):
        self.tree.write("src/bases/Share/Share.cpp", CORE.replace('N_("Scanning")', '"x"'))
        self.assertEqual(self.tree.run("update").returncode, 0)
        for code in PLURALS:
            self.assertNotIn("Scanning", self.tree.read(Tree.po(code, "messages")))
        self.assertEqual(self.tree.run("check").returncode, 0)

    def test_fuzzy_and_broken_translations_fail(self):
        po = Tree.po("zh_Hans", "messages")
        cases = [
            ("fuzzy", lambda: self.tree.write(po, self.tree.read(po).replace(
                'msgid "Scanning"', '#, fuzzy\nmsgid "Scanning"')), "'Scanning' is fuzzy"),
            ("placeholder", lambda: self.tree.translate("zh_Hans", "messages", "Sharing {name}",
                                                        "正在分享 {名称}"),
             "placeholders ['{name}'] became ['{名称}']"),
            ("emoji", lambda: self.tree.translate("zh_Hans", "messages", "📁 Folder ready\n",
                                                  "文件夹已就绪\n"), "emoji"),
            ("line break", lambda: self.tree.translate("zh_Hans", "messages", "📁 Folder ready\n",
                                                       "📁 文件夹已就绪"), "line breaks"),
            ("plural", lambda: self.tree.translate("zh_Hans", "messages", "{n} file", ""),
             "'{n} file' is untranslated"),
        ]
        original = self.tree.read(po)
        for name, breakIt, message in cases:
            with self.subTest(name):
                breakIt()
                try:
                    self.assertCheckFails(message)
                finally:
                    self.tree.write(po, original)
        self.assertEqual(self.tree.run("check").returncode, 0)

    def test_addon_code_must_mark_its_texts_for_the_addons_domain(self):
        self.tree.write("src/addons/Tunnels/Help.cpp", ADDON + 'void f() { _("Core call"); }\n')
        self.tree.run("update")
        for code, text in (("zh_Hant", "核心"), ("zh_Hans", "核心")):
            self.tree.translate(code, "messages", "Core call", text)
        self.assertCheckFails("src/addons/Tunnels/Help.cpp: 'Core call' is an addon's text")


if __name__ == "__main__":
    unittest.main()
