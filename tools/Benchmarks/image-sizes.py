#!/usr/bin/env python3
"""Where the bytes of an image go: its sections from the PE headers, and every symbol of the
lld-link map with the bytes up to the next symbol (alignment padding included, since that is
what the flash pays), grouped by object file. The base relocations are attributed to the
symbol whose bytes they patch, because a table of pointers costs its relocations too.

usage: image-sizes.py IMAGE MAP [--top N] [--json] [--max-formatter BYTES]
With --max-formatter, only checks the formatter's code plus its status-name table (base
relocations included, two bytes each) against BYTES: one line, and exit 1 when over.
"""
import argparse
import json
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "FirmwareChain", "PlatformImage"))
from platform_image import ImageError, pe  # noqa: E402  (the one reader of image headers)

# The formatter and its status-name table, as named in the map.
FORMATTER_OBJECT = "PrintLib.cpp.obj"
# The names as one block of text, and the low bytes of where each starts.
STATUS_TABLE_SYMBOLS = ("STATUS_NAME_TEXT", "STATUS_NAME_START_TABLE")
FORMATTER_FUNCTIONS = {"AsciiVSPrint", "AsciiSPrint", "AsciiVSPrintSized", "AsciiSPrintSized",
                       "EfiStatusName", "Put", "ParseSection", "WriteSection", "WriteFormat",
                       "PutDecimal", "PutHex8", "PutStatus", "StatusNameIndex", "MeasureText",
                       "PutRun", "PutPair"}


def read_image(path):
    try:
        img = pe.read_file(path)
    except ImageError as error:
        sys.exit(f"image-sizes: {error}")
    sections = [{"name": s.name, "virtual": s.virtual_size, "rva": s.rva, "raw": s.raw_size,
                 "offset": s.raw_offset} for s in img.sections]
    return {"file": len(img.data), "image_base": img.image_base, "headers": img.size_of_headers,
            "headers_used": img.headers_used, "sections": sections,
            "relocs": img.base_relocations(),
            "reloc_size": img.directory(pe.BASE_RELOCATION_DIRECTORY)[1]}


def read_map(path, image):
    """Symbols with their RVA and object, sizes from the next symbol in the same section."""
    symbols = []
    pattern = re.compile(r"^\s*(\d{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s+(\S+)\s*$")
    for line in open(path, encoding="utf-8", errors="replace"):
        m = pattern.match(line)
        if m:
            symbols.append({"section": int(m.group(1)), "name": m.group(3),
                            "rva": int(m.group(4), 16) - image["image_base"],
                            "object": m.group(5)})
    symbols.sort(key=lambda s: s["rva"])
    for s in symbols:
        sec = image["sections"][s["section"] - 1]
        s["section_name"] = sec["name"]
        s["end"] = sec["rva"] + sec["virtual"]
    for a, b in zip(symbols, symbols[1:]):
        if a["section"] == b["section"]:
            a["end"] = b["rva"]
    for s in symbols:
        s["bytes"] = s["end"] - s["rva"]
        s["relocs"] = sum(1 for r in image["relocs"] if s["rva"] <= r < s["end"])
        s["readable"] = demangle(s["name"])
        s["kind"] = "data" if s["name"].startswith("??_C@") or "@3" in s["name"] else "code"
    return symbols


SIMPLE_ESCAPES = ",/\\:. \n\t'-"  # ?0 .. ?9 in a mangled string literal


def string_text(name):
    """The text of a mangled string literal ??_C@_<len>@<hash>@<chars>@ (as far as it is kept)."""
    # ??_C@_ then the width (0 narrow), the length (one digit, or letters ending in @), the
    # hash ending in @, then the characters.
    m = re.match(r"\?\?_C@_[01](?:\d|[A-P]+@)[^@]*@(.*)$", name)
    body = m.group(1) if m else ""
    out, i = [], 0
    while i < len(body) and body[i] != "@":
        c = body[i]
        if c != "?":
            out.append(c)
            i += 1
        elif body[i + 1] == "$":
            out.append(chr((ord(body[i + 2]) - 65) * 16 + ord(body[i + 3]) - 65))
            i += 4
        elif body[i + 1].isdigit():
            out.append(SIMPLE_ESCAPES[int(body[i + 1])])
            i += 2
        else:
            out.append(chr(ord(body[i + 1]) + 0x80))
            i += 2
    return "".join(out).rstrip("\0")


def demangle(name):
    """Enough of the MSVC mangling to read a map: ?Name@Scope@@... -> Scope::Name."""
    if name.startswith("??_C@"):
        return "string " + repr(string_text(name))[:58]
    m = re.match(r"\?([^@?]+)@", name)
    if not m:
        return name
    rest = name[m.end():]
    scopes = [] if rest.startswith("@") else rest.split("@@", 1)[0].split("@")
    scopes = [p for p in scopes if p and not p.startswith("?A0x")]
    return "::".join(list(reversed(scopes)) + [m.group(1)])


