#!/usr/bin/env python3
"""scripts/check-layers on small trees of its own: each refusal beside the
same tree without the fault, which must pass."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers")

TABLE = """# Architecture

## Layers

| library | folder | may use | holds |
|---|---|---|---|
| `high` | `high/` | `low` | the top |
| `low` | `low/` | | the bottom |
| `inner` | `high/inner/` | `low` | a library inside another's folder |

## Elsewhere

| `ignored` | `nowhere/` | | a table under another heading |
"""


class CheckLayersTest(unittest.TestCase):
    def tree(self, files, table=TABLE):
        root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        everything = {
            "docs/architecture.md": table,
            "high/include/high/High.h": "#pragma once\n",
            "high/inner/include/inner/Inner.h": "#pragma once\n",
            "low/include/low/Low.h": "#pragma once\n",
            "tests/AnyTest.cpp": '#include "high/High.h"\n#include "Local.h"\n',
        }
        everything.update(files)
        for path, text in everything.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as file:
                file.write(text)
        return root

    def check(self, root):
        run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return run.returncode, run.stdout.splitlines()

    def test_includes_down_the_table_pass(self):
        root = self.tree({
            "high/High.cpp": '#include "high/High.h"\n#include <low/Low.h>\n#include <vector>\n',
            "high/inner/Inner.cpp": '#include "inner/Inner.h"\n#include "low/Low.h"\n',
            "low/Low.cpp": '#include "low/Low.h"\n#include <string>\n',
        })
        self.assertEqual(self.check(root), (0, []))

    def test_refusals(self):
        cases = [
            ("an include upward", "low/Low.cpp", '#include "low/Low.h"\n#include "high/High.h"\n',
             "low/Low.cpp:2: low includes high/High.h, but may not use high"),
            ("an include upward in angle brackets", "low/Low.h", "#include <high/High.h>\n",
             "low/Low.h:1: low includes high/High.h, but may not use high"),
            ("a library inside a folder is not that folder's library", "high/inner/Inner.cpp",
             '#include "high/High.h"\n',
             "high/inner/Inner.cpp:1: inner includes high/High.h, but may not use high"),
            ("an include that names no library", "high/High.cpp", '#include "High.h"\n',
             'high/High.cpp:1: high includes "High.h", which names no library'),
            ("an include around the table", "high/High.cpp", '#include "../low/Low.h"\n',
             "high/High.cpp:1: high includes ../low/Low.h, which is not a plain path below a "
             "library"),
            ("an include through its own folder and up", "low/Low.cpp",
             '#include "low/../../high/include/high/High.h"\n',
             "low/Low.cpp:1: low includes low/../../high/include/high/High.h, which is not a "
             "plain path below a library"),
            ("the same in angle brackets", "low/Low.cpp",
             "#include <../../high/include/high/High.h>\n",
             "low/Low.cpp:1: low includes ../../high/include/high/High.h, which is not a plain "
             "path below a library"),
            ("the digraph, a comment and a continued line", "low/Low.cc",
             '%: /* x */ include \\\n"high/High.h"\n',
             "low/Low.cc:1: low includes high/High.h, but may not use high"),
            ("a header of another suffix", "low/Low.hpp", '#include "high/High.h"\n',
             "low/Low.hpp:1: low includes high/High.h, but may not use high"),
            ("an include spelled with a macro", "low/Low.cpp",
             '#define H "high/High.h"\n#include H\n',
             "low/Low.cpp:2: low uses #include H, which the check cannot follow"),
            ("include_next", "low/Low.cpp", '#include_next "high/High.h"\n',
             'low/Low.cpp:1: low uses #include_next "high/High.h", which the check cannot '
             "follow"),
            ("a source outside every library", "other/Other.cpp", "int x;\n",
             "other/Other.cpp: in no library's folder of the layer table"),
        ]
        for what, path, text, fault in cases:
            with self.subTest(what):
                self.assertEqual(self.check(self.tree({path: text})), (1, [fault]))

    def test_the_table_must_hold_together(self):
        missing = self.tree({}, TABLE.replace("| `low` | `low/` |", "| `low` | `gone/` |"))
        self.assertEqual(self.check(missing),
                         (1, ["gone/include/low/: missing; the headers of low belong there",
                              "low/include/low/Low.h: in no library's folder of the layer table"]))
        unknown = self.tree({}, TABLE.replace("| `high/` | `low` |", "| `high/` | `low`, `lower` |"))
        self.assertEqual(self.check(unknown),
                         (1, ["docs/architecture.md: high may use lower, which is no library of "
                              "the table"]))
        none = self.tree({}, "# Architecture\n\nNo table.\n")
        self.assertEqual(self.check(none),
                         (1, ['docs/architecture.md: no layer table under a heading "Layers"']))


if __name__ == "__main__":
    unittest.main()
