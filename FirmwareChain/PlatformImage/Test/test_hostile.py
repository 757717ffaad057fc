"""Hostile inputs and outputs, one row each: every one gets its clean answer from the command
line (exit 2 and one line naming the field, the value escaped and cut, and the expected form;
exit 1 and one line for an output that cannot be written), no traceback, bounded memory and
time, no temporary file left and an old output untouched. The rows that need the stock image
(build) are skipped one by one where it is missing."""
import lzma
import os
import resource
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

import fixtures
from platform_image import fv, guids, image

DRIVER = "151A69F6-7A83-4A60-A09C-E6A95F39B8D3"
VOLUME = "11111111-2222-3333-4444-555555555555"
# Every run gets at most this much address space and time: a claimed size taken at its word,
# or a nesting walked without end, runs into them instead of the machine's memory.
MEMORY_LIMIT = 1536 << 20
TIME_LIMIT = 60
HAVE_STOCK = os.path.exists(fixtures.STOCK)
OLD = b"the old output\n"


def bounded(file_size=None):
    def limits():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    return limits


def run_tool(args, cwd, file_size=None, stdout=subprocess.PIPE):
    return subprocess.run([sys.executable, fixtures.TOOL, *args], stdout=stdout,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=TIME_LIMIT,
                          preexec_fn=bounded(file_size))


# ---------------------------------------------------------------------------------------------
# Hostile bytes, each made by hand where the tool would not make it

def pe_with(**fields):
    """The fixture PE32 with header bytes changed: {offset: bytes}, or cut=N."""
    raw = bytearray(fixtures.make_pe(x64=False, section_alignment=0x1000, file_alignment=0x200))
    cut = fields.pop("cut", None)
    for at, value in fields.get("poke", {}).items():
        raw[at:at + len(value)] = value
    return bytes(raw[:cut] if cut is not None else raw)


PE_OPT = 0x40 + 24  # the optional header of the fixture


def driver(sections):
    return fv.make_file(DRIVER, fv.FILE_DRIVER, fv.join_sections(sections))


def good_sections():
    return [fv.make_section(fv.SEC_PE32, fixtures.make_pe()), fv.ui_section("Q")]


def lzma_file(stream):
    section = fv.make_guided_section(guids.LZMA_SECTION, fv.GUIDED_PROCESSING_REQUIRED, stream)
    return fv.make_file(DRIVER, fv.FILE_FV_IMAGE, section)


def stream_of(data, claimed=None):
    out = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE,
                                  filters=[{"id": lzma.FILTER_LZMA1, "preset": 0}]))
    struct.pack_into("<Q", out, 5, len(data) if claimed is None else claimed)
    return bytes(out)


def in_volume(*files, length=0x40000):
    return fv.make_volume(VOLUME, length, files=files).bytes()


def nested_volumes(depth):
    """depth volumes, each the volume-image section of a file of the one around it."""
    inner = fv.make_volume(VOLUME, 0x100, block_size=8).bytes()
    for _ in range(depth - 1):
        f = fv.make_file(DRIVER, fv.FILE_FV_IMAGE, fv.make_section(fv.SEC_FV_IMAGE, inner))
        length = fv.align_up(72 + 48 + len(f) + 8, 8)
        inner = fv.make_volume(VOLUME, length, block_size=8, files=[f]).bytes()
    return inner


def volume_with_ext_offset(offset):
    raw = bytearray(in_volume())
    struct.pack_into("<H", raw, 52, offset)
    struct.pack_into("<H", raw, 50, 0)
    struct.pack_into("<H", raw, 50, (-fv.sum16(raw[:72])) & 0xFFFF)
    return bytes(raw)


def end_header_volume():
    v = fv.make_volume(VOLUME, 0x1000)
    raw = bytearray(v.bytes())
    raw[v.free_offset:0x1000 - 24] = fv.pad_file(0x1000 - 24 - v.free_offset)
    head = bytearray(fv.make_file(DRIVER, fv.FILE_DRIVER, b"")[:24])
    head[19] = fv.ATTRIB_LARGE_FILE
    raw[-24:] = head
    return bytes(raw)


