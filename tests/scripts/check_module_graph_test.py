"""The module graph check, run over small source trees built for each case."""

import importlib.machinery
import importlib.util
import os
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-module-graph")


def load_checker():
    loader = importlib.machinery.SourceFileLoader("check_module_graph", SCRIPT)
    found = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


checker = load_checker()

# Kernel <- Utils <- Net, and an entry point that links through add_library.
BASE = {
    "src/bases/Kernel/CMakeLists.txt": "pwk_module(Kernel DEPS fmt::fmt)\n",
    "src/bases/Kernel/Errors.h": "#pragma once\n",
    "src/bases/Utils/CMakeLists.txt": "pwk_module(Utils DEPS pwk_Kernel)\n",
    "src/bases/Utils/Env.h": '#include "bases/Kernel/Errors.h"\n',
    "src/bases/Net/CMakeLists.txt": textwrap.dedent("""\
        # The transport.
        pwk_module(Net DEPS pwk_Kernel
                   pwk_Utils  # for getEnv
                   CURL::libcurl)
        """),
    "src/bases/Net/Http.cpp": '#include "bases/Net/Http.h"\n#include "bases/Utils/Env.h"\n'
                              '#include "bases/Kernel/Errors.h"\n#include <curl/curl.h>\n',
    "src/bases/Net/Http.h": "#pragma once\n",
    "src/Core/CMakeLists.txt": "add_library(pwk_Core STATIC ${s})\n"
                               "target_link_libraries(pwk_Core PUBLIC pwk_Net\n    pwk_Utils)\n",
    "src/Core/main.cpp": '#include "bases/Net/Http.h"\n',
    "src/Core/detail/Parts.h": '#include "bases/Utils/Env.h"\n',
}


class ModuleGraphCheckTest(unittest.TestCase):
    def run_check(self, changes, allowed=frozenset(), file_layers=None):
        files = dict(BASE)
        files.update(changes)
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                if text is None:
                    continue
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            return checker.check(root, allowed, file_layers)

    def test_cases(self):
        cases = [
            ("the base tree is sound", {}, []),
            ("an undeclared include names the file and line",
             {"src/bases/Utils/Env.cpp": '#include "bases/Utils/Env.h"\n#include "bases/Net/Http.h"\n'},
             ["src/bases/Utils/Env.cpp:2: pwk_Utils includes pwk_Net, which it does not declare"]),
            ("a module reached only through a declared one is still undeclared",
             {"src/bases/Net/CMakeLists.txt": "pwk_module(Net DEPS pwk_Utils)\n"},
             ["src/bases/Net/Http.cpp:3: pwk_Net includes pwk_Kernel, which it does not declare"]),
            ("a subfolder without its own list belongs to the folder above",
             {"src/Core/detail/Parts.h": '#include "bases/Kernel/Errors.h"\n'},
             ["src/Core/detail/Parts.h:1: pwk_Core includes pwk_Kernel, which it does not declare",
              "pwk_Core declares pwk_Utils but none of its sources includes it"]),
            ("a declared module that nothing includes",
             {"src/bases/Stub/CMakeLists.txt": "pwk_module(Stub)\n",
              "src/bases/Utils/CMakeLists.txt": "pwk_module(Utils DEPS pwk_Kernel pwk_Stub)\n"},
             ["pwk_Utils declares pwk_Stub but none of its sources includes it"]),
            ("a commented-out dependency does not count",
             {"src/bases/Utils/CMakeLists.txt": "pwk_module(Utils DEPS # pwk_Kernel\n)\n"},
             ["src/bases/Utils/Env.h:1: pwk_Utils includes pwk_Kernel, which it does not declare"]),
            ("declared modules in a cycle",
             {"src/bases/Kernel/CMakeLists.txt": "pwk_module(Kernel DEPS pwk_Utils)\n",
              "src/bases/Kernel/Errors.h": '#include "bases/Utils/Env.h"\n'},
             ["declared modules form a cycle: pwk_Kernel -> pwk_Utils -> pwk_Kernel"]),
            ("a new module needs only its own list",
             {"src/bases/VFS/CMakeLists.txt": "pwk_module(VFS DEPS pwk_Net)\n",
              "src/bases/VFS/Server.cpp": '#include "bases/Net/Http.h"\n'},
             []),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                problems, notes = self.run_check(changes)
                self.assertEqual(problems, expected)
                self.assertEqual(notes, [])

    def test_file_layers_inside_a_folder(self):
        # Net: Http at the bottom, Client over it, Cli on top; Http.cpp includes its own header.
        layers = {"bases/Net": [("transport", {"Http", "Pool"}), ("client", {"Client"}),
                                ("face", {"Cli"})]}
        tree = {
            "src/bases/Net/Pool.h": "#pragma once\n",
            "src/bases/Net/Client.h": '#include "bases/Net/Http.h"\n',
            "src/bases/Net/Client.cpp": '#include "bases/Net/Client.h"\n#include "bases/Net/Pool.h"\n',
            "src/bases/Net/Cli.cpp": '#include "bases/Net/Client.h"\n',
        }
        cases = [
            ("layers kept, a pair including its own header", {}, [], []),
            ("a lower file that includes a higher one",
             {"src/bases/Net/Http.cpp": '#include "bases/Net/Http.h"\n#include "bases/Utils/Env.h"\n'
                                        '#include "bases/Kernel/Errors.h"\n#include "bases/Net/Client.h"\n'},
             ["src/bases/Net/Http.cpp:4: Http (transport) includes Client (client)",
              "files of bases/Net include each other in a cycle: Client -> Http -> Client"], []),
            ("a file in no layer",
             {"src/bases/Net/Extra.h": '#include "bases/Net/Http.h"\n'},
             ["bases/Net/Extra is in none of the layers of bases/Net"], []),
            ("files of one layer that include each other",
             {"src/bases/Net/Pool.h": '#include "bases/Net/Http.h"\n',
              "src/bases/Net/Http.h": '#include "bases/Net/Pool.h"\n'},
             ["files of bases/Net include each other in a cycle: Http -> Pool -> Http"], []),
            ("a layer file that is gone",
             {"src/bases/Net/Pool.h": None,
              "src/bases/Net/Client.cpp": '#include "bases/Net/Client.h"\n'},
             [], ["layer file bases/Net/Pool no longer exists; drop it from FILE_LAYERS"]),
        ]
        for name, changes, expected, expected_notes in cases:
            with self.subTest(name):
                files = dict(tree)
                files.update(changes)
                problems, notes = self.run_check(files, file_layers=layers)
                self.assertEqual(problems, expected)
                self.assertEqual(notes, expected_notes)

    def test_allowed_pairs_pass_and_stale_ones_are_noted(self):
        changes = {"src/bases/Utils/Env.cpp": '#include "bases/Net/Http.h"\n'}
        problems, notes = self.run_check(
            changes, {("pwk_Utils", "pwk_Net"), ("pwk_Net", "pwk_Kernel")})
        self.assertEqual(problems, [])
        self.assertEqual(
            notes, ["allowed pair pwk_Net -> pwk_Kernel no longer occurs; drop it from ALLOWED"])


if __name__ == "__main__":
    unittest.main()
