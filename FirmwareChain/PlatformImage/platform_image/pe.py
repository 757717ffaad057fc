"""The few facts the packaging needs from a PE32/PE32+ or TE image."""
import struct

from . import ImageError

MACHINES = {0x014C: "IA32", 0x8664: "X64", 0xAA64: "AARCH64", 0x01C2: "ARM"}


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
            raise ImageError(f"{path}: TE header cut short")
        self.te = True
        self.machine, _, self.subsystem = struct.unpack_from("<HBB", self.data, 2)
        self.pe32_plus = self.machine == 0x8664
        self.stripped_size = struct.unpack_from("<H", self.data, 6)[0]
        # A TE header keeps no section alignment; the PEI core needs its data on 32 bytes.
        self.section_alignment = 32

    def _pe(self, path):
        if len(self.data) < 0x40:
            raise ImageError(f"{path}: DOS header cut short")
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ImageError(f"{path}: no PE signature at {pe:#x}")
        self.te = False
        self.stripped_size = 0
        self.machine = struct.unpack_from("<H", self.data, pe + 4)[0]
        opt = pe + 24
        magic = struct.unpack_from("<H", self.data, opt)[0]
        if magic not in (0x10B, 0x20B):
            raise ImageError(f"{path}: optional header magic {magic:#x} is neither PE32 nor PE32+")
        self.pe32_plus = magic == 0x20B
        self.section_alignment = struct.unpack_from("<I", self.data, opt + 32)[0]
        self.subsystem = struct.unpack_from("<H", self.data, opt + 68)[0]

    @property
    def machine_name(self):
        return MACHINES.get(self.machine, f"{self.machine:#06x}")
