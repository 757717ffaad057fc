"""An independent reader takes our platform image apart: UEFIExtract must parse it with no
message and list our files by their UI names, the driver's settings section among its sections. Skipped (77) where UEFIExtract or the stock
image is missing."""
import os
import shutil
import sys
import subprocess
import tempfile
import unittest

import fixtures
from platform_image import fv, image

fixtures.require(fixtures.STOCK, "the stock firmware image")
fixtures.require("UEFIExtract", "UEFIExtract (package uefitool-cli)")

DRIVER = "151A69F6-7A83-4A60-A09C-E6A95F39B8D3"
PEIM = "0B3F0E55-6C1F-4A3C-9C3B-3E1D3B6A9F21"
SETTINGS_SUBTYPE = "9145EC51-B8C1-4099-99BB-1E06868706AC"
sys.path.insert(0, os.path.join(fixtures.SOURCE_DIR, "tools", "Board"))
import board_file  # noqa: E402

# The reference board's record, as the build packs it into Quorvel.ffs.
SETTINGS = board_file.embedded_record(board_file.load("reference"))


def extract(data, workdir, name):
    """UEFIExtract's messages and report for data; it writes beside its input, so the input
    goes into a folder of its own."""
    folder = os.path.join(workdir, name)
    os.makedirs(folder)
    path = os.path.join(folder, "image.fd")
    with open(path, "wb") as f:
        f.write(data)
    r = subprocess.run([shutil.which("UEFIExtract"), path, "report"], capture_output=True,
                       text=True, cwd=folder, timeout=120)
    with open(path + ".report.txt", encoding="utf-8", errors="replace") as f:
        return r, f.read()


class IndependentReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(fixtures.STOCK, "rb") as f:
            cls.stock = f.read()
        driver = image.make_ffs("driver", "Quorvel", DRIVER,
                                fixtures.make_pe(x64=True, code_size=0x1800), b"\x06\x08",
                                settings=SETTINGS)
        peim = image.make_ffs("peim", "QuorvelPei", PEIM,
                              fixtures.make_pe(x64=False, section_alignment=0x1000,
                                               file_alignment=0x200), b"\x06\x08")
        cls.out = image.build(cls.stock, dxe=[driver], pei=[peim], apriori_pei=[PEIM])
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_our_image_parses_without_a_message_and_lists_our_files(self):
        r, report = extract(self.out, self.tmp.name, "ours")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "", "UEFIExtract has something to say")
        for guid, ui, kind in [(DRIVER, "Quorvel", "DXE driver"), (PEIM, "QuorvelPei", "PEI module")]:
            with self.subTest(ui):
                lines = [line for line in report.splitlines() if guid in line]
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].rstrip().endswith(f"| {ui}"), lines[0])
                self.assertIn(kind, lines[0])

    def test_the_settings_section_is_read_as_a_freeform_section_of_the_driver(self):
        _, report = extract(self.out, self.tmp.name, "settings")
        rows = report.splitlines()
        (at,) = [i for i, line in enumerate(rows) if DRIVER in line]
        sections = rows[at + 1:at + 5]
        self.assertEqual([line.split("|")[1].strip() for line in sections],
                         ["DXE dependency", "PE32 image", "UI", "Freeform subtype GUID"])
        # The section's size: header, sub-type GUID and the text.
        self.assertIn(f"| {4 + 16 + len(SETTINGS):08X} |", sections[3])
        self.assertTrue(sections[3].rstrip().endswith(SETTINGS_SUBTYPE), sections[3])

    def test_the_reader_does_speak_up_about_a_damaged_file(self):
        # The same image with one of our file headers broken: the silence above means something.
        stock = image.Stock(self.out)
        inner = bytearray(stock.inner)
        f = stock.dxe.find(DRIVER)
        inner[stock.slots["7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"] + f.offset + 16] ^= 1
        saved = image.LZMA_FILTERS
        image.LZMA_FILTERS = [dict(saved[0], preset=0)]
        try:
            damaged = stock.wrap(image.compress(bytes(inner)))
        finally:
            image.LZMA_FILTERS = saved
        r, _ = extract(damaged, self.tmp.name, "damaged")
        self.assertIn("checksum", r.stdout)
        self.assertEqual(fv.FILE_DRIVER, f.type)


if __name__ == "__main__":
    unittest.main()
