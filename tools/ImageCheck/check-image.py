#!/usr/bin/env python3
"""Checks that an image is what firmware will load: a PE32+ image for AMD64 with the wanted
subsystem, its entry at the named symbol, base relocations present, and no import table
(nothing may be resolved at load time: the image carries everything it needs).

usage: check-image.py IMAGE MAP SUBSYSTEM ENTRY [--max-bytes N]
"""
import argparse
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "FirmwareChain", "PlatformImage"))
from platform_image import ImageError, pe  # noqa: E402  (the one reader of image headers)


def fail(message):
    print(f"check-image: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("image")
    parser.add_argument("map")
    parser.add_argument("subsystem", type=int)
    parser.add_argument("entry")
    parser.add_argument("--max-bytes", type=int, default=0)
    args = parser.parse_args()

    try:
        img = pe.read_file(args.image)
    except ImageError as error:
        fail(str(error))
    if img.te:
        fail("a TE image, not PE32+")
    data = img.data
    machine, subsystem = img.machine, img.subsystem
    entry_rva, image_base, sections = img.entry_rva, img.image_base, len(img.sections)
    rva_count, dirs = len(img.directories), img.directories

    checks = [
        (machine == 0x8664, f"machine 0x{machine:04X}, want AMD64 (0x8664)"),
        (img.pe32_plus, "optional header magic 0x10B (PE32), want PE32+ (0x20B)"),
        (subsystem == args.subsystem, f"subsystem {subsystem}, want {args.subsystem}"),
        (rva_count > 5 and dirs[1] == (0, 0), f"import table present: {dirs[1] if rva_count > 1 else None}"),
        (rva_count > 5 and dirs[5][1] != 0, "no base relocation table: firmware cannot relocate the image"),
    ]
    for ok, message in checks:
        if not ok:
            fail(message)

    # The entry point must be the named symbol: find its RVA in the linker map.
    entry_found = False
    for line in open(args.map, encoding="utf-8", errors="replace"):
        fields = line.split()
        if len(fields) >= 3 and fields[1] == args.entry and re.fullmatch(r"[0-9a-fA-F]{16}", fields[2]):
            entry_found = int(fields[2], 16) - image_base == entry_rva
            break
    if not entry_found:
        fail(f"entry point RVA 0x{entry_rva:X} is not {args.entry} in {args.map}")

    if args.max_bytes and len(data) > args.max_bytes:
        fail(f"{len(data)} bytes, over the budget of {args.max_bytes}")

    print(f"check-image: {args.image}: PE32+ AMD64, subsystem {subsystem}, entry {args.entry}, "
          f"no imports, {sections} sections, {len(data)} bytes")


if __name__ == "__main__":
    main()
