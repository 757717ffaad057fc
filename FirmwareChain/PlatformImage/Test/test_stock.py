"""The stock firmware image: taken apart, put back unchanged, built with our files and parsed
back, and the inputs the tool must refuse. Skipped (77) where the stock image is missing."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import fixtures
from platform_image import ImageError, depex, fv, guids, image, reader

fixtures.require(fixtures.STOCK, "the stock firmware image")

DRIVER = "151A69F6-7A83-4A60-A09C-E6A95F39B8D3"
TRANSPORT = "5CD4522C-0899-4616-8BAD-7FF03FF976C1"
PEIM = "0B3F0E55-6C1F-4A3C-9C3B-3E1D3B6A9F21"
PAGE_PEIM = "7D2B8C1E-3F4A-4B5C-8D6E-9F0A1B2C3D4E"
VARIABLE_FILE = "CBD2E4D5-7068-4FF5-B462-9822B4AD8D60"


def read(path):
    with open(path, "rb") as f:
        return f.read()


STOCK = read(fixtures.STOCK)


def run_tool(*args):
    return subprocess.run([sys.executable, fixtures.TOOL, *args], capture_output=True, text=True)


class FastCompression:
    """Builds whose compressed bytes do not matter to the test use the quickest LZMA level."""

    def setUp(self):
        self.saved = image.LZMA_FILTERS
        image.LZMA_FILTERS = [dict(self.saved[0], preset=0)]

    def tearDown(self):
        image.LZMA_FILTERS = self.saved


class Layout(unittest.TestCase):
    def test_the_volumes_are_found_by_name(self):
        stock = image.Stock(STOCK)
        self.assertEqual(stock.main.offset, 0)
        self.assertEqual(stock.props, 0x5D)
        self.assertEqual(stock.dictionary, 1 << 24)
        self.assertEqual(set(stock.volumes), {guids.PEI_VOLUME, guids.DXE_VOLUME})
        for v in stock.volumes.values():
            self.assertTrue(v.erase_polarity)
            self.assertGreater(v.free, 0x10000)
            self.assertIsNotNone(v.find(guids.PEI_APRIORI if v is stock.pei else guids.DXE_APRIORI))


class RoundTrip(FastCompression, unittest.TestCase):
    def test_nothing_added_gives_back_the_same_volumes(self):
        out = image.build(STOCK)
        self.assertEqual(len(out), len(STOCK))
        before, after = image.Stock(STOCK), image.Stock(out)
        self.assertEqual(after.inner, before.inner)
        for name in (guids.PEI_VOLUME, guids.DXE_VOLUME):
            self.assertEqual(after.volumes[name].bytes(), before.volumes[name].bytes())
        # The real uncompressed size in the header, the stock properties.
        self.assertEqual(reader.lzma_header(after.stream), (0x5D, 1 << 24, len(before.inner)))
        # Everything outside the main volume is untouched, and so is the main volume's head.
        end = before.main.length
        self.assertEqual(out[end:], STOCK[end:])
        self.assertEqual(out[:before.fv_file.offset], STOCK[:before.fv_file.offset])


class Build(unittest.TestCase):
    """Our files through the command line, then the output taken apart again."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        with open(f"{d}/driver.efi", "wb") as f:
            f.write(fixtures.make_pe(x64=True, code_size=0x1800))
        with open(f"{d}/peim.efi", "wb") as f:
            f.write(fixtures.make_pe(x64=False, section_alignment=32, file_alignment=32))
        with open(f"{d}/page.efi", "wb") as f:
            f.write(fixtures.make_pe(x64=False, section_alignment=0x1000, file_alignment=0x200))
        with open(f"{d}/Transport.module", "w") as f:
            f.write(f"[Defines]\n BASE_NAME = KcsTransport\n MODULE_TYPE = DXE_DRIVER\n"
                    f" FILE_GUID = {TRANSPORT}\n[Depex]\n TRUE\n")
        cls.ffs = [
            run_tool("ffs", "--type", "driver", "--name", "Quorvel", "--guid", DRIVER, "--pe",
                     f"{d}/driver.efi", "--depex", f"BEFORE {VARIABLE_FILE.lower()}",
                     "-o", f"{d}/Quorvel.ffs"),
            run_tool("ffs", "--module", f"{d}/Transport.module", "--pe", f"{d}/driver.efi",
                     "-o", f"{d}/KcsTransport.ffs"),
            run_tool("ffs", "--type", "peim", "--name", "QuorvelPei", "--guid", PEIM, "--pe",
                     f"{d}/peim.efi", "--depex", "TRUE", "-o", f"{d}/QuorvelPei.ffs"),
            run_tool("ffs", "--type", "peim", "--name", "PagePei", "--guid", PAGE_PEIM, "--pe",
                     f"{d}/page.efi", "-o", f"{d}/PagePei.ffs"),
        ]
        cls.built = run_tool("build", "--input", fixtures.STOCK, "-o", f"{d}/out.fd",
                           "--dxe", f"{d}/Quorvel.ffs", "--dxe", f"{d}/KcsTransport.ffs",
                           "--pei", f"{d}/QuorvelPei.ffs", "--pei", f"{d}/PagePei.ffs",
                           "--apriori-dxe", TRANSPORT,
                           "--apriori-pei", PEIM.lower())
        cls.out = read(f"{d}/out.fd") if cls.built.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        for r in self.ffs + [self.built]:
            self.assertEqual(r.returncode, 0, r.stderr)
        self.before, self.after = image.Stock(STOCK), image.Stock(self.out)

    def test_the_image_keeps_its_size_and_reports_its_figures(self):
        self.assertEqual(len(self.out), len(STOCK))
        self.assertIn("lzma stream: stock 1", self.built.stdout)
        self.assertRegex(self.built.stdout, r"compress \d+\.\d+ s")

    def test_our_files_are_in_their_volumes_with_name_and_depex(self):
        for volume, name, ui, type_, text in [
            (self.after.dxe, DRIVER, "Quorvel", fv.FILE_DRIVER, f"BEFORE {VARIABLE_FILE} END"),
            (self.after.dxe, TRANSPORT, "KcsTransport", fv.FILE_DRIVER, "TRUE END"),
            (self.after.pei, PEIM, "QuorvelPei", fv.FILE_PEIM, "TRUE END"),
        ]:
            with self.subTest(ui):
                f = volume.find(name)
                self.assertIsNotNone(f)
                self.assertEqual((f.type, fv.ui_name(f.sections())), (type_, ui))
                dep = [s for s in f.sections()
                       if s.type in (fv.SEC_DXE_DEPEX, fv.SEC_PEI_DEPEX)]
                self.assertEqual(depex.decode(dep[0].data), text)
                self.assertIsNone(self.after.volumes[
                    guids.PEI_VOLUME if volume is self.after.dxe else guids.DXE_VOLUME].find(name))

    def test_peim_images_are_aligned_in_their_volume(self):
        for name, alignment in ((PEIM, 128), (PAGE_PEIM, 0x1000)):
            with self.subTest(name):
                f = self.after.pei.find(name)
                pe32 = [s for s in f.sections() if s.type == fv.SEC_PE32][0]
                self.assertEqual((f.offset + pe32.offset + pe32.header_size) % alignment, 0)
                self.assertEqual(f.alignment, 128)

    def test_stock_files_stay_where_they_were(self):
        for name in (guids.PEI_VOLUME, guids.DXE_VOLUME):
            old, new = self.before.volumes[name], self.after.volumes[name]
            with self.subTest(name):
                kept = {f.offset: f.raw for f in new.files}
                for f in old.files:
                    if f.name in (guids.PEI_APRIORI, guids.DXE_APRIORI):
                        self.assertEqual(kept[f.offset][18], fv.FILE_PAD)
                        self.assertEqual(len(kept[f.offset]), f.size)
                    else:
                        self.assertEqual(kept[f.offset], f.raw)
                self.assertEqual(new.length, old.length)

    def test_apriori_files_list_the_stock_files_then_ours(self):
        for name, apriori, ours in [(guids.DXE_VOLUME, guids.DXE_APRIORI, TRANSPORT),
                                    (guids.PEI_VOLUME, guids.PEI_APRIORI, PEIM)]:
            with self.subTest(apriori):
                def listed(volume):
                    f = volume.find(apriori)
                    (raw,) = [s.data for s in f.sections() if s.type == fv.SEC_RAW]
                    return [guids.to_text(raw[i:i + 16]) for i in range(0, len(raw), 16)]
                old = listed(self.before.volumes[name])
                self.assertEqual(listed(self.after.volumes[name]), old + [ours])
                live = [f for f in self.after.volumes[name].files
                        if f.name == apriori and f.type != fv.FILE_PAD]
                self.assertEqual(len(live), 1)

    def test_the_listing_names_our_files_and_decodes_their_depex(self):
        r = run_tool("--list", f"{self.tmp.name}/out.fd")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout
        self.assertIn(f"volume {guids.DXE_VOLUME} DXE volume", text)
        self.assertRegex(text, rf"  {DRIVER} DRIVER 0x[0-9a-f]+ bytes Quorvel\n"
                               rf" +depex: BEFORE {VARIABLE_FILE} \(VariableRuntimeDxe\) END")
        self.assertIn(f"apriori: {TRANSPORT} KcsTransport", text)
        self.assertIn(f"apriori: {PEIM} QuorvelPei", text)
        self.assertIn("LZMA section:", text)
        # GUIDs of the project's headers are named where stock drivers wait for them.
        self.assertIn("PUSH 6441F818-6362-4E44-B570-7DBA31DD2453 (gEfiVariableWriteArchProtocolGuid)",
                      text)

    def test_one_ffs_file_can_be_listed(self):
        r = run_tool("list", f"{self.tmp.name}/QuorvelPei.ffs")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"{PEIM} PEIM", r.stdout)
        self.assertIn("QuorvelPei (align 128)", r.stdout)


