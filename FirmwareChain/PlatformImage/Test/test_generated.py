"""Generated inputs for the reader, the PE reader, the module reader and build: a small
mutation loop of our own, guided by the refusals it has not met before (an input that draws a
new kind of refusal, or is accepted, joins the corpus and is mutated further).

Properties, for every generated input:
  - nothing but ImageError is raised (no struct.error, IndexError, RecursionError, MemoryError);
  - each input takes at most PER_INPUT_SECONDS, with the whole process held to MEMORY_LIMIT;
  - for every FFS file `build` accepts, our reader finds no fault in the image it returns, and
    the file is in it.

  test_generated.py [SECONDS] [SEED]   (default: 20 s, a seed printed for the replay)
Bounded the way tools/fuzz --ci bounds its runs: by time, with a memory limit per run, and a
finding stops the run and prints the replay (the seed and the input in hex)."""
import lzma
import os
import random
import re
import resource
import sys
import time
import unittest

import fixtures
from platform_image import ImageError, fv, guids, image, modulefile, pe, reader, settings

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
SEED = int(sys.argv[2]) if len(sys.argv) > 2 else random.SystemRandom().randrange(1 << 32)
PER_INPUT_SECONDS = 5.0
MEMORY_LIMIT = 2 << 30
DRIVER = "151A69F6-7A83-4A60-A09C-E6A95F39B8D3"
PEIM = "0B3F0E55-6C1F-4A3C-9C3B-3E1D3B6A9F21"
INTERESTING = [0, 1, 2, 3, 4, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0xFFFFFF, 0x1000000, 0x7FFFFFFF,
               0xFFFFFFFF]


