"""The board reader: what it refuses and how it says so, what it takes from the reference
board, and what it writes for the build and the other tools."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[2]
TOOL = SOURCE_DIR / "tools" / "board"
sys.path.insert(0, str(HERE.parent))
import board_file  # noqa: E402

# One row a refusal: the board text, the setting (or key) the message must name, and words the
# message must hold. The line of the message is checked too: the row's last line unless given.
REFUSED = [
    # Keys.
    ("SerialBaseAdress = 0x2F8\n", "SerialBaseAdress", ["unknown setting", "SerialBaseAddress?"]),
    ("Foo = 1\n", "Foo", ["unknown setting", "MODULE_SETTINGS"]),
    ("SerialFifoControl = 1\nSerialFifoControl = 1\n", "SerialFifoControl",
     ["duplicate key", "first at line 1"]),
    ("[qemu]\nlegacySerial = true\nlegacySerial = false\n", "legacySerial", ["duplicate key"]),
    ("[qemu]\nmachine = \"pc\"\n", "qemu.machine", ["unknown key", "legacySerial or devices"]),
    ("[[SerialPciDevicePath]]\nDevice = 1\nBus = 2\n", "Bus", ["unknown key", "Device, Function"]),
    ("[[Path]]\nDevice = 1\n", "[[Path]]", ["only list of entries"], 1),
    ("SerialUseMmio.x = 1\n", "SerialUseMmio", ["on a line of its own"]),
    # Types.
    ("SerialFifoControl = \"0x07\"\n", "SerialFifoControl", ["8-bit unsigned integer"]),
    ("SerialHardwareFlowControl = 1\n", "SerialHardwareFlowControl", ["true or false"]),
    ("UnloadSupported = true\n", "UnloadSupported", ["8-bit unsigned integer"]),
    ("ModuleBaseName = 7\n", "ModuleBaseName", ["printable ASCII"]),
    ("ModuleBaseName = \"Qu\\u00f6rvel\"\n", "ModuleBaseName", ["printable ASCII", "\\xc3\\xb6"]),
    ("ModuleBaseName = \"\"\n", "ModuleBaseName", ["1..32"]),
    ("SerialPciDevicePath = 5\n", "SerialPciDevicePath", ["list of entries"]),
    ("SerialPciDevicePath = [{Device = 1}]\n", "SerialPciDevicePath",
     ["[[SerialPciDevicePath]] table"]),
    ("[qemu]\ndevices = \"pci-serial\"\n", "qemu.devices", ["list"]),
    # Widths.
    ("SerialFifoControl = 0x100\n", "SerialFifoControl", ["beyond its 8 bits", "0..0xff"]),
    ("LpcIoEnables = 0x10000\n", "LpcIoEnables", ["beyond its 16 bits"]),
    ("RequiredFirmwareRevision = -1\n", "RequiredFirmwareRevision", ["beyond its 32 bits"]),
    ("DebugLevelPresetWord = 0x1_0000_0000_0000_0000\n", "DebugLevelPresetWord",
     ["beyond its 64 bits"]),
    # The PCI path.
    ("[[SerialPciDevicePath]]\nDevice = 32\n", "Device", ["0..31"]),
    ("[[SerialPciDevicePath]]\nDevice = 0xFF\n", "Device", ["0..31"]),
    ("[[SerialPciDevicePath]]\nDevice = 3\nFunction = 8\n", "Function", ["0..7"]),
    ("[[SerialPciDevicePath]]\nDevice = 3\nPowerControlOffset = 0x45\n", "PowerControlOffset",
     ["odd", "16-bit"]),
    ("[[SerialPciDevicePath]]\nDevice = 3\nPowerControlOffset = 0x100\n", "PowerControlOffset",
     ["beyond configuration space"]),
    ("[[SerialPciDevicePath]]\nDevice = 3\nPowerControlOffset = 0x04\n", "PowerControlOffset",
     ["standard header"]),
    ("[[SerialPciDevicePath]]\nFunction = 1\n", "Device", ["Device is missing"], 1),
    ("[[SerialPciDevicePath]]\nDevice = 3\nQemu = \"pci-serial,chardev=x;rm\"\n", "Qemu",
     ["plain words"]),
    ("[qemu]\ndevices = [\"virtio-net-pci\"]\n", "qemu.devices", ["pci-serial"]),
    # Values that would not work, alone or together.
    ("SerialBaseAddress = 0x10000\n", "SerialBaseAddress", ["port I/O", "0x1..0xFFFF"]),
    ("SerialBaseAddress = 0\n", "SerialBaseAddress", ["no UART"]),
    ("SerialBaseAddress = 0x2FC\n[[SerialPciDevicePath]]\nDevice = 3\n", "SerialBaseAddress",
     ["multiple of 8"], 1),
    ("SerialRegisterStride = 0\n", "SerialRegisterStride", ["1 or more"]),
    ("SerialRegisterStride = 0x4000\n", "SerialRegisterStride", ["truncated", "0xFFFF"]),
    ("SerialUseMmio = true\n", "SerialUseMmio", ["RAM", "expected false"]),
    ("SerialDetectCable = true\n", "SerialDetectCable", ["only with flow control"]),
    ("SerialFifoControl = 0x20\n", "SerialFifoControl", ["without 0x01"]),
    ("SerialFifoControl = 0xC1\n", "SerialFifoControl", ["never", "0x27"]),
    ("SerialFifoControl = 0x01\nSerialExtendedTxFifoSize = 32\n", "SerialExtendedTxFifoSize",
     ["takes no effect", "0x21"]),
    ("SerialFifoControl = 0x21\nSerialExtendedTxFifoSize = 0\n", "SerialExtendedTxFifoSize",
     ["1..64"]),
    ("SerialFifoControl = 0x21\nSerialExtendedTxFifoSize = 65\n", "SerialExtendedTxFifoSize",
     ["64-byte FIFO"]),
    ("SerialLineControl = 0x43\n", "SerialLineControl", ["break", "0x00..0x3F"]),
    ("DebugPropertyMask = 0x40\n", "DebugPropertyMask", ["mean nothing"]),
    ("DebugPropertyMask = 0x12\n", "DebugPropertyMask", ["0x01 (asserts) is clear"]),
    ("DebugLevelPresetWord = 0x8000_0001_0000_0000\n", "DebugLevelPresetWord",
     ["bits 32..62 are ignored"]),
    ("DebugLevelPresetWord = 0x80000000\n", "DebugLevelPresetWord", ["without bit 63"]),
    ("MaximumAsciiStringLength = 1000000\n", "MaximumAsciiStringLength",
     ["takes no effect", "1..255"]),
    # Text that is not a board.
    ("SerialFifoControl = \n", "", ["expected TOML"]),
    ("SerialFifoControl = 0x07 # caf\xe9\n", "", ["not UTF-8"]),
    ("\ufeffSerialFifoControl = 0x07\n", "", ["byte-order mark"]),
    ("description = \"a\x1b[2Jb\"\n", "", ["control character", "\\x1b"]),
    ("description = \"" + "x" * 300 + "\"\n", "description", ["at most 200"]),
]


def write_board(folder, text, name="board"):
    path = Path(folder) / f"{name}.toml"
    data = text.encode("latin-1") if "\xe9" in text else text.encode("utf-8")
    path.write_bytes(data)
    return path


class Refusals(unittest.TestCase):
    def test_each_refused_text_names_file_line_setting_and_expected_form(self):
        with tempfile.TemporaryDirectory() as folder:
            for row in REFUSED:
                text, setting, words = row[:3]
                with self.subTest(text=text[:60]):
                    path = write_board(folder, text)
                    with self.assertRaises(board_file.BoardError) as caught:
                        board_file.load(path)
                    message = str(caught.exception)
                    self.assertIn(str(path), message)
                    self.assertIn(setting, message)
                    for word in words:
                        self.assertIn(word, message)
                    self.assertNotIn("\n", message)
                    self.assertTrue(all(0x20 <= ord(c) < 0x7F for c in message), message)
                    if "expected TOML" not in message and "UTF-8" not in message \
                            and "at most" not in message:
                        line = row[3] if len(row) > 3 else text.rstrip("\n").count("\n") + 1
                        self.assertIn(f"{path}:{line}:", message)

    def test_the_tool_exits_2_with_the_message_on_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = write_board(folder, "SerialDetectCable = true\n")
            for command in (["show", str(path)], ["show", str(path), "--json"],
                            ["check", str(path)], ["diff", "reference", str(path)]):
                with self.subTest(command=command[0]):
                    run = subprocess.run([sys.executable, str(TOOL), *command],
                                         capture_output=True, text=True)
                    self.assertEqual(run.returncode, 2)
                    self.assertEqual(run.stdout, "")
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertIn(f"{path}:1: SerialDetectCable = true", run.stderr)

    def test_values_are_shortened_and_escaped(self):
        with tempfile.TemporaryDirectory() as folder:
            path = write_board(folder, 'ModuleBaseName = "' + "\\u202e" * 3 + "A" * 80 + '"\n')
            with self.assertRaises(board_file.BoardError) as caught:
                board_file.load(path)
            message = str(caught.exception)
            self.assertIn("\\xe2\\x80\\xae", message)
            self.assertIn("...", message)
            self.assertLess(len(message), 300)

    def test_oversized_and_non_regular_files_are_refused_before_reading(self):
        with tempfile.TemporaryDirectory() as folder:
            big = write_board(folder, "# " + "x" * (board_file.MAX_FILE_BYTES + 10) + "\n")
            with self.assertRaisesRegex(board_file.BoardError, "at most 65536 bytes"):
                board_file.load(big)
            fifo = Path(folder) / "pipe.toml"
            os.mkfifo(fifo)
            with self.assertRaisesRegex(board_file.BoardError, "not a regular file"):
                board_file.load(fifo)
        for name in ("Upper", "../reference", "a b"):
            with self.subTest(name=name):
                with self.assertRaises(board_file.BoardError):
                    board_file.load(name)

    def test_command_line_overrides_are_checked_like_the_file(self):
        for text, words in (("SerialFifoControl=0x100", ["beyond its 8 bits"]),
                            ("Nope=1", ["unknown setting"]),
                            ("SerialPciDevicePath=[]", ["board file"]),
                            ("SerialFifoControl", ["NAME=VALUE"]),
                            ("SerialDetectCable=true", ["only with flow control",
                                                        "command line"])):
            with self.subTest(override=text):
                with self.assertRaises(board_file.BoardError) as caught:
                    board_file.load("reference", [text])
                for word in words:
                    self.assertIn(word, str(caught.exception))


class Effective(unittest.TestCase):
    def test_every_board_of_the_folder_is_accepted(self):
        names = board_file.board_names()
        self.assertIn("reference", names)
        for name in names:
            with self.subTest(board=name):
                board = board_file.load(name)
                self.assertEqual(len(board["settings"]), len(board_file.SETTINGS))

    def test_what_a_board_leaves_out_comes_from_the_reference_with_its_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = write_board(folder, "# a comment\n\nSerialLineControl = 0x1A\n"
                               "[[SerialPciDevicePath]]\nDevice = 0x1C\n"
                               "[[SerialPciDevicePath]]\nDevice = 0\nFunction = 1\n"
                               "PowerControlOffset = 0x44\n")
            board = board_file.load(path, ["SerialFifoControl=0x21"])
        settings = board["settings"]
        self.assertEqual(settings["SerialLineControl"], {"value": 0x1A, "origin": "board",
                                                         "line": 3})
        self.assertEqual(settings["SerialFifoControl"]["origin"], "override")
        reference = (SOURCE_DIR / "Boards" / "reference.toml").read_text().splitlines()
        base = settings["SerialBaseAddress"]
        self.assertEqual(base["origin"], "reference")
        self.assertTrue(reference[base["line"] - 1].startswith("SerialBaseAddress = 0x3F8"))
        path_entries = settings["SerialPciDevicePath"]["value"]
        self.assertEqual([(e["Device"], e["Function"], e["PowerControlOffset"])
                          for e in path_entries], [(28, 0, 0), (0, 1, 0x44)])

    def test_show_gives_each_value_and_its_origin(self):
        with tempfile.TemporaryDirectory() as folder:
            path = write_board(folder, "SerialFifoControl = 0x00\n")
            run = subprocess.run([sys.executable, str(TOOL), "show", str(path), "--set",
                                  "SerialLineControl=0x1A"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = {line.split()[0]: line for line in run.stdout.splitlines()
                 if not line.startswith("#")}
        self.assertRegex(lines["SerialFifoControl"], r"0x00\s+board \(.*board.toml:1\)")
        self.assertRegex(lines["SerialLineControl"], r"0x1A\s+command line")
        self.assertRegex(lines["SerialBaseAddress"],
                         r"0x0+3F8\s+reference \(Boards/reference.toml:\d+\)")

    def test_diff_lists_every_setting_that_differs_with_both_values(self):
        run = subprocess.run([sys.executable, str(TOOL), "diff", "reference", "no-fifo",
                              "--json"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = json.loads(run.stdout)["differences"]
        self.assertEqual(found, [{"setting": "SerialFifoControl", "a": "0x07", "b": "0x00"},
                                 {"setting": "SerialLineControl", "a": "0x03", "b": "0x1A"}])
        same = subprocess.run([sys.executable, str(TOOL), "diff", "reference", "reference"],
                              capture_output=True, text=True)
        self.assertIn("the same settings", same.stdout)


class Written(unittest.TestCase):
    def test_the_header_carries_every_value_with_a_backstop(self):
        board = board_file.load("no-fifo")
        header = board_file.cpp_header(board)
        self.assertIn("/* SerialFifoControl */ 0x0,", header)
        self.assertIn("/* SerialLineControl */ 0x1A,", header)
        self.assertIn('/* ModuleBaseName */ "Quorvel",', header)
        self.assertIn("BUILD_SETTINGS.SerialLineControl == 0x1AULL", header)
        self.assertIn("{SERIAL_PCI_PATH_END, 0x00, 0x0000}};", header)
        initialisers = [line for line in header.splitlines() if line.startswith("    /* ")]
        self.assertEqual([line.split()[1] for line in initialisers],
                         [s.name for s in board_file.SETTINGS])

    def test_the_record_fields_are_the_settings_in_order(self):
        # The generated initialiser is positional: the record must list the same fields in the
        # same order (the compiler's missing-initialiser warning catches a field too many).
        text = (SOURCE_DIR / "Product" / "Include" / "ModuleSettings.h").read_text()
        body = text[text.index("struct MODULE_SETTINGS {"):text.index("};")]
        import re
        fields = re.findall(r"^\s+(?:const\s+)?[A-Z0-9_]+\s*\*?\s*(\w+);", body, re.M)
        self.assertEqual(fields, [s.name for s in board_file.SETTINGS])

    def test_generate_never_replaces_a_device_an_input_or_another_output(self):
        with tempfile.TemporaryDirectory() as folder:
            board = write_board(folder, "SerialFifoControl = 0x01\n")
            out = Path(folder) / "out.h"
            cases = (["--header", "/dev/null"], ["--header", str(board)],
                     ["--header", str(out), "--report", str(out)], ["--header", folder],
                     ["--header", str(board / "x.h")])
            for extra in cases:
                with self.subTest(extra=extra):
                    run = subprocess.run([sys.executable, str(TOOL), "generate", str(board),
                                          *extra], capture_output=True, text=True)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
            self.assertEqual(board.read_text(), "SerialFifoControl = 0x01\n")
            self.assertTrue(Path("/dev/null").is_char_device())
            self.assertEqual(sorted(p.name for p in Path(folder).iterdir()), ["board.toml"])

    def test_the_record_reads_back_as_every_setting_of_every_board(self):
        for name in board_file.board_names():
            with self.subTest(board=name):
                board = board_file.load(name)
                record = board_file.embedded_record(board)
                self.assertTrue(record.startswith(b"QBS1"))
                self.assertLess(len(record), 160)
                self.assertEqual(board_file.decode_record(record),
                                 board_file.embedded_text(board).splitlines())

    def test_a_record_of_another_layout_or_cut_short_is_refused(self):
        record = board_file.embedded_record(board_file.load("reference"))
        for data, words in ((record[:4] + b"\0\0\0\0" + record[8:], "another layout"),
                            (record[:-1], "cut short in LpcIoEnablesMask"),
                            (record + b"x", "after the last setting"),
                            (b"board=reference\n", "no settings record")):
            with self.subTest(words=words):
                with self.assertRaisesRegex(board_file.BoardError, words):
                    board_file.decode_record(data)

    def test_the_embedded_text_names_the_board_then_every_setting(self):
        lines = board_file.embedded_text(board_file.load("unload")).splitlines()
        self.assertEqual(lines[0], "board=unload")
        self.assertIn("UnloadSupported=0x01", lines)
        self.assertEqual(len(lines), 1 + len(board_file.SETTINGS))
        self.assertTrue(all(0x20 <= ord(c) < 0x7F for line in lines for c in line))


class Builds(unittest.TestCase):
    """The firmware preset's outputs (tools/test builds it first)."""

    def setUp(self):
        self.build = SOURCE_DIR / "build" / "firmware"
        if not (self.build / "settings.txt").exists():
            self.skipTest("the firmware preset is not built")

    def test_every_board_has_its_image_and_report_in_a_folder_of_its_own(self):
        for name in board_file.board_names():
            with self.subTest(board=name):
                folder = self.build / "boards" / name
                self.assertTrue((folder / "Quorvel.efi").is_file())
                report = (folder / "settings.txt").read_text().splitlines()
                self.assertEqual(report[0],
                                 f"# Quorvel settings of board '{name}' (Boards/{name}.toml)")
                self.assertEqual(len([line for line in report if not line.startswith("#")]), 21)
        # What the report says of one board's values and their origins.
        report = (self.build / "boards" / "no-fifo" / "settings.txt").read_text()
        self.assertRegex(report, r"\nSerialFifoControl +0x00 +board \(Boards/no-fifo.toml:5\)\n")
        self.assertRegex(report, r"\nSerialLineControl +0x1A +board \(Boards/no-fifo.toml:6\)\n")
        self.assertRegex(report,
                         r"\nSerialBaseAddress +0x00000000000003F8 +reference "
                         r"\(Boards/reference.toml:\d+\)\n")

    def test_the_reference_board_builds_the_image_of_this_build(self):
        report = (self.build / "settings.txt").read_text()
        if not report.startswith("# Quorvel settings of board 'reference'") \
                or "command line" in report:
            self.skipTest("this firmware build is configured for another board")
        self.assertEqual((self.build / "Quorvel.efi").read_bytes(),
                         (self.build / "boards" / "reference" / "Quorvel.efi").read_bytes())


if __name__ == "__main__":
    unittest.main()