class Figures(FastCompression, unittest.TestCase):
    def test_the_cost_of_one_file_and_of_all_is_counted_against_the_same_compressor(self):
        small = image.make_ffs("driver", "Quorvel", DRIVER, fixtures.make_pe(code_size=0x200))
        # Random bytes do not compress: the cost of this file is at least its own size.
        big = image.make_ffs("driver", "KcsTransport", TRANSPORT,
                             fixtures.make_pe(code=os.urandom(0x4000), code_size=0x4000))
        result = image.figures(STOCK, [("Quorvel", "driver", small),
                                       ("KcsTransport", "driver", big)])
        self.assertEqual(result["ffs"], {"Quorvel": len(small), "KcsTransport": len(big)})
        self.assertEqual(result["stock_stream"], len(image.Stock(STOCK).stream))
        self.assertLess(result["added"]["Quorvel"], len(small))
        self.assertGreater(result["added"]["all"], result["added"]["Quorvel"] + 0x4000)


def patched(data, at, value):
    raw = bytearray(data)
    raw[at] ^= value
    return bytes(raw)


class Refusals(FastCompression, unittest.TestCase):
    def stock_with_inner(self, change):
        """The stock image with its compressed volumes changed by change(bytearray)."""
        stock = image.Stock(STOCK)
        inner = bytearray(stock.inner)
        change(inner, stock)
        return stock.wrap(image.compress(bytes(inner)))

    def test_inputs_the_tool_does_not_recognise(self):
        stock = image.Stock(STOCK)
        main_name = stock.main.ext_header_offset
        sec_file = [v for v in fv.find_volumes(STOCK) if v.name != guids.MAIN_VOLUME][0]
        sec_core = sec_file.offset + sec_file.files[1].offset
        lzma_data = stock.fv_file.offset + stock.fv_file.header_size + \
            stock.lzma_section.data_offset + 0x40

        def dxe_driver_header(inner, s):
            f = s.dxe.files[3]
            inner[s.slots[guids.DXE_VOLUME] + f.offset + 2] ^= 1

        def no_pei_volume(inner, s):
            ext = s.pei.ext_header_offset
            inner[s.slots[guids.PEI_VOLUME] + ext] ^= 1

        big = fv.make_file(DRIVER, fv.FILE_DRIVER, fv.make_section(fv.SEC_RAW, b"\0" * (8 << 20)))
        peim = image.make_ffs("peim", "Big", DRIVER, fixtures.make_pe(x64=False, code_size=1 << 20))
        for label, run, words in [
            ("no volumes", lambda: image.build(b"\xff" * 0x10000), "volumes found: none"),
            ("renamed main volume", lambda: image.build(patched(STOCK, main_name, 1)),
             "0 main volumes"),
            ("main volume cut off", lambda: image.build(STOCK[0x348000:]), "0 main volumes"),
            ("bad checksum in the SEC volume", lambda: image.build(patched(STOCK, sec_core, 1)),
             "bad header checksum"),
            ("damaged compressed data", lambda: image.build(patched(STOCK, lzma_data, 0x55)),
             "LZMA"),
            ("bad checksum in the DXE volume",
             lambda: image.build(self.stock_with_inner(dxe_driver_header)),
             "bad header checksum"),
            ("no PEI volume", lambda: image.build(self.stock_with_inner(no_pei_volume)),
             "no PEI volume"),
            ("DXE volume full", lambda: image.build(STOCK, dxe=[big]), "no free space"),
            ("PEI volume full", lambda: image.build(STOCK, pei=[peim]), "no free space"),
            ("apriori of a file not there",
             lambda: image.build(STOCK, apriori_dxe=[DRIVER]), "apriori: no file"),
            ("a stock file again",
             lambda: image.build(STOCK, dxe=[image.Stock(STOCK).dxe.files[3].raw]),
             "already holds"),
        ]:
            with self.subTest(label):
                with self.assertRaises(ImageError) as caught:
                    run()
                self.assertIn(words, str(caught.exception))

    def test_the_command_line_refuses_in_one_line(self):
        with tempfile.TemporaryDirectory() as d:
            with open(f"{d}/cut.fd", "wb") as f:
                f.write(STOCK[:0x100000])
            r = run_tool("build", "--input", f"{d}/cut.fd", "-o", f"{d}/out.fd")
            self.assertEqual(r.returncode, 2)
            self.assertRegex(r.stderr, r"^platform-image: error: .+\n$")
            self.assertFalse(os.path.exists(f"{d}/out.fd"))


if __name__ == "__main__":
    unittest.main()
