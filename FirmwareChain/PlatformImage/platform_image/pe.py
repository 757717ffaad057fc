"""The one reader of PE32/PE32+ and TE image headers, for the packaging and for every tool that
checks, measures or boots an image.

Every field is read only after the bytes that hold it are known to be there, and the section
alignment, which decides how much padding the packaging puts in front of the image, is a power
of two no larger than MAX_SECTION_ALIGNMENT."""
import os
import stat
import struct
from collections import namedtuple

from . import ImageError

MACHINES = {0x014C: "IA32", 0x8664: "X64", 0xAA64: "AARCH64", 0x01C2: "ARM"}
# The largest section alignment taken: the largest page a UEFI image asks for (64 KiB, the
# AArch64 runtime granule). A PEIM is padded to it inside its file and placed on it in the
# volume, so it bounds both; ours use 4 KiB.
MAX_SECTION_ALIGNMENT = 64 << 10
# Larger than any image of ours by far: a file claiming more is not read.
MAX_IMAGE_BYTES = 1 << 20
# Bytes of the optional header read (magic .. Subsystem).
_OPTIONAL_NEEDED = 70
# Data directories: the import table and the base relocation table.
IMPORT_DIRECTORY = 1
BASE_RELOCATION_DIRECTORY = 5

Section = namedtuple("Section", "name virtual_size rva raw_size raw_offset characteristics")


def read_file(path, max_bytes=MAX_IMAGE_BYTES):
    """The image in the regular file at path, read only when it holds at most max_bytes."""
    try:
        with open(path, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise ImageError(f"{path}: not a regular file")
            data = f.read(max_bytes + 1)
    except OSError as error:
        raise ImageError(f"{path}: {error.strerror}") from None
    if len(data) > max_bytes:
        raise ImageError(f"{path}: more than {max_bytes} bytes: expected an image of ours")
    return Image(data, path)


class Image:
    def __init__(self, data, path="image"):
        self.data = bytes(data)
        self.path = path
        if self.data[:2] == b"VZ":
            self._te(path)
        elif self.data[:2] == b"MZ":
            self._pe(path)
        else:
            raise ImageError(f"{path}: neither a PE image (MZ) nor a TE image (VZ)")

    def _te(self, path):
        if len(self.data) < 40:
            raise ImageError(f"{path}: TE header cut short: {len(self.data)} bytes, expected 40")
        self.te = True
        self.machine, _, self.subsystem = struct.unpack_from("<HBB", self.data, 2)
        self.pe32_plus = self.machine == 0x8664
        self.stripped_size = struct.unpack_from("<H", self.data, 6)[0]
        # A TE header keeps no section alignment; the PEI core needs its data on 32 bytes.
        self.section_alignment = 32
        self.directories = []
        self.sections = []

    def _pe(self, path):
        size = len(self.data)
        if size < 0x40:
            raise ImageError(f"{path}: DOS header cut short: {size} bytes, expected 0x40")
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        # Signature, COFF header (20 bytes), then the optional header.
        if pe + 24 > size or self.data[pe:pe + 4] != b"PE\0\0":
            raise ImageError(f"{path}: no PE signature and COFF header at {pe:#x} "
                             f"(the image has {size:#x} bytes): expected 'PE\\0\\0' there")
        self.te = False
        self.stripped_size = 0
        self.machine, section_count, optional_size = struct.unpack_from("<HH12xH", self.data,
                                                                        pe + 4)
        opt = pe + 24
        if optional_size < _OPTIONAL_NEEDED or opt + optional_size > size:
            raise ImageError(f"{path}: optional header of {optional_size:#x} bytes at {opt:#x} "
                             f"(the image has {size:#x} bytes): expected at least "
                             f"{_OPTIONAL_NEEDED:#x} bytes inside the image")
        magic = struct.unpack_from("<H", self.data, opt)[0]
        if magic not in (0x10B, 0x20B):
            raise ImageError(f"{path}: optional header magic {magic:#x} is neither PE32 nor PE32+")
        self.pe32_plus = magic == 0x20B
        self.entry_rva = struct.unpack_from("<I", self.data, opt + 16)[0]
        self.image_base = struct.unpack_from("<Q" if self.pe32_plus else "<I", self.data,
                                             opt + (24 if self.pe32_plus else 28))[0]
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", self.data,
                                                                         opt + 32)
        self.size_of_image, self.size_of_headers = struct.unpack_from("<II", self.data, opt + 56)
        self.subsystem = struct.unpack_from("<H", self.data, opt + 68)[0]
        a = self.section_alignment
        if a == 0 or a & (a - 1) or a > MAX_SECTION_ALIGNMENT:
            raise ImageError(f"{path}: SectionAlignment {a:#x}: expected a power of two up to "
                             f"{MAX_SECTION_ALIGNMENT:#x}")
        # The data directories, as many as the header says and the optional header holds.
        count_at = opt + (108 if self.pe32_plus else 92)
        self.directories = []
        if count_at + 4 <= opt + optional_size:
            count = struct.unpack_from("<I", self.data, count_at)[0]
            if count_at + 4 + 8 * count > opt + optional_size:
                raise ImageError(f"{path}: {count} data directories do not fit the optional "
                                 f"header of {optional_size:#x} bytes")
            self.directories = [struct.unpack_from("<II", self.data, count_at + 4 + 8 * i)
                                for i in range(count)]
        table = opt + optional_size
        if table + 40 * section_count > size:
            raise ImageError(f"{path}: {section_count} section headers at {table:#x} run past "
                             f"the end of the image ({size:#x} bytes)")
        self.sections = []
        for i in range(section_count):
            name, vsize, rva, raw, raw_at, flags = struct.unpack_from("<8sIIII12xI", self.data,
                                                                      table + 40 * i)
            self.sections.append(Section(name.rstrip(b"\0").decode("ascii", "replace"), vsize,
                                         rva, raw, raw_at, flags))
        self.headers_used = table + 40 * section_count

    def directory(self, index):
        """(RVA, size) of data directory index, (0, 0) when the header has none."""
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def base_relocations(self):
        """The RVAs the base relocation table patches (padding entries left out)."""
        rva, length = self.directory(BASE_RELOCATION_DIRECTORY)
        for s in self.sections:
            if s.rva <= rva < s.rva + max(s.virtual_size, s.raw_size):
                at = s.raw_offset + rva - s.rva
                break
        else:
            return []
        end = at + length
        if end > len(self.data):
            raise ImageError(f"{self.path}: base relocation table runs past the end of the image")
        patched = []
        while at + 8 <= end:
            page, block = struct.unpack_from("<II", self.data, at)
            if block < 8 or at + block > end:
                break
            for k in range((block - 8) // 2):
                entry = struct.unpack_from("<H", self.data, at + 8 + 2 * k)[0]
                if entry >> 12:  # type 0 is padding
                    patched.append(page + (entry & 0xFFF))
            at += block
        return patched

    @property
    def machine_name(self):
        return MACHINES.get(self.machine, f"{self.machine:#06x}")
