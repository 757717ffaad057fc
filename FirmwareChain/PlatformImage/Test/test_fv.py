"""Volumes, files and sections: checksums, State, alignment, parsing and refusals, on small
volumes built for the test."""
import struct
import unittest

import fixtures
from platform_image import ImageError, fv, guids, image, modulefile

NAME = "151A69F6-7A83-4A60-A09C-E6A95F39B8D3"
OTHER = "5CD4522C-0899-4616-8BAD-7FF03FF976C1"
VOLUME = "11111111-2222-3333-4444-555555555555"


def small_volume(length=0x4000, attributes=0x0004FEFF, files=()):
    return fv.make_volume(VOLUME, length, attributes, 0x1000, files)


class FileHeader(unittest.TestCase):
    # attributes, erase polarity, data -> file checksum byte, stored State
    CASES = [
        (0, True, b"abc", 0xAA, 0xF8),
        (0, False, b"abc", 0xAA, 0x07),
        (fv.ATTRIB_CHECKSUM, True, b"abc", (-sum(b"abc")) & 0xFF, 0xF8),
        (fv.ATTRIB_CHECKSUM, True, b"", 0x00, 0xF8),
    ]

    def test_checksums_and_state_of_a_finished_file(self):
        for attributes, polarity, data, file_sum, state in self.CASES:
            with self.subTest(attributes=attributes, polarity=polarity, data=data):
                raw = fv.make_file(NAME, fv.FILE_DRIVER, data, attributes, polarity)
                self.assertEqual(raw[17], file_sum)
                self.assertEqual(raw[23], state)
                header = bytearray(raw[:24])
                header[17] = header[23] = 0
                self.assertEqual(sum(header) & 0xFF, 0)
                self.assertEqual(int.from_bytes(raw[20:23], "little"), len(raw))
                f = fv.parse_file_bytes(raw, polarity)
                self.assertTrue(f.live())
                self.assertEqual(f.state, fv.STATE_FINISHED)

    def test_state_decides_whether_a_file_counts(self):
        for state, live in [(fv.STATE_FINISHED, True), (0x03, False),
                            (fv.STATE_FINISHED | fv.STATE_DELETED, False),
                            (fv.STATE_FINISHED | fv.STATE_MARKED_FOR_UPDATE, True),
                            (fv.STATE_FINISHED | fv.STATE_HEADER_INVALID, False)]:
            with self.subTest(state=state):
                raw = fv.make_file(NAME, fv.FILE_DRIVER, b"x", state=state)
                self.assertEqual(fv.FfsFile(0, raw, True).live(), live)

    def test_damaged_files_are_refused(self):
        good = fv.make_file(NAME, fv.FILE_DRIVER, b"data", fv.ATTRIB_CHECKSUM)
        plain = fv.make_file(NAME, fv.FILE_DRIVER, b"data")
        for label, raw, words in [
            ("header byte", bytes([good[0] ^ 1]) + good[1:], "bad header checksum"),
            ("data byte", good[:-1] + b"D", "bad file checksum"),
            ("fixed checksum", plain[:17] + b"\x00" + plain[18:], "not 0xaa"),
            ("size", good[:20] + b"\x40\0\0" + good[23:], "header says 0x40"),
            ("short", good[:10], "shorter than a file header"),
        ]:
            with self.subTest(label):
                with self.assertRaises(ImageError) as caught:
                    fv.parse_file_bytes(raw)
                self.assertIn(words, str(caught.exception))


