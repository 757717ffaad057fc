#!/usr/bin/env python3
"""One reader of Scenarios/: a table of hostile scenario files, each put in a folder beside a
good scenario and fed to every reader of the folder: quorvel-sim (--normalise and --list), the
runners' loader (scenario_blob.read_folder, firmware_scenarios) and tools/run --list. Each must
give the file the same verdict (taken, or refused with exit 2 and one line naming the file and
the field), none may print a traceback, the good scenario is listed all the same, and what is
listed reaches the terminal escaped.
  scenario_reader_test.py QUORVEL_SIM"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent.parent
sys.path.insert(0, str(HERE.parent))
import scenario_blob  # noqa: E402

QUORVEL_SIM = None  # from the command line

GOOD = json.loads((scenario_blob.FOLDER / "typical-boot.json").read_text(encoding="utf-8"))


def with_fields(**fields):
    doc = copy.deepcopy(GOOD)
    doc.update(fields)
    return json.dumps(doc).encode()


def nested(depth):
    return b'{"summary": "s", "superIo": ' + b"[" * depth + b"]" * depth + b"}"


def fault(value):
    doc = copy.deepcopy(GOOD)
    doc["firmware"]["kcs"] = {"fault": value}
    return json.dumps(doc).encode()


ESC_SUMMARY = "\x1b[2J\x1b[Hcleared"
FORGED_SUMMARY = "one line\r\nforged-scenario  a line of its own"
BIDI_SUMMARY = "left \u202eright"

# (what, file bytes, refused, words of the refusal, refused only by the harness's part: the
# simulation reads "firmware" only as an object)
CASES = [
    ("worlds as a string", with_fields(worlds="simulation firmware"), True, "worlds", False),
    ("worlds as a number", with_fields(worlds=7), True, "worlds", False),
    ("a key given twice", json.dumps(GOOD).replace('"worlds"', '"summary": "x", "worlds"', 1)
     .encode(), True, "each field once", False),
    ("a CMOS index with a sign and a padded value", with_fields(cmos={"+111": " 2 "}), True,
     "cmos", False),
    ("a file of 10 MiB", with_fields(summary="x" * (10 << 20)), True, "at most 4 MiB", False),
    ("knownLimits as a number", with_fields(knownLimits=5), True, "knownLimits", False),
    ("100,000 nested lists", nested(100000), True, "nested at most", False),
    ("a name that is not the file's", with_fields(name="another"), True, "the file's name",
     False),
    ("a list at the top", b"[1, 2]", True, "a JSON object", False),
    ("a string that is not UTF-8", with_fields(summary="@").replace(b"@", b"\xff"), True,
     "valid JSON", False),
    ("a KCS fault as a list", fault(["none"]), True, "firmware.kcs.fault", True),
    ("a KCS fault as an object", fault({"a": 1}), True, "firmware.kcs.fault", True),
    ("a UTF-8 byte order mark", b"\xef\xbb\xbf" + with_fields(), False, "", False),
    ("a // comment", b"// written by hand\n" + with_fields(), False, "", False),
    ("a summary that clears the screen", with_fields(summary=ESC_SUMMARY), False, "", False),
    ("a summary with CR LF", with_fields(summary=FORGED_SUMMARY), False, "", False),
    ("a summary with a bidirectional override", with_fields(summary=BIDI_SUMMARY), False, "",
     False),
]

RAW = ("\x1b", "\r", "\u202e")


def folder_with(content):
    folder = tempfile.TemporaryDirectory()
    (Path(folder.name) / "good.json").write_text(json.dumps(GOOD), encoding="utf-8")
    (Path(folder.name) / "hostile.json").write_bytes(content)
    return folder


def run(command, folder):
    env = dict(os.environ, QUORVEL_SIM=QUORVEL_SIM, QUORVEL_SCENARIOS=folder)
    return subprocess.run(command, capture_output=True, env=env, timeout=60, text=True,
                          errors="replace", check=False)


class EveryReader(unittest.TestCase):
    def check_refusal(self, who, done, words):
        self.assertEqual(done.returncode, 2, f"{who}: {done.stderr[-300:]}")
        self.assertNotIn("Traceback", done.stderr, who)
        bad = [line for line in done.stderr.splitlines() if "hostile.json" in line]
        self.assertEqual(len(bad), 1, f"{who}: {done.stderr[-500:]}")
        self.assertIn(words, bad[0], who)
        self.assertLess(len(bad[0]), 1000, who)
        for raw in RAW:
            self.assertNotIn(raw, done.stderr, who)

    def check_listing(self, who, done, names):
        listed = [line.split()[0] for line in done.stdout.splitlines() if line]
        self.assertEqual(listed, names, f"{who}: {done.stdout[-500:]}")
        for raw in RAW:
            self.assertNotIn(raw, done.stdout, who)

    def test_every_reader_gives_each_file_the_same_verdict(self):
        for what, content, refused, words, harness_only in CASES:
            with self.subTest(what), folder_with(content) as folder:
                hostile = str(Path(folder) / "hostile.json")
                readers = {
                    "quorvel-sim --normalise": [QUORVEL_SIM, "--normalise", hostile],
                    "quorvel-sim --list": [QUORVEL_SIM, "--list", "--scenarios", folder],
                    "qemu_run.py --list": [sys.executable, "-B",
                                           str(HERE.parent / "qemu_run.py"), "--list"],
                    "tools/run --list": [str(SOURCE_DIR / "tools" / "run"), "--list"],
                }
                for who, command in readers.items():
                    done = run(command, folder)
                    if refused and (not harness_only or who.startswith(("qemu", "tools"))):
                        self.check_refusal(who, done, words)
                    else:
                        self.assertEqual(done.returncode, 0, f"{who}: {done.stderr[-300:]}")
                    if who.endswith("--list"):
                        good_only = refused and (not harness_only or not who.startswith("quorvel"))
                        self.check_listing(who, done, ["good"] if good_only else
                                           ["good", "hostile"])
                # The loader itself: the refusal is the reader's line, the good file still read.
                scenario_blob.use_reader(QUORVEL_SIM)
                documents, problems = scenario_blob.read_folder(folder)
                problems_too = []
                found = scenario_blob.firmware_scenarios(folder, problems_too)
                self.assertIn("good", documents)
                self.assertEqual([d["name"] for d in found],
                                 ["good"] if refused else ["good", "hostile"])
                self.assertEqual(len(problems_too), 1 if refused else 0, problems_too)
                if refused:
                    self.assertIn(words, problems_too[0])
                    self.assertEqual(len(problems), 0 if harness_only else 1)
                    with self.assertRaises(scenario_blob.ScenarioProblem):
                        scenario_blob.firmware_scenarios(folder)

    def test_listed_summaries_are_escaped_as_quorvel_sim_escapes_them(self):
        for summary, escaped in ((ESC_SUMMARY, "\\x1B[2J\\x1B[Hcleared"),
                                 (FORGED_SUMMARY, "one line\\x0D\\x0Aforged-scenario"),
                                 (BIDI_SUMMARY, "left \\xE2\\x80\\xAEright")):
            with self.subTest(escaped), folder_with(with_fields(summary=summary)) as folder:
                sim = run([QUORVEL_SIM, "--list", "--scenarios", folder], folder).stdout
                runner = run([str(SOURCE_DIR / "tools" / "run"), "--list"], folder).stdout
                for who, text in (("quorvel-sim", sim), ("tools/run", runner)):
                    line = next(line for line in text.splitlines()
                                if line.startswith("hostile"))
                    self.assertIn(escaped, line, who)
                    self.assertEqual(len(text.splitlines()), 2, who)


class OneMeaning(unittest.TestCase):
    """What quorvel-sim takes in another form means to the harness what it means to the
    simulation: the record is the one of the plain form."""

    PLAIN = {"hobs": {"systemUuid": "3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8",
                      "debugMask": "absent"},
             "cmos": {"0x6F": "0x02", "0x7D": "0x80"}, "ipmi": {"status": "EFI_DEVICE_ERROR"},
             "variableWriteProtocol": {"atEntry": False, "installLater": 1},
             "variable": {"size": 16, "attributes": "0x7"}}
    OTHER = {"hobs": {"systemUuid": "1c4b2a3f6e5d704f8192a3b4c5d6e7f8", "debugMask": "ABSENT"},
             "cmos": {"111": 2, "0x7d": "128"}, "ipmi": "Device Error",
             "variableWriteProtocol": {"atEntry": "0", "installLater": "0x1"},
             "variable": {"size": "0x10", "attributes": 7}}

    def record(self, fields):
        doc = copy.deepcopy(GOOD)
        doc.update(fields)
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "one.json").write_text(json.dumps(doc), encoding="utf-8")
            scenario_blob.use_reader(QUORVEL_SIM)
            found = scenario_blob.firmware_scenarios(folder)
        return scenario_blob.compile_blob(found)

    def test_other_forms_give_the_same_record(self):
        self.assertEqual(self.record(self.OTHER), self.record(self.PLAIN))

    def test_a_missing_reader_is_named_with_how_to_build_it(self):
        scenario_blob.use_reader("/nonexistent/quorvel-sim")
        try:
            with self.assertRaises(scenario_blob.ScenarioProblem) as caught:
                scenario_blob.read_folder()
            self.assertIn("cmake --build build/host --target quorvel-sim", str(caught.exception))
        finally:
            scenario_blob.use_reader(QUORVEL_SIM)


if __name__ == "__main__":
    QUORVEL_SIM = sys.argv.pop(1) if len(sys.argv) > 1 else str(scenario_blob.DEFAULT_READER)
    unittest.main()
