#!/usr/bin/env python3
"""scripts/check-includes on small trees of its own: the layer order, the
platform layer's folders by concern, and what it says of each breach."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-includes"

LAYERS = "foreach(folder base platform runtime)\n  add_subdirectory(${folder})\nendforeach()\n"
CONCERNS = "foreach(concern core files network)\n  add_subdirectory(${concern})\nendforeach()\n"


def check(files):
    """Runs the checker on a tree of `files` (path under src/ -> text) with
    the layers above; returns its exit code and output."""
    with tempfile.TemporaryDirectory() as root:
        src = Path(root) / "src"
        tree = {"CMakeLists.txt": LAYERS, "platform/CMakeLists.txt": CONCERNS,
                "base/error.h": "#pragma once\n",
                "platform/core/win.h": "#pragma once\n#include <windows.h>\n",
                **files}
        for rel, text in tree.items():
            (src / rel).parent.mkdir(parents=True, exist_ok=True)
            (src / rel).write_text(text, encoding="utf-8")
        run = subprocess.run([sys.executable, str(CHECK), root],
                             capture_output=True, text=True)
        return run.returncode, run.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_includes(self):
        # (case, files, breach expected in the output or None)
        cases = [
            ("down the layers and the concerns",
             {"platform/files/fs.h": '#include "base/error.h"\n',
              "platform/network/http_windows.cpp":
                  '#include "platform/files/fs.h"\n#include "platform/core/win.h"\n',
              "runtime/log.cpp": '#include "platform/network/http_windows.h"\n',
              "platform/network/http_windows.h": "#pragma once\n"},
             None),
            ("sideways into a later concern",
             {"platform/files/fs_windows.cpp": '#include "platform/network/http.h"\n',
              "platform/network/http.h": "#pragma once\n"},
             "platform/files/fs_windows.cpp: includes platform/network/http.h, sideways "
             "from platform/files/ into platform/network/, which comes after it"),
            ("up a layer",
             {"base/path.cpp": '#include "runtime/log.h"\n', "runtime/log.h": "#pragma once\n"},
             "base/path.cpp: includes runtime/log.h, a layer above base/"),
            ("a unit outside any concern",
             {"platform/stray.h": "#pragma once\n"},
             "platform/stray.h: the platform layer's units sit in a folder by concern"),
            ("a concern the build does not list",
             {"platform/extra/thing.h": "#pragma once\n"},
             "platform/extra/thing.h: folder platform/extra is not a layer of the build"),
            ("the Windows header outside a *_windows file",
             {"platform/files/fs.cpp": '#include "platform/core/win.h"\n'},
             "platform/files/fs.cpp: platform/core/win.h belongs to the platform layer's "
             "*_windows files"),
        ]
        for name, files, breach in cases:
            with self.subTest(name):
                code, out = check(files)
                if breach is None:
                    self.assertEqual((code, out), (0, ""))
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(breach, out.splitlines())


if __name__ == "__main__":
    unittest.main()