# The names %r prints: status 0, the warnings 1 to 5 and the errors 1 to 33.
STATUS_NAMES = {
    "Success", "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure",
    "Warning Buffer Too Small", "Warning Stale Data", "Load Error", "Invalid Parameter",
    "Unsupported", "Bad Buffer Size", "Buffer Too Small", "Not Ready", "Device Error",
    "Write Protected", "Out of Resources", "Volume Corrupt", "Volume Full", "No Media",
    "Media changed", "Not Found", "Access Denied", "No Response", "No mapping", "Time out",
    "Not started", "Already started", "Aborted", "ICMP Error", "TFTP Error", "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error", "End of Media", "Reserved (29)",
    "Reserved (30)", "End of File", "Invalid Language", "Compromised Data",
}


def summarize(image, symbols):
    # The formatter is its object's code; when whole-image optimisation merges the objects,
    # its functions are still named.
    formatter_code = [s for s in symbols if s["kind"] == "code" and (
        s["object"] == FORMATTER_OBJECT or s["readable"].split("::")[-1] in FORMATTER_FUNCTIONS
        and s["object"].endswith(".lto.obj"))]
    tables = [s for s in symbols if any(t in s["name"] for t in STATUS_TABLE_SYMBOLS)]
    names = [s for s in symbols if s["name"].startswith("??_C@")
             and string_text(s["name"]) in STATUS_NAMES]
    objects = {}
    for s in symbols:
        o = objects.setdefault(s["object"], {"code": 0, "data": 0})
        o[s["kind"]] += s["bytes"]
    summary = {
        "formatter_code": sum(s["bytes"] for s in formatter_code),
        "formatter_functions": [(s["readable"], s["bytes"]) for s in formatter_code],
        "status_table_pointers": sum(s["bytes"] for s in tables),
        "status_table_relocs": sum(s["relocs"] for s in tables),
        "status_table_strings": sum(s["bytes"] for s in names),
        "status_table_string_count": len(names),
        "objects": objects,
    }
    summary["formatter_total"] = formatter_bytes(summary)
    return summary


def formatter_bytes(summary):
    """The formatter's code and its status-name table: text, offsets, separate strings and
    two bytes per base relocation."""
    return (summary["formatter_code"] + summary["status_table_pointers"] +
            summary["status_table_strings"] + 2 * summary["status_table_relocs"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("image")
    parser.add_argument("map")
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--max-formatter", type=int, metavar="BYTES")
    args = parser.parse_args()

    image = read_image(args.image)
    symbols = read_map(args.map, image)
    summary = summarize(image, symbols)
    if args.max_formatter is not None:
        total = summary["formatter_total"]
        verdict = "within" if total <= args.max_formatter else "OVER"
        print(f"{args.image}: formatter {summary['formatter_code']} bytes of code + "
              f"{total - summary['formatter_code']} of status-name table = {total}, "
              f"{verdict} the budget of {args.max_formatter}")
        if not summary["formatter_functions"]:
            print(f"{args.map}: no formatter function named in the map")
            sys.exit(1)
        sys.exit(0 if total <= args.max_formatter else 1)
    if args.json:
        json.dump({"image": image | {"relocs": len(image["relocs"])}, "summary": summary},
                  sys.stdout, indent=1)
        print()
        return

    print(f"{args.image}: {image['file']} bytes in the file")
    print(f"  {'headers':8} {image['headers']:6} bytes in the file "
          f"({image['headers_used']} used, the rest file alignment)")
    for s in image["sections"]:
        print(f"  {s['name']:8} {s['raw']:6} bytes in the file, {s['virtual']:6} used")
    print(f"  base relocations: {len(image['relocs'])} entries")
    code = sum(s["bytes"] for s in symbols if s["kind"] == "code" and s["section"] == 1)
    data = sum(s["bytes"] for s in symbols if s["kind"] == "data" and s["section"] == 1)
    print(f"  in .text: {code} bytes of code, {data} bytes of constants (strings, GUIDs, tables)")
    print(f"formatter ({FORMATTER_OBJECT} code): {summary['formatter_code']} bytes: " +
          ", ".join(f"{n} {b}" for n, b in summary["formatter_functions"]))
    print(f"status-name table: {summary['status_table_pointers']} bytes of name text and offsets "
          f"(+{summary['status_table_relocs']} base relocations, "
          f"{2 * summary['status_table_relocs']} bytes) and {summary['status_table_strings']} bytes "
          f"in {summary['status_table_string_count']} separate strings")
    print("by object file (code + constants):")
    for name, o in sorted(summary["objects"].items(), key=lambda kv: -(kv[1]["code"] + kv[1]["data"])):
        print(f"  {name:32} {o['code']:5} + {o['data']:5}")
    print(f"largest {args.top} symbols:")
    for s in sorted(symbols, key=lambda s: -s["bytes"])[:args.top]:
        reloc = f" ({s['relocs']} relocs)" if s["relocs"] else ""
        print(f"  {s['bytes']:5}  {s['readable'][:60]:60} {s['object']}{reloc}")


if __name__ == "__main__":
    main()
