"""Module descriptions as both their readers see them: the start-up glue generator and the
platform-image tool read through one reader, so every hostile file gets the same verdict and
the same message from both."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "FirmwareChain", "PlatformImage"))
import autogen  # noqa: E402
from platform_image import ImageError, modulefile  # noqa: E402

GOOD = """\
[Defines]
  BASE_NAME   = Demo
  MODULE_TYPE = DXE_DRIVER
  ENTRY_POINT = DemoEntry
  FILE_GUID   = 151A69F6-7A83-4A60-A09C-E6A95F39B8D3

[LibraryClasses]
  OneLib  L/One.h  OneConstructor  -

[Depex]
  PUSH gIpmiTransportProtocolGuid END
"""

# (what, text, words of the message) for files both must refuse.
HOSTILE = [
    ("a [Depex header without its ]", GOOD.replace("[Depex]", "[Depex"),
     "malformed section header"),
    ("a define given twice", GOOD.replace("  ENTRY_POINT", "  BASE_NAME = Other\n  ENTRY_POINT"),
     "defined twice"),
    ("a section given twice", GOOD + "[Depex]\n  TRUE\n", "appears twice"),
    ("a library row of five fields", GOOD.replace("OneConstructor  -", "OneConstructor - X"),
     "found 5 fields"),
    ("a NUL byte", GOOD.replace("Demo\n", "De\0mo\n", 1), "control character \\x00"),
    ("an unknown section", GOOD + "[Packages]\n  X\n", "unknown section"),
    ("a C++ keyword as the entry point", GOOD.replace("DemoEntry", "return"), "reserved word"),
    ("an escape sequence in a value", GOOD.replace("DXE_DRIVER", "DXE\x1b[2J"),
     "control character \\x1b"),
    ("two words in a depex-less list", GOOD + "[Sources]\n  a.cpp b.cpp\n", "one name a line"),
    ("a 20 MiB base name", GOOD.replace("= Demo", "= " + "D" * (20 << 20)), "longer than 1024 characters"),
    ("50,000 library rows", GOOD.replace(
        "  OneLib  L/One.h  OneConstructor  -\n",
        "".join(f"  L{i} L/One.h C{i} -\n" for i in range(50000))), "more than 512 lines"),
]


def verdicts(text):
    """What each reader says of the text: None for accepted, else the message."""
    out = []
    try:
        autogen.parse(text, "demo.module")
        out.append(None)
    except autogen.ModuleError as error:
        out.append(str(error))
    try:
        modulefile.parse(text, "demo.module")
        out.append(None)
    except ImageError as error:
        out.append(str(error))
    return out


class SameVerdict(unittest.TestCase):
    def test_a_good_file_is_taken_by_both(self):
        self.assertEqual(verdicts(GOOD), [None, None])
        self.assertEqual(modulefile.parse(GOOD)["depex"], "PUSH gIpmiTransportProtocolGuid END")

    def test_each_hostile_file_gets_one_message_from_both(self):
        for what, text, words in HOSTILE:
            with self.subTest(what):
                glue, image = verdicts(text)
                self.assertIsNotNone(glue)
                self.assertEqual(glue, image)
                self.assertIn(words, glue)
                self.assertTrue(glue.startswith("demo.module:"), glue)
                self.assertLess(len(glue), 240)
                self.assertTrue(all(0x20 <= ord(c) < 0x7F for c in glue), glue)

    def test_a_file_that_is_not_utf8_is_refused_with_its_line_not_a_traceback(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Demo.module")
            with open(path, "wb") as f:
                f.write(GOOD.replace("Demo\n", "D\xe9mo\n", 1).encode("latin-1"))
            output = os.path.join(folder, "AutoGen.cpp")
            glue = subprocess.run([sys.executable, os.path.join(HERE, "..", "autogen.py"),
                                   "--module", path, "--source-root", folder, "--output",
                                   output], capture_output=True, text=True)
            tool = subprocess.run([sys.executable, os.path.join(
                SOURCE_ROOT, "FirmwareChain", "PlatformImage", "platform-image"), "ffs",
                "--module", path, "--pe", path, "-o", os.path.join(folder, "out.ffs")],
                capture_output=True, text=True)
            for run in (glue, tool):
                self.assertNotEqual(run.returncode, 0)
                self.assertNotIn("Traceback", run.stderr)
                self.assertIn(":2: byte 0xe9 is not UTF-8", run.stderr)
            self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    unittest.main()