class Alignment(unittest.TestCase):
    # requested -> attribute bits, stated alignment
    CASES = [(1, 0x00, 1), (2, 0x08, 16), (16, 0x08, 16), (32, 0x10, 128), (128, 0x10, 128),
             (4096, 0x28, 4096), (0x8000, 0x30, 0x8000), (0x10000, 0x38, 0x10000),
             (0x20000, 0x02, 0x20000), (0x1000000, 0x3A, 0x1000000)]

    def test_stated_alignment_covers_the_request(self):
        for want, bits, stated in self.CASES:
            with self.subTest(want=want):
                self.assertEqual(fv.alignment_attributes(want), (bits, stated))
                self.assertEqual(fv.file_alignment(bits), stated)

    def test_more_than_a_file_can_state_is_refused(self):
        with self.assertRaises(ImageError):
            fv.alignment_attributes(0x2000000)

    def test_appended_files_land_on_their_alignment(self):
        for filler in (0, 8, 100, 0x3D0):
            for bits, stated in [(0x08, 16), (0x10, 128), (0x20, 1024)]:
                with self.subTest(filler=filler, alignment=stated):
                    v = small_volume(attributes=0x0010FEFF)  # a 64 KiB aligned volume
                    if filler:
                        v.append(fv.make_file(OTHER, fv.FILE_FREEFORM, b"\0" * filler))
                    before = len(v.files)
                    at = v.append(fv.make_file(NAME, fv.FILE_PEIM, b"p" * 40, bits))
                    self.assertEqual((at + 24) % stated, 0)
                    self.assertEqual(at % 8, 0)
                    again = fv.Volume(v.bytes())
                    self.assertEqual(again.find(NAME).offset, at)
                    *pads, added = again.files[before:]
                    self.assertEqual(added.name, NAME)
                    self.assertLessEqual(len(pads), 1)
                    for pad in pads:
                        self.assertEqual((pad.type, pad.data), (fv.FILE_PAD, b"\xff" * len(pad.data)))

    def test_alignment_beyond_the_volume_is_refused(self):
        v = small_volume(attributes=0x0004FEFF)  # a 16-byte aligned volume
        with self.assertRaises(ImageError) as caught:
            v.append(fv.make_file(NAME, fv.FILE_PEIM, b"p", 0x28))
        self.assertIn("more than the volume's", str(caught.exception))


class VolumeParsing(unittest.TestCase):
    def test_a_volume_gives_back_its_files_and_free_space(self):
        files = [fv.make_file(NAME, fv.FILE_DRIVER, b"\1" * 13),
                 fv.make_file(OTHER, fv.FILE_FREEFORM, b"\2" * 8, fv.ATTRIB_CHECKSUM)]
        v = fv.Volume(small_volume(files=files).bytes())
        self.assertEqual(v.name, VOLUME)
        self.assertTrue(v.erase_polarity)
        self.assertEqual([f.name for f in v.files[1:]], [NAME, OTHER])
        self.assertEqual(v.files[2].offset % 8, 0)
        self.assertEqual(v.free_offset, fv.align_up(v.files[2].offset + v.files[2].size, 8))
        self.assertEqual(v.free, 0x4000 - v.free_offset)

    def test_damaged_volumes_are_refused(self):
        base = small_volume(files=[fv.make_file(NAME, fv.FILE_DRIVER, b"\1" * 16,
                                                fv.ATTRIB_CHECKSUM)]).bytes()
        first = fv.Volume(base).files[1].offset

        def poke(at, value, reseal=False):
            raw = bytearray(base)
            raw[at] = value
            if reseal:  # a volume header that is well formed but says something else
                struct.pack_into("<H", raw, 50, 0)
                struct.pack_into("<H", raw, 50, (-fv.sum16(raw[:72])) & 0xFFFF)
            return bytes(raw)

        for label, raw, words in [
            ("header checksum", poke(44, base[44] ^ 4), "bad header checksum"),
            ("signature", poke(40, ord("x")), "no volume header"),
            ("file system", poke(16, base[16] ^ 1, reseal=True), "is not FFS"),
            ("file header", poke(first + 2, base[first + 2] ^ 1), "bad header checksum"),
            ("file data", poke(first + 30, 0), "bad file checksum"),
            ("free space", poke(0x3000, 0x00), "not erased"),
            ("file size", poke(first + 22, 0x10), "does not fit"),
            ("length", base[:0x2000], "does not fit"),
        ]:
            with self.subTest(label):
                with self.assertRaises(ImageError) as caught:
                    fv.Volume(raw)
                self.assertIn(words, str(caught.exception))

    def test_state_follows_the_erase_polarity_of_the_volume(self):
        for attributes, stored in ((0x0004FEFF, 0xF8), (0x0004F6FF, 0x07)):
            with self.subTest(erase_polarity=bool(attributes & fv.FVB2_ERASE_POLARITY)):
                v = small_volume(attributes=attributes)
                at = v.append(fv.make_file(NAME, fv.FILE_DRIVER, b"\1" * 8))
                again = fv.Volume(v.bytes())
                self.assertEqual(again.raw[at + 23], stored)
                self.assertTrue(again.find(NAME).live())
                self.assertEqual(again.free_offset, at + 32)

    def test_a_full_volume_and_a_second_copy_are_refused(self):
        v = small_volume(0x2000)
        with self.assertRaises(ImageError) as caught:
            v.append(fv.make_file(NAME, fv.FILE_DRIVER, b"\0" * 0x2000))
        self.assertIn("no free space", str(caught.exception))
        v.append(fv.make_file(NAME, fv.FILE_DRIVER, b"\0" * 16))
        with self.assertRaises(ImageError) as caught:
            v.append(fv.make_file(NAME, fv.FILE_DRIVER, b"\0" * 16))
        self.assertIn("already holds", str(caught.exception))

    def test_volumes_are_found_by_their_header_wherever_they_sit(self):
        a = small_volume(0x2000).bytes()
        b = fv.make_volume(NAME, 0x1000).bytes()
        blob = b"\xff" * 0x30 + a + b"junk_FVH" * 4 + b
        found = fv.find_volumes(blob)
        self.assertEqual([(v.offset, v.name) for v in found],
                         [(0x30, VOLUME), (0x30 + 0x2000 + 32, NAME)])


