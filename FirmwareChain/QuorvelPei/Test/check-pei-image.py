#!/usr/bin/env python3
"""Checks that the PEI module image is what a 32-bit PEI core runs: a PE32 image for I386
(a PE32+ one is skipped by that core without a word), an EFI driver subsystem, its entry at
the named symbol, base relocations present (the core relocates it), no import table, no
writable section (a PEIM may run before permanent memory, from memory it must not write), and
equal section and file alignment (so that it can also run in place).

usage: check-pei-image.py IMAGE MAP ENTRY
"""
import re
import struct
import sys

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
EFI_SUBSYSTEMS = (10, 11, 12)
IMAGE_SCN_MEM_WRITE = 0x80000000


def fail(message):
    print(f"check-pei-image: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 4:
        fail("usage: check-pei-image.py IMAGE MAP ENTRY")
    image, map_file, entry = sys.argv[1:]
    try:
        data = open(image, "rb").read()
    except OSError as error:
        fail(f"{image}: {error.strerror} (build it with: cmake --build --preset firmware)")
    if data[:2] != b"MZ":
        fail("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("no PE signature")
    machine, section_count, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    if machine != IMAGE_FILE_MACHINE_I386:
        fail(f"machine 0x{machine:04X}, want I386 (0x14C)")
    if magic != PE32_MAGIC:
        fail(f"optional header magic 0x{magic:X}, want PE32 (0x10B)")
    entry_rva = struct.unpack_from("<I", data, opt + 16)[0]
    image_base = struct.unpack_from("<I", data, opt + 28)[0]
    section_alignment, file_alignment = struct.unpack_from("<II", data, opt + 32)
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    rva_count = struct.unpack_from("<I", data, opt + 92)[0]
    dirs = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(rva_count)]

    checks = [
        (subsystem in EFI_SUBSYSTEMS, f"subsystem {subsystem}, want one of {EFI_SUBSYSTEMS}"),
        (rva_count > 5, f"{rva_count} data directories, want at least 6"),
        (rva_count > 1 and dirs[1] == (0, 0), "import table present: nothing can be resolved in PEI"),
        (rva_count > 5 and dirs[5][1] != 0, "no base relocation table: the PEI core cannot relocate it"),
        (section_alignment == file_alignment,
         f"section alignment {section_alignment} differs from file alignment {file_alignment}"),
    ]
    for ok, message in checks:
        if not ok:
            fail(message)

    sections = opt + opt_size
    for index in range(section_count):
        header = sections + 40 * index
        name = data[header:header + 8].rstrip(b"\0").decode("ascii", "replace")
        characteristics = struct.unpack_from("<I", data, header + 36)[0]
        if characteristics & IMAGE_SCN_MEM_WRITE:
            fail(f"section {name} is writable: the module must keep no data of its own")

    # i686 decorates C names with a leading underscore.
    wanted = {entry, "_" + entry}
    for line in open(map_file, encoding="utf-8", errors="replace"):
        fields = line.split()
        if len(fields) >= 3 and fields[1] in wanted and re.fullmatch(r"[0-9a-fA-F]{8,16}", fields[2]):
            if int(fields[2], 16) - image_base != entry_rva:
                fail(f"entry point RVA 0x{entry_rva:X} is not {fields[1]} "
                     f"(0x{int(fields[2], 16) - image_base:X})")
            break
    else:
        fail(f"{entry} not found in {map_file}")
    print(f"check-pei-image: {image}: PE32 I386, subsystem {subsystem}, {len(data)} bytes, ok")


if __name__ == "__main__":
    main()
