"""The include checker against small trees made for the purpose."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                                  "scripts", "check-includes.py")


def tree(files):
    root = tempfile.mkdtemp(prefix="zeq-includes-")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


def check(files):
    r = subprocess.run([sys.executable, CHECKER, tree(files)], capture_output=True, text=True)
    return r.returncode, r.stdout


class Checker(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = check({
            "platform/file.h": "#include <cstdint>\n",
            "platform/tests/file_test.cpp": '#include "platform/file.h"\n#include "tests/fixtures/testfix.h"\n',
            "store/util/log.h": '#include "platform/file.h"\n',
            "gateway/line/a.h": '#include "store/util/log.h"\n#include "b.h"\n',
            "gateway/line/b.h": "#pragma once\n",
            "tests/fixtures/testfix.h": "#pragma once\n",
        })
        self.assertEqual(code, 0, out)

    def test_store_including_higher_layers_fails(self):
        for target in ("gateway/checksum/checksum.h", "inet/mime/mime_body.h", "login/x.h"):
            code, out = check({"store/archive/a.cpp": f'#include "{target}"\n', target: "#pragma once\n"})
            self.assertEqual(code, 1, target)
            self.assertIn("store/archive/a.cpp:1", out)
        # a store test is a store file too
        code, out = check({"store/tests/a_test.cpp": '#include "gateway/x.h"\n'})
        self.assertEqual(code, 1, out)

    def test_platform_including_anything_above_fails(self):
        for target in ("store/util/log.h", "gateway/line/a.h", "inet/a.h", "tools/a.h"):
            code, out = check({"platform/serial/s.cpp": f'  #  include "{target}"\n'})
            self.assertEqual(code, 1, target)
        code, out = check({"platform/serial/s.cpp": '#include "tests/fixtures/testfix.h"\n'})
        self.assertEqual(code, 1, out)   # only its tests may use the fixtures

    def test_circles_fail(self):
        code, out = check({
            "gateway/line/a.h": '#include "gateway/line/b.h"\n',
            "gateway/line/b.h": '#include "a.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("include circle (gateway/line): gateway/line/a.h -> gateway/line/b.h", out)
        code, out = check({
            "gateway/line/a.h": '#include "gateway/line/b.h"\n',
            "gateway/line/b.h": '#include "gateway/line/c.h"\n',
            "gateway/line/c.h": '#include "gateway/line/a.h"\n',
            "gateway/line/d.cpp": '#include "gateway/line/a.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("gateway/line/a.h -> gateway/line/b.h -> gateway/line/c.h", out)
        self.assertNotIn("d.cpp", out)


if __name__ == "__main__":
    unittest.main()