class Sections(unittest.TestCase):
    def test_sections_start_on_four_bytes(self):
        data = fv.join_sections([fv.make_section(fv.SEC_DXE_DEPEX, b"\x06\x08"),
                                 fv.make_section(fv.SEC_PE32, b"MZ" + b"\0" * 7),
                                 fv.ui_section("Quorvel")])
        sections = fv.parse_sections(data)
        self.assertEqual([(s.type, s.offset) for s in sections],
                         [(fv.SEC_DXE_DEPEX, 0), (fv.SEC_PE32, 8), (fv.SEC_UI, 24)])
        self.assertEqual(fv.ui_name(sections), "Quorvel")

    def test_guid_defined_section_keeps_its_guid_and_data(self):
        raw = fv.make_guided_section(guids.LZMA_SECTION, fv.GUIDED_PROCESSING_REQUIRED, b"zz")
        (s,) = fv.parse_sections(raw)
        self.assertEqual((s.guid, s.guided_attributes, s.data_offset, s.data),
                         (guids.LZMA_SECTION, 1, 24, b"zz"))

    def test_a_section_too_long_for_its_place_is_refused(self):
        raw = fv.make_section(fv.SEC_RAW, b"abcd")
        with self.assertRaises(ImageError):
            fv.parse_sections(raw[:6])


