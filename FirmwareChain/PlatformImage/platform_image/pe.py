"""The few facts the packaging needs from a PE32/PE32+ or TE image.

Every field is read only after the bytes that hold it are known to be there, and the section
alignment, which decides how much padding the packaging puts in front of the image, is a power
of two no larger than MAX_SECTION_ALIGNMENT."""
import struct

from . import ImageError

MACHINES = {0x014C: "IA32", 0x8664: "X64", 0xAA64: "AARCH64", 0x01C2: "ARM"}
# The largest section alignment taken: the largest page a UEFI image asks for (64 KiB, the
# AArch64 runtime granule). A PEIM is padded to it inside its file and placed on it in the
# volume, so it bounds both; ours use 4 KiB.
MAX_SECTION_ALIGNMENT = 64 << 10
# Bytes of the optional header read (magic .. Subsystem).
_OPTIONAL_NEEDED = 70


class Image:
    def __init__(self, data, path="image"):
        self.data = bytes(data)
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
        self.machine, optional_size = struct.unpack_from("<H14xH", self.data, pe + 4)
        opt = pe + 24
        if optional_size < _OPTIONAL_NEEDED or opt + optional_size > size:
            raise ImageError(f"{path}: optional header of {optional_size:#x} bytes at {opt:#x} "
                             f"(the image has {size:#x} bytes): expected at least "
                             f"{_OPTIONAL_NEEDED:#x} bytes inside the image")
        magic = struct.unpack_from("<H", self.data, opt)[0]
        if magic not in (0x10B, 0x20B):
            raise ImageError(f"{path}: optional header magic {magic:#x} is neither PE32 nor PE32+")
        self.pe32_plus = magic == 0x20B
        self.section_alignment = struct.unpack_from("<I", self.data, opt + 32)[0]
        self.subsystem = struct.unpack_from("<H", self.data, opt + 68)[0]
        a = self.section_alignment
        if a == 0 or a & (a - 1) or a > MAX_SECTION_ALIGNMENT:
            raise ImageError(f"{path}: SectionAlignment {a:#x}: expected a power of two up to "
                             f"{MAX_SECTION_ALIGNMENT:#x}")

    @property
    def machine_name(self):
        return MACHINES.get(self.machine, f"{self.machine:#06x}")
