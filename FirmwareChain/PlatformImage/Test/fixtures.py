"""Small inputs for the tests: well-formed PE images, the tool's package on the path."""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.normpath(os.path.join(TOOL_DIR, "..", ".."))
TOOL = os.path.join(TOOL_DIR, "platform-image")
STOCK = os.environ.get("QUORVEL_OVMF_CODE", "/usr/share/OVMF/OVMF_CODE_4M.fd")
sys.path.insert(0, TOOL_DIR)

SKIP = 77


def require(path_or_program, what):
    """Exits with the skip code when an outside input is missing."""
    found = os.path.exists(path_or_program) or shutil.which(path_or_program)
    if not found:
        print(f"skipped: {what} ({path_or_program}) is missing")
        sys.exit(SKIP)


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def make_pe(x64=True, section_alignment=0x1000, file_alignment=0x200, subsystem=11,
            code=b"\xc3", code_size=0x100):
    """A complete one-section PE32+ (x64) or PE32 (IA32) image with a ret at its entry."""
    opt_size = 240 if x64 else 224
    headers = align(0x40 + 4 + 20 + opt_size + 40, file_alignment)
    raw_size = align(code_size, file_alignment)
    text_rva = align(headers, section_alignment)
    image_size = text_rva + align(code_size, section_alignment)
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664 if x64 else 0x014C, 1, 0, 0, 0, opt_size,
                       0x0022 if x64 else 0x0102)
    if x64:
        opt = struct.pack("<HBBIIIII", 0x20B, 14, 0, raw_size, 0, 0, text_rva, text_rva)
        opt += struct.pack("<QII", 0, section_alignment, file_alignment)
    else:
        opt = struct.pack("<HBBIIIIII", 0x10B, 14, 0, raw_size, 0, 0, text_rva, text_rva, 0)
        opt += struct.pack("<III", 0, section_alignment, file_alignment)
    opt += struct.pack("<HHHHHHIIIIHH", 0, 0, 0, 0, 0, 0, 0, image_size, headers, 0, subsystem, 0)
    opt += struct.pack("<QQQQ" if x64 else "<IIII", 0, 0, 0, 0)
    opt += struct.pack("<II", 0, 16) + b"\0" * 128
    assert len(opt) == opt_size
    section = struct.pack("<8sIIIIIIHHI", b".text", code_size, text_rva, raw_size, headers, 0, 0,
                          0, 0, 0x60000020)
    out = bytearray(dos + b"PE\0\0" + coff + opt + section)
    out += b"\0" * (headers - len(out))
    out += code.ljust(raw_size, b"\xcc")
    return bytes(out)