def file_of_type(type_, data):
    return fv.make_file(DRIVER, type_, data)


def depex_file(payload):
    return driver([fv.make_section(fv.SEC_DXE_DEPEX, payload)] + good_sections())


class Case:
    def __init__(self, label, args, status, words, files=None, needs_stock=False,
                 old_output=None, file_size=None, stdout_to=None):
        self.label, self.args, self.status, self.words = label, args, status, words
        self.files = files or {}
        self.needs_stock, self.old_output = needs_stock, old_output
        self.file_size, self.stdout_to = file_size, stdout_to


PE = fixtures.make_pe()
FFS_ARGS = ["ffs", "--type", "driver", "--name", "Q", "--guid", DRIVER, "--pe", "q.efi"]
STOCK_WITH_NESTING = "stock-nested.fd"

CASES = [
    # Outputs: only a regular file or a new path, never an input, one line for each refusal.
    Case("output is a device node", FFS_ARGS + ["-o", "/dev/null"], 2,
         r"-o /dev/null is a device node: expected a regular file or a new path"),
    Case("output is a full device", FFS_ARGS + ["-o", "/dev/full"], 2, r"/dev/full is a device node"),
    Case("output is a folder", FFS_ARGS + ["-o", "dir"], 2, r"-o dir is a folder: expected"),
    Case("output under a file", FFS_ARGS + ["-o", "q.efi/x.ffs"], 2,
         r"-o q\.efi/x\.ffs: .*/q\.efi is not a folder: expected the output in a folder"),
    Case("output in /proc", FFS_ARGS + ["-o", "/proc/platform-image-test.ffs"], 1,
         r"cannot write /proc/platform-image-test\.ffs: "),
    Case("output is a symbolic link", FFS_ARGS + ["-o", "link.ffs"], 2,
         r"-o link\.ffs is a symbolic link: expected a regular file or a new path",
         files={"link.ffs": ("symlink", "old.ffs")}),
    Case("output is the input", FFS_ARGS + ["-o", "q.efi"], 2,
         r"-o q\.efi is the input --pe q\.efi: expected another path"),
    Case("output is a hard link of the input", FFS_ARGS + ["-o", "hard.efi"], 2,
         r"-o hard\.efi is the input --pe q\.efi", files={"hard.efi": ("hardlink", "q.efi")}),
    Case("build output is one of its inputs",
         ["build", "--input", "any.fd", "--dxe", "old.ffs", "-o", "old.ffs"], 2,
         r"-o old\.ffs is the input --dxe old\.ffs"),
    Case("figures output is its input",
         ["figures", "--input", "old.ffs", "--ffs-dir", "ffs", "--json-out", "old.ffs"], 2,
         r"--json-out old\.ffs is the input --input old\.ffs"),
    Case("a full disk leaves the old file", FFS_ARGS + ["-o", "old.ffs"], 1,
         r"cannot write old\.ffs: File too large", old_output="old.ffs", file_size=1024),
    Case("standard output on a full device", ["list", "good.ffs"], 1,
         r"cannot write the standard output: No space left on device", stdout_to="/dev/full"),
    Case("an unknown option", ["ffs", "--kind", "x"], 2, r"unrecognized arguments|required"),
    Case("a type not offered", FFS_ARGS + ["--type", "app\x1b", "-o", "x.ffs"], 2,
         r"invalid choice: 'app\\x1b'"),
    # Fields of ffs.
    Case("GUID with a trailing newline", ["ffs", "--type", "driver", "--name", "Q", "--guid",
                                          DRIVER + "\n", "--pe", "q.efi", "-o", "x.ffs"], 2,
         r"file GUID '151A69F6-7A83-4A60-A09C-E6A95F39B8D3\\x0a': expected a GUID of 8-4-4-4-12"),
    Case("a very long GUID is cut", ["ffs", "--type", "driver", "--name", "Q", "--guid", "G" * 5000,
                                     "--pe", "q.efi", "-o", "x.ffs"], 2,
         r"file GUID 'G{40}\.\.\.': expected"),
    Case("name with a byte that is not UTF-8",
         ["ffs", "--type", "driver", "--name", os.fsdecode(b"Q\xff"), "--guid", DRIVER,
          "--pe", "q.efi", "-o", "x.ffs"], 2,
         r"UI name 'Q\\xff': expected 1 to 128 letters, digits"),
    Case("name with a terminal escape", ["ffs", "--type", "driver", "--name", "Q\x1b[2J",
                                         "--guid", DRIVER, "--pe", "q.efi", "-o", "x.ffs"], 2,
         r"UI name 'Q\\x1b\[2J'"),
    Case("depex token with a control byte", FFS_ARGS + ["--depex", "PUSH\x07", "-o", "x.ffs"], 2,
         r"unknown token 'PUSH\\x07': expected one of"),
    Case("PE signature at the end", FFS_ARGS[:-1] + ["sig-end.efi", "-o", "x.ffs"], 2,
         r"--pe sig-end\.efi: no PE signature and COFF header at 0x3c .*expected 'PE\\0\\0'",
         files={"sig-end.efi": pe_with(poke={0x3C: struct.pack("<I", 0x3C)}, cut=0x40)}),
    Case("optional header cut", FFS_ARGS[:-1] + ["cut.efi", "-o", "x.ffs"], 2,
         r"optional header of 0xe0 bytes at 0x58 \(the image has 0x80 bytes\)",
         files={"cut.efi": pe_with(cut=0x80)}),
    Case("data directories past the optional header", FFS_ARGS[:-1] + ["dirs.efi", "-o", "x.ffs"],
         2, r"--pe dirs\.efi: 100 data directories do not fit the optional header of 0xe0 bytes",
         files={"dirs.efi": pe_with(poke={PE_OPT + 92: struct.pack("<I", 100)})}),
    Case("section headers past the end", FFS_ARGS[:-1] + ["many.efi", "-o", "x.ffs"], 2,
         r"--pe many\.efi: 200 section headers at 0x138 run past the end of the image",
         files={"many.efi": pe_with(poke={0x46: struct.pack("<H", 200)})}),
    Case("PEIM section alignment of 2 GiB",
         ["ffs", "--type", "peim", "--name", "P", "--guid", DRIVER, "--pe", "huge.efi", "-o",
          "x.ffs"], 2, r"SectionAlignment 0x80000000: expected a power of two up to 0x10000",
         files={"huge.efi": pe_with(poke={PE_OPT + 32: struct.pack("<I", 1 << 31)}, cut=400)}),
    Case("section alignment not a power of two",
         ["ffs", "--type", "peim", "--name", "P", "--guid", DRIVER, "--pe", "odd.efi", "-o",
          "x.ffs"], 2, r"SectionAlignment 0x3000",
         files={"odd.efi": pe_with(poke={PE_OPT + 32: struct.pack("<I", 0x3000)})}),
    Case("an endless input", FFS_ARGS[:-1] + ["/dev/zero", "-o", "x.ffs"], 2,
         r"/dev/zero: more than 0x4000000 bytes"),
    # list: structure the walk refuses, and bounds.
    Case("file header at the end of a volume", ["list", "end.fv"], 2,
         r"file at 0xfe8: its large-file header runs past the end of the volume at 0x1000",
         files={"end.fv": end_header_volume()}),
    Case("extended header offset 0xFFFF", ["list", "ext.fv"], 2,
         r"extended header offset 0xffff: expected a 4-byte aligned offset into the data of a "
         r"pad file", files={"ext.fv": volume_with_ext_offset(0xFFFF)}),
    Case("1,500 nested volumes", ["list", "nested.fv"], 2,
         r"nested 9 deep: expected at most 8 volumes and LZMA sections",
         files={"nested.fv": nested_volumes(1500)}),
    Case("LZMA header claiming 1 GiB", ["list", "claim.fv"], 2,
         r"inside the LZMA section at 0x18 .*claims 0x40000000 bytes decompressed: expected at "
         r"most 0x1000000",
         files={"claim.fv": in_volume(lzma_file(stream_of(b"\0" * 1000, 1 << 30)))}),
    Case("LZMA header claiming 4 GiB", ["list", "claim4.fv"], 2, r"claims 0x100000000 bytes",
         files={"claim4.fv": in_volume(lzma_file(stream_of(b"\0" * 1000, 1 << 32)))}),
    Case("LZMA stream of no stated size past the bound", ["list", "bomb.fv"], 2,
         r"decompresses to more than 0x1000000 bytes",
         files={"bomb.fv": in_volume(lzma_file(stream_of(b"\0" * (20 << 20), (1 << 64) - 1)))}),
    Case("LZMA stream damaged", ["list", "damaged.fv"], 2,
         r"file 151A69F6-\S+ at 0x78 of volume \S+: inside the LZMA section at 0x18 .*does not "
         r"decompress .* in its bytes 0x0\.\.0x",
         files={"damaged.fv": in_volume(lzma_file(stream_of(bytes(range(256)) * 64)[:40]
                                                  + b"\x55" * 400))}),
    Case("LZMA stream cut short", ["list", "short.fv"], 2,
         r"inside the LZMA section at 0x18 .*ends after 0x[0-9a-f]+ decompressed bytes, before "
         r"its end at 0x4000",
         files={"short.fv": in_volume(lzma_file(stream_of(os.urandom(0x4000))[:0x2000]))}),
    Case("a bad section inside the LZMA data", ["list", "inner.fv"], 2,
         r"inside the LZMA section at 0x18 \(offsets in its decompressed data\): section at "
         r"0x0: size 0x40 does not fit",
         files={"inner.fv": in_volume(lzma_file(stream_of(b"\x40\0\0\x19" + b"\0" * 12)))}),
    # build: files it would write into an image that a reader refuses.
    Case("section of type 0x00", ["build", "--input", fixtures.STOCK, "--dxe", "t0.ffs", "-o",
                                  "out.fd"], 2,
         r"--dxe t0\.ffs: file \S+ at 0x0: section at 0x18: type 0x00: expected one of",
         files={"t0.ffs": driver([fv.make_section(0x00, b"abcd")] + good_sections())},
         needs_stock=True),
    Case("3 trailing bytes", ["build", "--input", fixtures.STOCK, "--dxe", "tail.ffs", "-o",
                              "out.fd"], 2,
         r"3 bytes at 0x[0-9a-f]+ after the last section: expected the file to end with a section",
         files={"tail.ffs": driver(good_sections() + [b"\0\0\0"])}, needs_stock=True),
    Case("a pad file with data", ["build", "--input", fixtures.STOCK, "--dxe", "pad.ffs", "-o",
                                  "out.fd"], 2,
         r"pad file with data at 0x18: expected erased bytes \(0xff\)",
         files={"pad.ffs": file_of_type(fv.FILE_PAD, b"data")}, needs_stock=True),
    Case("an unknown file type", ["build", "--input", fixtures.STOCK, "--dxe", "t33.ffs", "-o",
                                  "out.fd"], 2, r"file type 0x33: expected one of 0x01",
         files={"t33.ffs": file_of_type(0x33, fv.join_sections(good_sections()))},
         needs_stock=True),
    Case("a depex with an unknown opcode", ["build", "--input", fixtures.STOCK, "--dxe",
                                            "op.ffs", "-o", "out.fd"], 2,
         r"section at 0x18: depex: unknown opcode 0x0A at offset 0",
         files={"op.ffs": depex_file(b"\x0a\x08")}, needs_stock=True),
    Case("a cut PUSH", ["build", "--input", fixtures.STOCK, "--dxe", "push.ffs", "-o",
                        "out.fd"], 2, r"depex: PUSH at offset 0 cut short",
         files={"push.ffs": depex_file(b"\x02" + b"\x11" * 7)}, needs_stock=True),
    Case("apriori GUID with a trailing newline",
         ["build", "--input", fixtures.STOCK, "--apriori-dxe", DRIVER + "\n", "-o", "out.fd"], 2,
         r"--apriori-dxe '151A69F6-7A83-4A60-A09C-E6A95F39B8D3\\x0a': expected a GUID",
         needs_stock=True),
    Case("a stock image with 12 nested volumes in its DXE volume",
         ["build", "--input", STOCK_WITH_NESTING, "-o", "out.fd"], 2,
         r"the input image: file \S+ at 0x[0-9a-f]+ of volume 48DB5E17-\S+, in its LZMA "
         r"section at 0x18: in its volume image section at 0x[0-9a-f]+: file \S+ at 0x[0-9a-f]+ "
         r"of volume 7CB8BDC9-\S+, in its volume "
         r"image section at 0x18: .*volume image section at 0x18: nested 9 deep",
         needs_stock=True),
]


