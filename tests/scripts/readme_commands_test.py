"""Every command the README shows is run by a test of the real program.

The commands are the lines of the README's code blocks and the inline code that starts with a
command (`pwk ...`, `build/pwk ...`, `make ...`, `curl ...`, `scripts/...`, `VAR=value pwk ...`),
up to the configuration tables. readme_commands.tsv names, for each, the test that runs it:
a test in a file that runs the built program and names the command's subcommand, options and
values (in the test or the fixture it builds the command with). A row may instead give a reason in place of a test, for the few commands that cannot
run inside the suite (the suite itself, a second full build).

    python3 tests/scripts/readme_commands_test.py          # the check, then its own cases
"""

import os
import re
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TABLE = os.path.join(ROOT, "tests", "scripts", "readme_commands.tsv")

COMMAND_START = re.compile(
    r"^((build/)?pwk\s|make\s|curl\s|wget\s|cmake\s|scripts/[\w-]+|[A-Z][A-Z0-9_]*=\S+\s+pwk\s)")
# Words of a command that stand for what the reader fills in.
PLACEHOLDER = re.compile(r"^[A-Z][A-Z0-9_]*$")
# Files whose tests start the program of the build tree (or a script of the tree).
RUNS_THE_PROGRAM = re.compile(r"\bBINARY\b|PWK_BINARY_DIR|shareCommand\(|makeHere\(|SOURCE / \"scripts\"")


def readme_commands(text):
    """The README's commands in order of appearance, each once."""
    cut = text.find("\n## Configuration")
    if cut >= 0:
        text = text[:cut]
    commands = []

    def add(command):
        command = command.strip()
        if command and command not in commands:
            commands.append(command)

    in_block, heredoc = False, None
    prose = []
    for line in text.splitlines():
        if line.startswith("```"):
            in_block = not in_block
            continue
        if not in_block:
            prose.append(line)
            continue
        if heredoc:
            if line.strip() == heredoc:
                heredoc = None
            continue
        opened = re.search(r"<<-?'?(\w+)'?", line)
        if opened:
            heredoc = opened.group(1)
        add(re.split(r"\s+#\s", line)[0])
    # Inline code may run over a line break.
    joined = re.sub(r"(?<!\n)\n(?!\n)", " ", "\n".join(prose))
    for span in re.findall(r"`([^`]+)`", joined):
        span = re.sub(r"\s+", " ", span)
        if COMMAND_START.match(span):
            add(span)
    return commands


def read_table(path):
    """{command: (file, Suite.Test)} from the tab-separated table; a row without a test has
    "-" for the file and the reason in place of the test."""
    rows = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cells = line.split("\t")
            if len(cells) != 3:
                raise ValueError(f"{path}:{number}: expected 3 tab-separated cells: {line!r}")
            command, where, what = cells
            if command in rows:
                raise ValueError(f"{path}:{number}: {command!r} listed twice")
            rows[command] = (where, what)
    return rows


def key_words(command):
    """The words a test of the command must name: its subcommand, options, values and the
    programs it runs. Each entry is a tuple of alternatives ("cli|web"), one of which must do."""
    words = []
    for word in re.split(r"[\s\[\]]+", command):
        word = word.strip("\"'")
        if word in ("", "...", "&&", ">", "|", "-", ".", "pwk", "build/pwk") or word.startswith("<<"):
            continue
        if PLACEHOLDER.match(word) or word.startswith("../"):
            continue  # what the reader fills in: a name, a link, a folder of their own
        if "=" in word and not word.startswith("-"):
            # A variable set for the command, and the words of its value.
            word, value = word.split("=", 1)
            words.append((word,))
            word = value.strip("\"'")
            if not word or PLACEHOLDER.match(word):
                continue
        if word.startswith("-"):
            word = word.split("=")[0]
        word = re.sub(r"(?<=:)[A-Z][A-Z0-9_]*$", "", word)  # vfs://127.0.0.1:P
        if word.startswith("scripts/"):
            word = word[len("scripts/"):]
        words.append(tuple(word.split("|")))
    return words


def test_body(source, name):
    """The text of TEST*(Suite, Name) in a C++ file up to the next test, or None."""
    suite, _, case = name.partition(".")
    start = re.search(r"^TEST(_F|_P)?\(\s*" + re.escape(suite) + r"\s*,\s*" + re.escape(case) +
                      r"\s*\)", source, re.M)
    if not start:
        return None
    end = re.search(r"^TEST(_F|_P)?\(", source[start.end():], re.M)
    return source[start.start(): start.end() + end.start() if end else len(source)]


def problems(readme_text, rows, tests_root):
    found = []
    commands = readme_commands(readme_text)
    for command in commands:
        if command not in rows:
            found.append(f"no test named for the README command: {command}")
    for command, (where, what) in rows.items():
        if command not in commands:
            found.append(f"the table names a command the README no longer shows: {command}")
            continue
        if where == "-":
            if not what.strip():
                found.append(f"no test and no reason for: {command}")
            continue
        path = os.path.join(tests_root, where)
        if not os.path.isfile(path):
            found.append(f"{command}: no file {where}")
            continue
        with open(path, encoding="utf-8") as f:
            source = f.read()
        if not RUNS_THE_PROGRAM.search(source):
            found.append(f"{command}: {where} does not run the built program")
        body = test_body(source, what)
        if body is None:
            found.append(f"{command}: no test {what} in {where}")
            continue
        # The words may come from the fixture or helper the test builds its command with.
        missing = ["|".join(w) for w in key_words(command) if not any(a in source for a in w)]
        if missing:
            found.append(f"{command}: {what} never names {', '.join(missing)}")
    return found


