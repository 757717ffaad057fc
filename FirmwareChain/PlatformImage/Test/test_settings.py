"""The settings a driver's FFS file carries: the section as written, read back by `list`, the
settings records `ffs --settings` refuses, and images with a hostile settings section, which
list without a traceback, without a control character and without unbounded output."""
import os
import string
import subprocess
import sys
import tempfile
import unittest

import fixtures
from platform_image import fv, image

DRIVER = "151A69F6-7A83-4A60-A09C-E6A95F39B8D3"
VOLUME = "11111111-2222-3333-4444-555555555555"
# The sub-type GUID 9145EC51-B8C1-4099-99BB-1E06868706AC as a reader of the flash finds it.
SETTINGS_GUID_BYTES = bytes.fromhex("51ec4591c1b8994099bb1e06868706ac")
FREEFORM_SUBTYPE_GUID = 0x18

sys.path.insert(0, os.path.join(fixtures.SOURCE_DIR, "tools", "Board"))
import board_file  # noqa: E402  the one writer and reader of the record

# A board away from the reference in a boolean, an integer and the PCI path, written by the
# board reader as the build writes settings.ffs.bin.
BOARD_TEXT = ("SerialHardwareFlowControl = true\nSerialFifoControl = 0x01\n"
              "[[SerialPciDevicePath]]\nDevice = 0x1F\nPowerControlOffset = 0x44\n"
              "[[SerialPciDevicePath]]\nDevice = 2\nFunction = 1\n")


def flow_control_record():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "flow-control.toml")
        with open(path, "w") as f:
            f.write(BOARD_TEXT)
        return board_file.embedded_record(board_file.load(path))


SETTINGS = flow_control_record()
PRINTABLE = set(string.printable) - set("\t\r\x0b\x0c")


def run_tool(*args):
    return subprocess.run([sys.executable, fixtures.TOOL, *args], capture_output=True, text=True,
                          errors="backslashreplace", timeout=60)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sections_at_the_end(raw):
    """(type, data) of every section of an FFS file, walked by hand from the first."""
    out, at = [], 24
    while at + 4 <= len(raw):
        size = int.from_bytes(raw[at:at + 3], "little")
        out.append((raw[at + 3], raw[at + 4:at + size]))
        at = (at + size + 3) & ~3
    return out