def stock_with_nested_volumes(depth):
    stock = image.Stock(fixtures_stock())
    stock.dxe.append(fv.make_file(DRIVER, fv.FILE_FV_IMAGE,
                                  fv.make_section(fv.SEC_FV_IMAGE, nested_volumes(depth))))
    return stock.wrap(stream_of(stock.inner_bytes()))


def fixtures_stock():
    with open(fixtures.STOCK, "rb") as f:
        return f.read()


class Hostile(unittest.TestCase):
    def prepare(self, d, case):
        with open(f"{d}/q.efi", "wb") as f:
            f.write(PE)
        os.mkdir(f"{d}/dir")
        os.mkdir(f"{d}/ffs")
        good = image.make_ffs("driver", "Quorvel", DRIVER, PE)
        for name in ("good.ffs", "ffs/Quorvel.ffs"):
            with open(f"{d}/{name}", "wb") as f:
                f.write(good)
        with open(f"{d}/old.ffs", "wb") as f:
            f.write(OLD)
        if STOCK_WITH_NESTING in case.args:
            with open(f"{d}/{STOCK_WITH_NESTING}", "wb") as f:
                f.write(stock_with_nested_volumes(12))
        for name, content in case.files.items():
            if isinstance(content, tuple):
                how, target = content
                (os.symlink if how == "symlink" else os.link)(target if how == "symlink"
                                                               else f"{d}/{target}", f"{d}/{name}")
            else:
                with open(f"{d}/{name}", "wb") as f:
                    f.write(content)
        return {name: os.lstat(f"{d}/{name}") for name in os.listdir(d)}

    def test_every_hostile_input_gets_its_clean_answer(self):
        for case in CASES:
            with self.subTest(case.label):
                if case.needs_stock and not HAVE_STOCK:
                    self.skipTest(f"the stock image {fixtures.STOCK} is missing")
                with tempfile.TemporaryDirectory() as d:
                    before = self.prepare(d, case)
                    devices = {p: os.stat(p).st_rdev for p in ("/dev/null", "/dev/full")}
                    if case.stdout_to:
                        with open(case.stdout_to, "wb") as sink:
                            r = run_tool(case.args, d, case.file_size, stdout=sink)
                    else:
                        r = run_tool(case.args, d, case.file_size)
                    err = r.stderr.decode("ascii", "replace")
                    self.assertEqual(r.returncode, case.status, err)
                    self.assertNotIn("Traceback", err)
                    self.assertRegex(err, r"\Aplatform-image: error: [\x20-\x7e]+\n\Z",
                                     "not one printable line")
                    self.assertRegex(err, case.words)
                    # Nothing new but what the case may leave (no output, no temporary file).
                    self.assertEqual(sorted(os.listdir(d)), sorted(before))
                    self.assertEqual(os.readlink(f"{d}/link.ffs") if "link.ffs" in before
                                     else None, "old.ffs" if "link.ffs" in before else None)
                    with open(f"{d}/old.ffs", "rb") as f:
                        self.assertEqual(f.read(), OLD)
                    self.assertFalse(os.path.exists("/proc/platform-image-test.ffs"))
                    for p, rdev in devices.items():
                        self.assertTrue(stat.S_ISCHR(os.stat(p).st_mode), p)
                        self.assertEqual(os.stat(p).st_rdev, rdev)


if __name__ == "__main__":
    unittest.main()
