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


def nested_volume_file(name, depth):
    """A file holding depth volumes, each the volume-image section of a file of the one
    around it, the innermost with one RAW file."""
    inner = fv.make_volume(VOLUME, 0x1000, files=[fv.make_file(RAW, fv.FILE_RAW, b"raw")]).bytes()
    for _ in range(depth - 1):
        f = fv.make_file(name, fv.FILE_FV_IMAGE, fv.make_section(fv.SEC_FV_IMAGE, inner))
        inner = fv.make_volume(VOLUME, fv.align_up(len(f) + 0x100, 0x1000), files=[f]).bytes()
    return fv.make_file(name, fv.FILE_FV_IMAGE, fv.make_section(fv.SEC_FV_IMAGE, inner))


VOLUME = "11111111-2222-3333-4444-555555555555"
RAW = "22222222-3333-4444-5555-666666666666"
# Inputs at the edge of what `build` takes: each is accepted, and the image it writes must be
# read by UEFIExtract without a message (and by our own reader without a fault).
ACCEPTED = [
    ("a PEIM on the largest section alignment taken (64 KiB)",
     ["--pei", "peim64k.ffs"], {"peim64k.ffs": lambda: image.make_ffs(
         "peim", "Peim64k", PEIM, fixtures.make_pe(x64=False, section_alignment=0x10000,
                                                   file_alignment=0x200), b"\x06\x08")}),
    ("a UI name of 128 characters", ["--dxe", "long.ffs"], {"long.ffs": lambda: image.make_ffs(
        "driver", "N" * 128, DRIVER, fixtures.make_pe(), b"\x06\x08")}),
    ("an image of odd length, padded before the next section", ["--dxe", "odd.ffs"],
     {"odd.ffs": lambda: image.make_ffs("driver", "Odd", DRIVER, fixtures.make_pe() + b"\xcc" * 3,
                                        b"\x02" + bytes(16) + b"\x02" + bytes(range(16))
                                        + b"\x03\x05\x08")}),
    ("volumes nested to the deepest taken", ["--dxe", "nested.ffs"],
     {"nested.ffs": lambda: nested_volume_file(DRIVER, 5)}),
    ("a RAW file and a settings section, in the apriori list",
     ["--dxe", "raw.ffs", "--dxe", "settings.ffs", "--apriori-dxe", RAW], {
         "raw.ffs": lambda: fv.make_file(RAW, fv.FILE_RAW, bytes(range(256)) * 3 + b"\x01"),
         "settings.ffs": lambda: image.make_ffs("driver", "Quorvel", DRIVER, fixtures.make_pe(),
                                                None, settings=SETTINGS)}),
]


class AcceptedEdges(unittest.TestCase):
    def test_what_build_accepts_the_other_reader_reads_without_a_message(self):
        import concurrent.futures
        import sys
        from platform_image import reader
        with tempfile.TemporaryDirectory() as d:
            runs = []
            for index, (label, args, files) in enumerate(ACCEPTED):
                folder = os.path.join(d, str(index))
                os.makedirs(folder)
                for name, make in files.items():
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(make())
                runs.append((label, folder, [sys.executable, fixtures.TOOL, "build", "--input",
                                             fixtures.STOCK, *args, "-o", "out.fd"]))
            with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
                done = [pool.submit(subprocess.run, cmd, cwd=folder, capture_output=True,
                                    text=True, timeout=300) for _, folder, cmd in runs]
                results = [r.result() for r in done]
            for (label, folder, _), r in zip(runs, results):
                with self.subTest(label):
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(os.path.join(folder, "out.fd"), "rb") as f:
                        out = f.read()
                    self.assertEqual(reader.read(out).faults, [])
                    u, _ = extract(out, folder, "uefiextract")
                    self.assertEqual(u.returncode, 0, u.stderr)
                    self.assertEqual(u.stdout.strip(), "", "UEFIExtract has something to say")


if __name__ == "__main__":
    unittest.main()