class ReadmeCommandsCheck(unittest.TestCase):
    def test_every_readme_command_is_run_by_a_test(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        found = problems(readme, read_table(TABLE), os.path.join(ROOT, "tests"))
        self.assertEqual(found, [], "\n" + "\n".join(found))


class TheCheckItself(unittest.TestCase):
    README = (
        "# Tool\n\n```sh\nmake run ARGS=\"--help\"   # comment\ncat > a.json <<'JSON'\n"
        "{\"x\": 1}\nJSON\n```\n\nThen `pwk share FILE --e2ee` and `pwk\ndownload LINK`; the\n"
        "word `pwk` alone and the option `--port` are no commands.\n\n## Configuration\n\n"
        "`pwk never --counted`\n")
    TEST_SOURCE = (
        "#include \"support.h\"\nconst auto BINARY = \"pwk\";\n"
        "TEST_F(Readme, Runs) {\n  run({\"make\", \"run\", \"ARGS=--help\", \"cat\", \"a.json\"});\n}\n"
        "TEST_F(Readme, Shares) {\n  run({\"share\", \"--e2ee\", \"download\"});\n}\n")

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "ReadmeTest.cpp"), "w", encoding="utf-8") as f:
            f.write(self.TEST_SOURCE)
        with open(os.path.join(self.dir.name, "OtherTest.cpp"), "w", encoding="utf-8") as f:
            f.write("auto p = BINARY;\nTEST(Other, Shares) {\n  run({\"share\", \"FILE\"});\n}\n")

    def tearDown(self):
        self.dir.cleanup()

    def check(self, rows):
        return problems(self.README, rows, self.dir.name)

    def test_extraction(self):
        self.assertEqual(readme_commands(self.README), [
            "make run ARGS=\"--help\"", "cat > a.json <<'JSON'", "pwk share FILE --e2ee",
            "pwk download LINK"])
        cases = [
            ("pwk login [--email ADDRESS] [--mode cli|web]",
             [("login",), ("--email",), ("--mode",), ("cli", "web")]),
            ("PWK_UPGRADE_VARIANT=linux-2.28 pwk upgrade PATH [VERSION]",
             [("PWK_UPGRADE_VARIANT",), ("linux-2.28",), ("upgrade",)]),
            ("pwk share FILE --upload \"6 hours\"", [("share",), ("--upload",), ("6",), ("hours",)]),
            ("pwk download LINK --stdout | bsdtar -xf -",
             [("download",), ("--stdout",), ("bsdtar",), ("-xf",)]),
            ("cmake --install ../build --prefix DIR", [("cmake",), ("--install",), ("--prefix",)]),
            ("scripts/check-build-folder ../build", [("check-build-folder",)]),
            ("pwk share vfs://127.0.0.1:P", [("share",), ("vfs://127.0.0.1:",)]),
            ("make run ARGS=\"--help\"", [("make",), ("run",), ("ARGS",), ("--help",)]),
        ]
        for command, words in cases:
            with self.subTest(command):
                self.assertEqual(key_words(command), words)

    def full(self):
        return {
            "make run ARGS=\"--help\"": ("ReadmeTest.cpp", "Readme.Runs"),
            "cat > a.json <<'JSON'": ("ReadmeTest.cpp", "Readme.Runs"),
            "pwk share FILE --e2ee": ("ReadmeTest.cpp", "Readme.Shares"),
            "pwk download LINK": ("-", "the suite itself"),
        }

    def test_a_complete_table_passes(self):
        self.assertEqual(self.check(self.full()), [])

    def test_each_fault_is_named(self):
        cases = [
            ("a command without a row", lambda r: r.pop("pwk share FILE --e2ee"),
             "no test named for the README command: pwk share FILE --e2ee"),
            ("a stale row", lambda r: r.update({"pwk gone": ("-", "x")}),
             "no longer shows: pwk gone"),
            ("a missing test", lambda r: r.update({"pwk share FILE --e2ee":
                                                    ("ReadmeTest.cpp", "Readme.Nope")}),
             "no test Readme.Nope"),
            ("a test that never names the option", lambda r: r.update(
                {"pwk share FILE --e2ee": ("OtherTest.cpp", "Other.Shares")}),
             "Other.Shares never names --e2ee"),
            ("no reason", lambda r: r.update({"pwk download LINK": ("-", " ")}),
             "no test and no reason"),
            ("a missing file", lambda r: r.update({"pwk download LINK": ("Gone.cpp", "A.B")}),
             "no file Gone.cpp"),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                rows = self.full()
                change(rows)
                found = self.check(rows)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_a_file_that_never_runs_the_program_does_not_count(self):
        with open(os.path.join(self.dir.name, "ReadmeTest.cpp"), "w", encoding="utf-8") as f:
            f.write(self.TEST_SOURCE.replace("BINARY", "Parser"))
        found = self.check(self.full())
        self.assertTrue(found)
        self.assertTrue(all("does not run the built program" in p for p in found), found)


if __name__ == "__main__":
    unittest.main()
