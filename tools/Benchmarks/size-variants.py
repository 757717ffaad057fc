#!/usr/bin/env python3
"""What each compiler and linker choice is worth to the image, measured one at a time.

Takes the compile commands of a configured firmware build and the link line from its
build.ninja, rebuilds the image in a scratch directory once per variant (a flag added,
removed or replaced), and prints the file size and the section sizes of each. The real
build is not touched.

usage: size-variants.py FIRMWARE_BUILD_DIR SCRATCH_DIR [VARIANT ...]
       (no variant: all of them; names as listed by --list)
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "FirmwareChain", "PlatformImage"))
from platform_image import ImageError, pe  # noqa: E402  (the one reader of image headers)

# name: (description, compile edits, link edits). An edit is ("add", flag), ("drop", flag) or
# ("swap", old, new); a drop or swap of a flag that is not there fails the variant loudly.
VARIANTS = {
    "as-built": ("the image as cmake/Firmware.cmake builds it", [], []),
    "Os": ("-Os instead of -Oz", [("swap", "-Oz", "-Os")], []),
    "O2": ("-O2 instead of -Oz", [("swap", "-Oz", "-O2")], []),
    "no-opt-ref": ("without /opt:ref", [], [("swap", "/opt:ref", "/opt:noref")]),
    "no-opt-icf": ("without /opt:icf", [], [("swap", "/opt:icf", "/opt:noicf")]),
    "no-merge-rdata": ("without /merge:.rdata=.text", [], [("drop", "/merge:.rdata=.text")]),
    "align-default": ("default alignment (4096 in memory, 512 in the file)", [],
                      [("drop", "/align:32"), ("drop", "/filealign:32")]),
    "filealign-512": ("/filealign:512 (the PE default)", [],
                      [("swap", "/filealign:32", "/filealign:512"), ("swap", "/align:32", "/align:512")]),
    "align-16": ("/align:16 /filealign:16", [],
                 [("swap", "/align:32", "/align:16"), ("swap", "/filealign:32", "/filealign:16")]),
    "no-function-sections": ("without -ffunction-sections (whole objects kept)",
                             [("drop", "-ffunction-sections")], []),
    "data-sections": ("-fdata-sections", [("add", "-fdata-sections")], []),
    "tail-merge": ("/opt:lldtailmerge (shares string tails: \"Buffer Too Small\")", [],
                   [("add", "/opt:lldtailmerge")]),
    "no-jump-tables": ("-fno-jump-tables", [("add", "-fno-jump-tables")], []),
    "outliner": ("-mllvm -enable-machine-outliner", [("add", "-mllvm"),
                                                     ("add", "-enable-machine-outliner")], []),
    "merge-data": ("/merge:.data=.text (one writable code section: not for use)", [],
                   [("add", "/merge:.data=.text")]),
    "driver-flag": ("/driver (silences the /align warning)", [], [("add", "/driver")]),
    "no-lto": ("without -flto (each object optimised alone)", [("drop", "-flto")], []),
    "thinlto": ("-flto=thin instead of -flto", [("swap", "-flto", "-flto=thin")], []),
}


def edit(args, edits):
    args = list(args)
    for e in edits:
        if e[0] == "add":
            args.append(e[1])
        elif e[0] == "drop":
            if e[1] not in args:
                raise SystemExit(f"size-variants: {e[1]} is not in the command; update the variant")
            args.remove(e[1])
        else:
            if e[1] not in args:
                raise SystemExit(f"size-variants: {e[1]} is not in the command; update the variant")
            args[args.index(e[1])] = e[2]
    return args


def link_line(build_dir):
    ninja = open(os.path.join(build_dir, "build.ninja")).read()
    for m in re.finditer(r"COMMAND = cd \S+ && (\S*lld-link .*)", ninja):
        if "/entry:DriverImageEntry" in m.group(1):
            return shlex.split(m.group(1))
    raise SystemExit("size-variants: no lld-link line for Quorvel.efi in build.ninja")


def sections(path):
    try:
        img = pe.read_file(path)
    except ImageError as error:
        raise SystemExit(f"size-variants: {error}")
    out = {"headers": img.size_of_headers}
    for s in img.sections:
        out[s.name] = (s.virtual_size, s.raw_size)
    return len(img.data), out


def build_variant(name, commands, link, scratch):
    _, compile_edits, link_edits = VARIANTS[name]
    out_dir = os.path.abspath(os.path.join(scratch, name))
    os.makedirs(out_dir, exist_ok=True)
    objects = []
    jobs = []
    for i, c in enumerate(commands):
        args = shlex.split(c["command"])
        obj = os.path.join(out_dir, os.path.basename(c["file"]) + ".obj")
        args[args.index("-o") + 1] = obj
        jobs.append((edit(args, compile_edits), c["directory"]))
        objects.append(obj)
    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for r in pool.map(lambda j: subprocess.run(j[0], cwd=j[1], capture_output=True, text=True), jobs):
            if r.returncode != 0:
                return name, None, r.stderr.strip().splitlines()[:3]
    image = os.path.join(out_dir, "Quorvel.efi")
    args = [a for a in link if not a.endswith(".obj")]
    args = [f"/out:{image}" if a.startswith("/out:") else
            f"/map:{os.path.join(out_dir, 'Quorvel.map')}" if a.startswith("/map:") else a
            for a in args]
    args = edit(args, link_edits) + objects
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        return name, None, r.stderr.strip().splitlines()[:3]
    # The /align warning is about Windows drivers and comes with every variant; keep the rest.
    warnings = [w for w in r.stderr.strip().splitlines()
                if w and "/align specified without /driver" not in w]
    return name, sections(image), warnings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("scratch", nargs="?")
    parser.add_argument("variants", nargs="*")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list or not args.build_dir:
        for n, (d, _, _) in VARIANTS.items():
            print(f"{n:24} {d}")
        return
    commands = [c for c in json.load(open(os.path.join(args.build_dir, "compile_commands.json")))
                if "/Quorvel_objects.dir/" in c["command"]]
    link = link_line(args.build_dir)
    names = args.variants or list(VARIANTS)
    base = None
    print(f"{'variant':24} {'file':>6} {'vs built':>8} {'headers':>7} {'.text used/raw':>15} "
          f"{'.data':>9} {'.reloc':>9}  what")
    for name in names:
        name, result, notes = build_variant(name, commands, link, args.scratch)
        if result is None:
            print(f"{name:24} failed: {' / '.join(notes)}")
            continue
        size, s = result
        base = size if base is None and name == "as-built" else base
        delta = f"{size - base:+d}" if base is not None else ""
        text = s.get(".text", (0, 0))
        cell = lambda k: f"{s[k][0]}/{s[k][1]}" if k in s else "-"
        extra = [k for k in s if k not in ("headers", ".text", ".data", ".reloc")]
        print(f"{name:24} {size:6} {delta:>8} {s['headers']:7} {text[0]:7}/{text[1]:<7} "
              f"{cell('.data'):>9} {cell('.reloc'):>9}  {VARIANTS[name][0]}"
              + (f" [+{', '.join(f'{k} {cell(k)}' for k in extra)}]" if extra else "")
              + (f" ({notes[0][:70]})" if notes else ""))


if __name__ == "__main__":
    sys.exit(main())
