"""The settings a driver's FFS file carries: the section as written, read back by `list`, the
settings texts `ffs --settings` refuses, and images with a hostile settings section, which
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

SETTINGS = (b"board=flow-control\n"
            b"ModuleBaseName=\"Quorvel\"\n"
            b"SerialPciDevicePath=[1f.0 pm 0x44, 02.1]\n"
            b"SerialHardwareFlowControl=true\n")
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
        write(f"{cls.tmp.name}/settings.ffs.txt", SETTINGS)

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
                     "--pe", f"{d}/Quorvel.efi", "--settings", f"{d}/settings.ffs.txt",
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
                              f"{pad}  ModuleBaseName=\"Quorvel\"\n"
                              f"{pad}  SerialPciDevicePath=[1f.0 pm 0x44, 02.1]\n"
                              f"{pad}  SerialHardwareFlowControl=true\n", r.stdout)


class Refused(unittest.TestCase):
    # settings file -> words of the one-line refusal (the line it names, when it names one)
    CASES = [
        ("empty", b"", "empty"),
        ("a setting first", b"ModuleBaseName=\"Q\"\nboard=x\n", ":1: the first line must be"),
        ("board without a name", b"board=\nA=1\n", ":1: the first line must be"),
        ("a second board line", b"board=x\nA=1\nboard=y\n", ":3: `board=` must be the first"),
        ("a tab", b"board=x\nA=\t1\n", ":2: byte 0x09 is not printable"),
        ("a bell", b"board=x\nA=\x07\n", ":2: byte 0x07 is not printable"),
        ("CRLF line ends", b"board=x\r\nA=1\r\n", ":1: byte 0x0d is not printable"),
        ("a NUL", b"board=x\0\n", ":1: byte 0x00 is not printable"),
        ("not ASCII", "board=x\nName=\"Quörvel\"\n".encode(), ":2: byte 0xc3 is not printable"),
        ("no equals sign", b"board=x\nSerialUseMmio\n", ":2: 'SerialUseMmio': expected NAME=VALUE"),
        ("a name that is not one", b"board=x\nSerial Use=1\n", ":2: 'Serial Use=1': expected"),
        ("no value", b"board=x\nSerialUseMmio=\n", ":2: SerialUseMmio has no value"),
        ("a setting twice", b"board=x\nA=1\nB=2\nA=3\n", ":4: A given twice"),
        ("65 lines", b"board=x\n" + b"".join(b"S%d=1\n" % i for i in range(64)),
         "65 lines, more than 64"),
        ("a 513-byte line", b"board=x\nA=" + b"1" * 511 + b"\n",
         ":2: 513 bytes, more than 512 on one line"),
        ("more than 4 KiB", b"board=x\n" + b"".join(b"S%02d=%s\n" % (i, b"9" * 80)
                                                     for i in range(50)),
         "more than the 4096 a settings section holds"),
    ]

    def test_bad_settings_text_is_refused_in_one_line_and_nothing_is_written(self):
        with tempfile.TemporaryDirectory() as d:
            write(f"{d}/Quorvel.efi", fixtures.make_pe())
            for label, text, words in self.CASES:
                with self.subTest(label):
                    write(f"{d}/settings.ffs.txt", text)
                    r = run_tool("ffs", "--type", "driver", "--name", "Quorvel", "--guid", DRIVER,
                                 "--pe", f"{d}/Quorvel.efi", "--settings", f"{d}/settings.ffs.txt",
                                 "-o", f"{d}/out.ffs")
                    self.assertEqual(r.returncode, 2, r.stdout)
                    self.assertRegex(r.stderr, r"^platform-image: error: [^\n]+\n$")
                    self.assertIn(f"{d}/settings.ffs.txt", r.stderr)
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
         "A=\\x1b[2J\\x1b]0;owned\\x07"),
        ("a carriage return hiding a value", SETTINGS_GUID_BYTES + b"board=x\nA=1\rA=2\n",
         "A=1\\x0dA=2"),
        ("not ASCII", SETTINGS_GUID_BYTES + "board=x\nA=\u202e1\n".encode(), "A=\\xe2\\x80\\xae1"),
        ("a backslash that would pass for an escape", SETTINGS_GUID_BYTES + b"board=x\nA=\\x07\n",
         "  A=\\\\x07\n"),
        ("no board line", SETTINGS_GUID_BYTES + b"A=1\n", "the first line must be"),
        ("empty text", SETTINGS_GUID_BYTES, "malformed (empty"),
        ("one line of a megabyte", SETTINGS_GUID_BYTES + b"board=" + b"x" * (1 << 20),
         "more than the 4096"),
        ("a hundred thousand lines", SETTINGS_GUID_BYTES + b"board=x\n" + b"A=1\n" * 100000,
         "... 99937 more lines"),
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