class Packaging(unittest.TestCase):
    def sections_of(self, raw):
        f = fv.parse_file_bytes(raw)
        return f, f.sections()

    def test_a_driver_holds_depex_image_and_name(self):
        pe = fixtures.make_pe(x64=True)
        f, sections = self.sections_of(image.make_ffs("driver", "Quorvel", NAME.lower(), pe,
                                                      b"\x06\x08"))
        self.assertEqual((f.name, f.type, f.alignment), (NAME, fv.FILE_DRIVER, 1))
        self.assertEqual([s.type for s in sections], [fv.SEC_DXE_DEPEX, fv.SEC_PE32, fv.SEC_UI])
        self.assertEqual(sections[1].data, pe)
        self.assertEqual(sections[0].data, b"\x06\x08")
        self.assertEqual(fv.ui_name(sections), "Quorvel")

    def test_without_depex_there_is_no_depex_section(self):
        _, sections = self.sections_of(image.make_ffs("driver", "Q", NAME, fixtures.make_pe()))
        self.assertEqual([s.type for s in sections], [fv.SEC_PE32, fv.SEC_UI])

    def test_a_peim_image_sits_on_its_section_alignment_in_the_volume(self):
        # stated: the data alignment in the file header, never more than the PEI volume's.
        for section_alignment, stated in ((32, 128), (64, 128), (128, 128), (0x1000, 128)):
            for with_depex in (False, True):
                with self.subTest(section_alignment=section_alignment, depex=with_depex):
                    pe = fixtures.make_pe(x64=False, section_alignment=section_alignment,
                                          file_alignment=32)
                    raw = image.make_ffs("peim", "QuorvelPei", NAME, pe,
                                         b"\x06\x08" if with_depex else None)
                    v = small_volume(0x10000, attributes=0x0007FEFF)  # 128-byte aligned
                    v.append(fv.make_file(OTHER, fv.FILE_FREEFORM, b"\0" * 52))
                    v = fv.Volume(v.bytes())
                    f = fv.parse_file_bytes(raw)
                    self.assertEqual(f.alignment, stated)
                    at = v.append(raw, image.image_alignment(f))
                    f = fv.Volume(v.bytes()).find(NAME)
                    self.assertEqual(f.offset, at)
                    pe_section = [s for s in f.sections() if s.type == fv.SEC_PE32][0]
                    self.assertEqual(pe_section.data, pe)
                    self.assertEqual((at + pe_section.offset + 4) % section_alignment, 0)
                    types = [s.type for s in f.sections()]
                    self.assertEqual(types[-1], fv.SEC_UI)
                    self.assertEqual(fv.SEC_PEI_DEPEX in types, with_depex)

    def test_images_the_firmware_would_not_run_are_refused(self):
        for kind, pe, words in [("peim", fixtures.make_pe(x64=True), "PE32+"),
                                ("driver", b"VZ" + b"\0" * 40, "not TE"),
                                ("driver", b"ELF" + b"\0" * 80, "neither a PE"),
                                ("module", fixtures.make_pe(), "expected driver or peim")]:
            with self.subTest(kind=kind, words=words):
                with self.assertRaises(ImageError) as caught:
                    image.make_ffs(kind, "Q", NAME, pe)
                self.assertIn(words, str(caught.exception))


class ModuleFiles(unittest.TestCase):
    TEXT = """
    # comment
    [Defines]
      BASE_NAME   = Sample   # trailing
      MODULE_TYPE = PEIM
      FILE_GUID   = 151A69F6-7A83-4A60-A09C-E6A95F39B8D3
    [Depex]
      PUSH gIpmiTransportProtocolGuid  # waits
      END
    """

    def test_defines_and_depex_are_read(self):
        self.assertEqual(modulefile.parse(self.TEXT),
                         {"name": "Sample", "module_type": "PEIM", "guid": NAME,
                          "depex": "PUSH gIpmiTransportProtocolGuid END"})

    def test_a_module_without_file_guid_is_refused(self):
        with self.assertRaises(ImageError) as caught:
            modulefile.parse(self.TEXT.replace(
                "  FILE_GUID   = 151A69F6-7A83-4A60-A09C-E6A95F39B8D3\n", ""), "x.module")
        self.assertIn("no FILE_GUID", str(caught.exception))

    def test_our_module_files_package(self):
        from platform_image import depex
        names = guids.project_names(fixtures.SOURCE_DIR)
        for path, module_type in [("Product/Driver/Quorvel/Quorvel.module", "DXE_DRIVER"),
                                  ("FirmwareChain/KcsTransport/KcsTransport.module", "DXE_DRIVER")]:
            with self.subTest(path):
                m = modulefile.read(f"{fixtures.SOURCE_DIR}/{path}")
                self.assertEqual(m["module_type"], module_type)
                guids.to_bytes(m["guid"])
                self.assertIsNotNone(m["depex"])
                depex.encode(m["depex"], names)


if __name__ == "__main__":
    unittest.main()