def mutate(rng, data, corpus):
    data = bytearray(data)
    for _ in range(rng.choice((1, 1, 2, 4, 8))):
        n = len(data)
        what = rng.randrange(8)
        if what == 0 and n:
            data[rng.randrange(n)] ^= 1 << rng.randrange(8)
        elif what == 1 and n:
            data[rng.randrange(n)] = rng.choice((0, 0xFF, 0x7F, 0x80, rng.randrange(256)))
        elif what == 2 and n >= 4:
            width = rng.choice((2, 3, 4, 8)) if n >= 8 else 2
            at = rng.randrange(n - width + 1)
            value = rng.choice(INTERESTING + [n, n - at, n + 1, rng.randrange(1 << (8 * width))])
            data[at:at + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
        elif what == 3 and n:
            del data[rng.randrange(n):]
        elif what == 4:
            data[rng.randrange(n + 1):0] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
        elif what == 5 and n:
            at = rng.randrange(n)
            del data[at:at + rng.randrange(1, 17)]
        elif what == 6 and n:
            at = rng.randrange(n)
            piece = data[at:at + rng.randrange(1, 64)]
            to = rng.randrange(n + 1)
            data[to:to] = piece
        elif what == 7 and corpus:
            other = rng.choice(corpus)
            at = rng.randrange(len(other) + 1)
            data[rng.randrange(n + 1):] = other[at:]
    return bytes(data)


def reseal(x):
    """The checksums made right again, so that a mutation reaches past them: the header of an
    FFS file, or of a volume, at the start of x."""
    x = bytearray(x)
    if len(x) >= 72 and x[40:44] == fv.FV_SIGNATURE:
        length = int.from_bytes(x[48:50], "little")
        if 56 <= length <= len(x) and length % 2 == 0:
            x[50:52] = b"\0\0"
            x[50:52] = ((-fv.sum16(x[:length])) & 0xFFFF).to_bytes(2, "little")
    elif len(x) >= 24:
        x[16] = x[17] = 0
        state = x[23]
        x[23] = 0
        x[16] = fv.checksum8(x[:24])
        x[17], x[23] = fv.FIXED_FILE_CHECKSUM, state
    return bytes(x)


def kind_of(error):
    """A refusal's kind: its words without the numbers and GUIDs."""
    return re.sub(r"0x[0-9a-f]+|[0-9A-F]{8}-[0-9A-F-]{27}|\d+|'[^']*'", "#", str(error))[:60]


def small_stock():
    """An image of the stock layout, small enough to build in a moment: main volume, its
    volume-image file with the LZMA section, the PEI and DXE volumes inside."""
    pei = fv.make_volume(guids.PEI_VOLUME, 0x8000, attributes=0x0007FEFF).bytes()
    dxe = fv.make_volume(guids.DXE_VOLUME, 0x8000).bytes()
    inner = fv.join_sections([fv.make_section(fv.SEC_FV_IMAGE, pei),
                              fv.make_section(fv.SEC_FV_IMAGE, dxe)])
    section = fv.make_guided_section(guids.LZMA_SECTION, fv.GUIDED_PROCESSING_REQUIRED,
                                     image.compress(inner))
    f = fv.make_file(guids.MAIN_FV_IMAGE_FILE, fv.FILE_FV_IMAGE, section)
    return fv.make_volume(guids.MAIN_VOLUME, 0x10000, files=[f]).bytes()


MODULE = b"""[Defines]
  BASE_NAME   = Sample
  MODULE_TYPE = DXE_DRIVER
  FILE_GUID   = 151A69F6-7A83-4A60-A09C-E6A95F39B8D3
  ENTRY_POINT = SampleEntry
[Sources]
  Sample.cpp
[Protocols]
  gIpmiTransportProtocolGuid
[Depex]
  PUSH gIpmiTransportProtocolGuid AND TRUE
"""


class Generated(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
        # The loop builds many images: a small dictionary compresses them in a moment, and
        # build reads back whatever it writes the same way.
        cls.saved = image.LZMA_FILTERS
        image.LZMA_FILTERS = [dict(cls.saved[0], preset=0, dict_size=1 << 16)]
        cls.stock = small_stock()
        pe32 = fixtures.make_pe(x64=False, section_alignment=0x20, file_alignment=0x20,
                                code_size=0x40)
        pe64 = fixtures.make_pe(x64=True, code_size=0x40)
        cls.driver = image.make_ffs("driver", "Q", DRIVER, pe64, b"\x02" + bytes(16) + b"\x08",
                                    settings=settings.board_file.embedded_record(
                                        settings.board_file.load("reference")))
        cls.peim = image.make_ffs("peim", "P", PEIM, pe32, b"\x06\x08")
        cls.pes = [pe32, pe64, b"VZ" + bytes(38) + b"\xc3"]
        print(f"\ngenerated inputs: seed {SEED}, {SECONDS:g} s per target "
              f"(replay: {os.path.basename(__file__)} {SECONDS:g} {SEED})", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        image.LZMA_FILTERS = cls.saved

    def loop(self, name, seeds, run, seconds):
        """Mutates seeds for seconds; run(x) returns normally or raises ImageError."""
        rng = random.Random(f"{SEED}:{name}")
        corpus = list(seeds)
        kinds = set()
        count = accepted = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            x = mutate(rng, rng.choice(corpus), corpus)
            if rng.randrange(2):
                x = reseal(x)
            t = time.monotonic()
            try:
                run(x)
                accepted += 1
                fresh = rng.randrange(16) == 0  # keep some of the accepted ones
                kind = None
            except ImageError as e:
                kind = kind_of(e)
                fresh = kind not in kinds
                kinds.add(kind)
            except Exception as e:  # the finding this loop is for: replay it below
                self.fail(f"{name}: {type(e).__name__}: {e}\nseed {SEED}, input {x.hex()}")
            took = time.monotonic() - t
            self.assertLess(took, PER_INPUT_SECONDS, f"{name}: {took:.1f} s for input {x.hex()}")
            if fresh and len(corpus) < 512:
                corpus.append(x)
            count += 1
        print(f"{name}: {count} inputs, {accepted} accepted, {len(kinds)} kinds of refusal",
              file=sys.stderr)

    def test_reader_of_images_and_files(self):
        volume = fv.make_volume("11111111-2222-3333-4444-555555555555", 0x2000, 0x0007FEFF,
                                files=[self.driver, self.peim]).bytes()
        lz = fv.make_file(DRIVER, fv.FILE_FV_IMAGE, fv.make_guided_section(
            guids.LZMA_SECTION, 1, image.compress(volume)))

        def run(x):
            lines, _ = image.list_image(x)
            assert all(0x20 <= ord(c) <= 0x7E for line in lines for c in line), lines

        self.loop("reader", [self.stock, volume, self.driver, self.peim, lz], run, SECONDS * 0.35)

    def test_pe_reader_and_packaging(self):
        def run(x):
            img = pe.Image(x)
            raw = image.make_ffs("peim" if not img.pe32_plus else "driver", "Q", DRIVER, x)
            reader.check(raw, "packed")

        self.loop("pe", self.pes, run, SECONDS * 0.15)

    def test_module_reader(self):
        def run(x):
            modulefile.parse(x.decode("utf-8", "surrogateescape"), "m.module")

        self.loop("module", [MODULE], run, SECONDS * 0.15)

    def test_what_build_accepts_lists_without_a_fault(self):
        def run(x):
            out = image.build(self.stock, dxe=[x])
            reading = reader.read(out)
            self.assertEqual(reading.faults, [], f"input {x.hex()}")
            f = fv.parse_file_bytes(x)
            self.assertIn(f.name, [item.name for _, kind, item, _ in reading.rows
                                   if kind == "file"])

        def run_pei(x):
            out = image.build(self.stock, pei=[x])
            self.assertEqual(reader.read(out).faults, [], f"input {x.hex()}")

        self.loop("build dxe", [self.driver], run, SECONDS * 0.2)
        self.loop("build pei", [self.peim], run_pei, SECONDS * 0.15)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
