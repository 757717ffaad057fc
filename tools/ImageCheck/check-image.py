#!/usr/bin/env python3
"""Checks that an image is what firmware will load: a PE32+ image for AMD64 with the wanted
subsystem, its entry at the named symbol, base relocations present, and no import table
(nothing may be resolved at load time: the image carries everything it needs).

usage: check-image.py IMAGE MAP SUBSYSTEM ENTRY [--max-bytes N]
"""
import argparse
import re
import struct
import sys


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

    data = open(args.image, "rb").read()
    if data[:2] != b"MZ":
        fail("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("no PE signature")
    machine, sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    entry_rva = struct.unpack_from("<I", data, opt + 16)[0]
    image_base = struct.unpack_from("<Q", data, opt + 24)[0]
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    rva_count = struct.unpack_from("<I", data, opt + 108)[0]
    dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(rva_count)]

    checks = [
        (machine == 0x8664, f"machine 0x{machine:04X}, want AMD64 (0x8664)"),
        (magic == 0x20B, f"optional header magic 0x{magic:X}, want PE32+ (0x20B)"),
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
