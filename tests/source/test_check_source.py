"""scripts/check-source on the real tree, and on small trees that each gain one
line of the kind it must refuse (or must let through)."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-source"


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


class CheckSource(unittest.TestCase):
    def test_the_shared_code_is_clean(self):
        result = run(ROOT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def check_line(self, folder, line):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            for name in ("gateway", "template", "database", "host"):
                (root / name).mkdir()
            (root / "host" / "os.h").write_text("#pragma once\n")
            (root / folder / "Unit.cpp").write_text(
                '#include "host/os.h"\n#include <string>\n\n' + line + "\nint f() { return 1; }\n")
            return run(root)

    def test_refused_lines(self):
        refused = [
            ("gateway", "#ifdef _WIN32\n#endif"),
            ("template", "#if defined(__linux__) && 1\n#endif"),
            ("database", "#  if !defined( __MINGW32__ )\n#endif"),
            ("database", "#if 0\n#elif defined(__unix__)\n#endif"),
            ("gateway", "#ifndef \\\n    _MSC_VER\n#endif"),
            ("database", "#include <sql.h>"),
            ("database", "#include <windows.h>"),
            ("template", "#include <unistd.h>"),
            ("gateway", "#include <sys/stat.h>"),
            ("template", "#include <locale.h>"),
            ("gateway", '#include "windows.h"'),
            ("database", '#pragma comment(lib, "odbc32")'),
        ]
        for folder, line in refused:
            with self.subTest(line=line):
                result = self.check_line(folder, line)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{folder}/Unit.cpp:", result.stdout)

    def test_accepted_lines(self):
        accepted = ["#include <charconv>", "#include <clocale>", '#include "host/os.h"',
                    "#ifndef QUILLON_LIMIT\n#define QUILLON_LIMIT 4\n#endif", "#if __cplusplus >= 202002L\n#endif",
                    "// #ifdef _WIN32 in a comment is no directive"]
        for line in accepted:
            with self.subTest(line=line):
                result = self.check_line("gateway", line)
                self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