class Carried(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pe = fixtures.make_pe(code_size=0x400)
        write(f"{cls.tmp.name}/Quorvel.efi", cls.pe)
        write(f"{cls.tmp.name}/settings.ffs.bin", SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_text_goes_last_in_a_section_of_its_own_and_the_image_is_unchanged(self):
        plain = image.make_ffs("driver", "Quorvel", DRIVER, self.pe, b"\x06\x08")
        carried = image.make_ffs("driver", "Quorvel", DRIVER, self.pe, b"\x06\x08", settings=SETTINGS)
        before, after = sections_at_the_end(plain), sections_at_the_end(carried)
        self.assertEqual(after[:-1], before)
        self.assertEqual(after[-1], (FREEFORM_SUBTYPE_GUID, SETTINGS_GUID_BYTES + SETTINGS))
        self.assertEqual(int.from_bytes(carried[20:23], "little"), len(carried))
        fv.parse_file_bytes(carried)

    def test_ffs_writes_it_and_list_reads_it_back(self):
        d = self.tmp.name
        r = run_tool("ffs", "--type", "driver", "--name", "Quorvel", "--guid", DRIVER,
                     "--pe", f"{d}/Quorvel.efi", "--settings", f"{d}/settings.ffs.bin",
                     "-o", f"{d}/Quorvel.ffs")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("settings of board flow-control", r.stdout)
        # Alone and inside a volume, as in a flash dump.
        with open(f"{d}/Quorvel.ffs", "rb") as f:
            ffs = f.read()
        write(f"{d}/volume.fv", fv.make_volume(VOLUME, 0x8000, files=[ffs]).bytes())
        for listed, pad in ((f"{d}/Quorvel.ffs", "  "), (f"{d}/volume.fv", "    ")):
            with self.subTest(listed):
                r = run_tool("list", listed)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"{DRIVER} DRIVER", r.stdout)
                self.assertIn(f"\n{pad}settings: board flow-control\n"
                              f"{pad}  RequiredFirmwareRevision=0x00000000\n", r.stdout)
                for line in ('ModuleBaseName="Quorvel"', "SerialFifoControl=0x01",
                             "SerialPciDevicePath=[1f.0 pm 0x44, 02.1]",
                             "SerialHardwareFlowControl=true", "LpcIoEnablesMask=0x000F"):
                    self.assertIn(f"\n{pad}  {line}\n", r.stdout)


def patched(at, value):
    """The record with the bytes at `at` replaced."""
    out = bytearray(SETTINGS)
    out[at:at + len(value)] = value
    return bytes(out)


# Where the record's fields lie: magic, digest, name length, name, then the settings.
NAME_AT = 9
FIRST_SETTING = NAME_AT + len(b"flow-control")
# SerialUseMmio, the first boolean: after RequiredFirmwareRevision (4), UnloadSupported (1),
# DebugLevelInitialMask (4), DebugLevelPresetWord (8), DebugPropertyMask (1),
# FixedPrintLevelMask (4), ModuleBaseName (1 + 7) and MaximumAsciiStringLength (4).
MMIO_AT = FIRST_SETTING + 4 + 1 + 4 + 8 + 1 + 4 + 8 + 4


class Refused(unittest.TestCase):
    # settings record -> words of the one-line refusal
    CASES = [
        ("empty", b"", "empty"),
        ("text, not a record", b"board=x\nA=1\n", "no settings record"),
        ("another layout", patched(4, b"\0\0\0\0"), "settings of another layout"),
        ("cut in the name", SETTINGS[:NAME_AT + 3], "cut short in the board's name"),
        ("cut in the last setting", SETTINGS[:-1], "cut short in LpcIoEnablesMask"),
        ("bytes after the last setting", SETTINGS + b"\0", "1 bytes after the last setting"),
        ("a name that is not a board name", patched(NAME_AT, b"Flow"), "is not a board name"),
        ("a boolean of 2", patched(MMIO_AT, b"\x02"), "SerialUseMmio = 2: a boolean is 0 or 1"),
        ("a base name with an escape", patched(FIRST_SETTING + 23, b"Q\x1b"),
         "ModuleBaseName = \"Q\\x1b"),
        ("more than 512 bytes", SETTINGS + b"\0" * 512, "more than the 512 of a record"),
    ]

    def test_bad_settings_text_is_refused_in_one_line_and_nothing_is_written(self):
        with tempfile.TemporaryDirectory() as d:
            write(f"{d}/Quorvel.efi", fixtures.make_pe())
            for label, text, words in self.CASES:
                with self.subTest(label):
                    write(f"{d}/settings.ffs.bin", text)
                    r = run_tool("ffs", "--type", "driver", "--name", "Quorvel", "--guid", DRIVER,
                                 "--pe", f"{d}/Quorvel.efi", "--settings", f"{d}/settings.ffs.bin",
                                 "-o", f"{d}/out.ffs")
                    self.assertEqual(r.returncode, 2, r.stdout)
                    self.assertRegex(r.stderr, r"^platform-image: error: [^\n]+\n$")
                    self.assertIn(f"{d}/settings.ffs.bin", r.stderr)
                    self.assertLessEqual(set(r.stderr), PRINTABLE | {"\n"})
                    self.assertIn(words, r.stderr)
                    self.assertFalse(os.path.exists(f"{d}/out.ffs"))

    def test_a_missing_settings_file_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            write(f"{d}/Quorvel.efi", fixtures.make_pe())
            r = run_tool("ffs", "--type", "driver", "--name", "Quorvel", "--guid", DRIVER,
                         "--pe", f"{d}/Quorvel.efi", "--settings", f"{d}/none.txt", "-o",
                         f"{d}/out.ffs")
            self.assertEqual(r.returncode, 2)
            self.assertRegex(r.stderr, r"^platform-image: error: cannot read .*none.txt.*\n$")


def hostile_file(section_payload, ui="Quorvel"):
    """A driver file whose settings section holds anything at all, packed by hand."""
    parts = [fv.make_section(0x10, fixtures.make_pe()),
             fv.make_section(0x15, (ui + "\0").encode("utf-16-le")),
             fv.make_section(FREEFORM_SUBTYPE_GUID, section_payload)]
    return fv.make_file(DRIVER, fv.FILE_DRIVER, fv.join_sections(parts))


class HostileImage(unittest.TestCase):
    # payload of the FREEFORM_SUBTYPE_GUID section -> words the listing reports it with
    CASES = [
        ("terminal escapes", SETTINGS_GUID_BYTES + b"board=x\nA=\x1b[2J\x1b]0;owned\x07\n",
         "no settings record (it starts with 626f6172"),
        ("an escape in the base name", SETTINGS_GUID_BYTES + patched(FIRST_SETTING + 23, b"\x1b"),
         "ModuleBaseName = \"\\x1buorvel\": not printable ASCII"),
        ("another layout", SETTINGS_GUID_BYTES + patched(4, b"\1\2\3\4"),
         "settings of another layout (digest 04030201"),
        ("empty record", SETTINGS_GUID_BYTES, "malformed (empty"),
        ("a megabyte", SETTINGS_GUID_BYTES + b"QBS1" + b"x" * (1 << 20),
         "more than the 512 of a record"),
        ("shorter than its GUID", SETTINGS_GUID_BYTES[:9], "shorter than its sub-type GUID"),
    ]

    def check_listing(self, r, faulted=False):
        """A whole, printable, bounded listing; a faulted image is listed whole and refused
        (exit 2) in one line."""
        if faulted:
            self.assertEqual(r.returncode, 2, r.stderr[-2000:])
            self.assertRegex(r.stderr, r"\Aplatform-image: error: [^\n]+: file \S+ at [^\n]+\n\Z")
        else:
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertEqual(r.stderr, "")
        out = r.stdout
        self.assertLessEqual(set(out), PRINTABLE, "a control or non-ASCII character printed")
        lines = out.splitlines()
        self.assertLess(len(lines), 80)
        self.assertLessEqual(max(len(line) for line in lines), 4 * 512 + 20)
        return out

    def test_a_hostile_settings_section_lists_escaped_and_bounded(self):
        with tempfile.TemporaryDirectory() as d:
            for label, payload, words in self.CASES:
                with self.subTest(label):
                    volume = fv.make_volume(VOLUME, 0x200000, files=[hostile_file(payload)])
                    write(f"{d}/dump.fd", volume.bytes())
                    out = self.check_listing(run_tool("list", f"{d}/dump.fd"),
                                             faulted=label == "shorter than its GUID")
                    self.assertIn(words, out)
                    self.assertIn(f"{DRIVER} DRIVER", out)

    def test_a_hostile_ui_name_is_escaped_too(self):
        with tempfile.TemporaryDirectory() as d:
            write(f"{d}/one.ffs", hostile_file(SETTINGS_GUID_BYTES + SETTINGS, ui="Q\x1b[31m"))
            out = self.check_listing(run_tool("list", f"{d}/one.ffs"))
            self.assertIn("bytes Q\\x1b[31m\n", out)
            self.assertIn("settings: board flow-control", out)

    def test_a_section_that_overruns_its_file_is_reported_and_the_volume_still_listed(self):
        cut = bytearray(hostile_file(SETTINGS_GUID_BYTES + SETTINGS))
        last = [s for s in fv.parse_sections(cut[24:], 24)][-1]
        cut[last.offset:last.offset + 3] = (len(last.raw) + 64).to_bytes(3, "little")
        other = image.make_ffs("driver", "KcsTransport", "5CD4522C-0899-4616-8BAD-7FF03FF976C1",
                               fixtures.make_pe())
        with tempfile.TemporaryDirectory() as d:
            write(f"{d}/dump.fd", fv.make_volume(VOLUME, 0x8000, files=[bytes(cut), other]).bytes())
            out = self.check_listing(run_tool("list", f"{d}/dump.fd"), faulted=True)
            self.assertRegex(out, rf"{DRIVER} DRIVER 0x[0-9a-f]+ bytes, sections malformed: "
                                  rf"section at 0x[0-9a-f]+: size 0x[0-9a-f]+ does not fit ")
            self.assertIn("bytes KcsTransport", out)


if __name__ == "__main__":
    unittest.main()
