#!/usr/bin/env python3
"""Every board's image against its budgets: the board list comes from BOARDS/*.toml, each
board's image from FIRMWARE/boards/NAME/Quorvel.efi (the firmware preset builds them all).

  loaded      SizeOfImage of the PE32+ image: what the DXE core allocates for the driver
  file        the bytes of Quorvel.efi, the image section of its FFS file
  compressed  with --stock: the bytes the board's Quorvel.ffs adds to the firmware's LZMA
              stream, against the unchanged volumes recompressed by the same compressor
              (platform-image figures)

usage: check-boards.py BOARDS FIRMWARE [--max-loaded N] [--stock OVMF_CODE.fd --max-added N]
                       [--json-out FILE]
Prints one line per board; exits 1 naming each board and figure over its budget, or a board
whose image (or FFS file) is missing; 2 for an input it cannot read; 77 when --stock names no
file (the compressed figure cannot be measured here).
"""
import argparse
import glob
import json
import os
import sys

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE_DIR, "FirmwareChain", "PlatformImage"))
from platform_image import ImageError, image, pe  # noqa: E402  (the one reader of images)

SKIP = 77
# Larger than any image of ours by far: a file claiming more is not read.
MAX_IMAGE_BYTES = 1 << 20


def loaded_size(path):
    """(file bytes, SizeOfImage) of a PE32+ image, or a reason it is not one."""
    try:
        img = pe.read_file(path, MAX_IMAGE_BYTES)
    except ImageError as error:
        return None, str(error)
    if img.te or not img.pe32_plus:
        return None, f"{path}: not a PE32+ image"
    return (len(img.data), img.size_of_image), None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("boards", help="the board files' folder (Boards/)")
    p.add_argument("firmware", help="the firmware build (build/firmware)")
    p.add_argument("--max-loaded", type=int, default=8192, help="0: not checked")
    p.add_argument("--stock", help="the stock firmware image, for the compressed figure")
    p.add_argument("--max-added", type=int, default=4096)
    p.add_argument("--json-out", metavar="FILE")
    args = p.parse_args()

    boards = sorted(os.path.splitext(os.path.basename(f))[0]
                    for f in glob.glob(os.path.join(args.boards, "*.toml")))
    if not boards:
        print(f"check-boards: no board files in {args.boards}", file=sys.stderr)
        return 2
    if args.stock and not os.path.isfile(args.stock):
        print(f"skipped: the stock firmware image ({args.stock}) is missing")
        return SKIP

    failures = []
    figures = {}
    for board in boards:
        folder = os.path.join(args.firmware, "boards", board)
        efi = os.path.join(folder, "Quorvel.efi")
        if not os.path.isfile(efi):
            failures.append(f"board {board}: {efi} is missing (Boards/{board}.toml has no image; "
                            f"build the firmware preset)")
            continue
        sizes, reason = loaded_size(efi)
        if reason:
            failures.append(f"board {board}: {reason}")
            continue
        figures[board] = {"file": sizes[0], "loaded": sizes[1]}
        for figure, value in (("loaded", sizes[1]), ("file", sizes[0])):
            if args.max_loaded and value > args.max_loaded:
                failures.append(f"board {board}: {figure} {value} bytes, over the budget of "
                                f"{args.max_loaded} by {value - args.max_loaded}")

    if args.stock:
        ffs = []
        for board in figures:
            path = os.path.join(args.firmware, "boards", board, "Quorvel.ffs")
            if not os.path.isfile(path):
                failures.append(f"board {board}: {path} is missing")
                continue
            with open(path, "rb") as f:
                ffs.append((board, f.read(MAX_IMAGE_BYTES + 1)))
        try:
            with open(args.stock, "rb") as f:
                stock = f.read()
            measured = image.figures(stock, [], boards=ffs)["boards"] if ffs else {}
        except ImageError as e:
            print(f"check-boards: {args.stock}: {e}", file=sys.stderr)
            return 2
        for board, figure in measured.items():
            figures[board]["ffs"] = figure["ffs"]
            figures[board]["added"] = figure["added"]
            if figure["added"] > args.max_added:
                failures.append(f"board {board}: compressed {figure['added']} bytes added, over "
                                f"the budget of {args.max_added} by "
                                f"{figure['added'] - args.max_added}")

    for board, f in figures.items():
        line = f"board {board}: Quorvel.efi {f['file']} bytes, loaded {f['loaded']}"
        if args.max_loaded:
            line += f" (budget {args.max_loaded})"
        if "added" in f:
            line += f", Quorvel.ffs {f['ffs']} bytes adds {f['added']} compressed " \
                    f"(budget {args.max_added})"
        print(line)
    if args.json_out:
        with open(args.json_out, "w", encoding="utf-8") as out:
            json.dump({"budgets": {"loaded": args.max_loaded, "added": args.max_added},
                       "boards": figures, "failures": failures}, out, indent=2)
            out.write("\n")
    for failure in failures:
        print(f"check-boards: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
