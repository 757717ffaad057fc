#!/usr/bin/env python3
"""check-boards.py on small folders made here: the boards come from the board files, each board
over a budget is named with the figure and by how much, and a board file without an image
fails as well."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-boards.py")


def pe32_plus(file_bytes, size_of_image):
    """Headers of a PE32+ image, padded to file_bytes, stating size_of_image."""
    data = bytearray(file_bytes)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x40)
    data[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<H", data, 0x44, 0x8664)
    struct.pack_into("<H", data, 0x54, 0xF0)  # SizeOfOptionalHeader, no section headers
    struct.pack_into("<H", data, 0x58, 0x20B)
    struct.pack_into("<II", data, 0x58 + 32, 32, 32)  # section and file alignment
    struct.pack_into("<I", data, 0x58 + 56, size_of_image)
    struct.pack_into("<I", data, 0x58 + 108, 16)  # data directories, all empty
    return bytes(data)


class BoardBudgets(unittest.TestCase):
    def run_check(self, images, extra=()):
        """images: {board: (file bytes, SizeOfImage) or None for a board without an image}."""
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(f"{d}/Boards")
            for board, sizes in images.items():
                open(f"{d}/Boards/{board}.toml", "w").close()
                if sizes is not None:
                    os.makedirs(f"{d}/firmware/boards/{board}")
                    with open(f"{d}/firmware/boards/{board}/Quorvel.efi", "wb") as f:
                        f.write(pe32_plus(*sizes))
            # A folder of a board whose file is gone is not a board any more.
            os.makedirs(f"{d}/firmware/boards/removed")
            return subprocess.run([sys.executable, CHECK, f"{d}/Boards", f"{d}/firmware",
                                   "--max-loaded", "8192", *extra],
                                  capture_output=True, text=True, timeout=60)

    def test_every_board_within_its_budget_passes(self):
        r = self.run_check({"a": (7936, 8032), "b": (8192, 8192)})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "board a: Quorvel.efi 7936 bytes, loaded 8032 (budget 8192)\n"
                                   "board b: Quorvel.efi 8192 bytes, loaded 8192 (budget 8192)\n")

    def test_each_board_over_a_budget_or_without_an_image_is_named(self):
        r = self.run_check({"fits": (7936, 8032), "loads-big": (8128, 8224),
                            "file-big": (8224, 8192), "no-image": None})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(sorted(r.stderr.splitlines()), [
            "check-boards: board file-big: file 8224 bytes, over the budget of 8192 by 32",
            "check-boards: board loads-big: loaded 8224 bytes, over the budget of 8192 by 32",
            f"check-boards: board no-image: {r.args[3]}/boards/no-image/Quorvel.efi is missing "
            f"(Boards/no-image.toml has no image; build the firmware preset)",
        ])
        self.assertNotIn("removed", r.stdout)

    def test_a_missing_stock_image_skips_the_compressed_figure(self):
        r = self.run_check({"a": (7936, 8032)}, ["--stock", "/nonexistent/OVMF_CODE.fd"])
        self.assertEqual(r.returncode, 77)


if __name__ == "__main__":
    unittest.main()
