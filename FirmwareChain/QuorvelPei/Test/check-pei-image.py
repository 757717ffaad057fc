#!/usr/bin/env python3
"""Checks that the PEI module image is what a 32-bit PEI core runs: a PE32 image for I386
(a PE32+ one is skipped by that core without a word), an EFI driver subsystem, its entry at
the named symbol, base relocations present (the core relocates it), no import table, no
writable section (a PEIM may run before permanent memory, from memory it must not write), and
equal section and file alignment (so that it can also run in place).

usage: check-pei-image.py IMAGE MAP ENTRY
"""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "PlatformImage"))
from platform_image import ImageError, pe  # noqa: E402  (the one reader of image headers)

IMAGE_FILE_MACHINE_I386 = 0x14C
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
        img = pe.read_file(image)
    except ImageError as error:
        fail(f"{error} (build it with: cmake --build --preset firmware)")
    if img.te:
        fail("a TE image, not PE32")
    data = img.data
    if img.machine != IMAGE_FILE_MACHINE_I386:
        fail(f"machine 0x{img.machine:04X}, want I386 (0x14C)")
    if img.pe32_plus:
        fail("optional header magic 0x20B (PE32+), want PE32 (0x10B)")
    entry_rva, image_base, subsystem = img.entry_rva, img.image_base, img.subsystem
    section_alignment, file_alignment = img.section_alignment, img.file_alignment
    rva_count, dirs = len(img.directories), img.directories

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

    for section in img.sections:
        if section.characteristics & IMAGE_SCN_MEM_WRITE:
            fail(f"section {section.name} is writable: the module must keep no data of its own")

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
