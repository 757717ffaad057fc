"""The module's settings carried in its FFS file, beside the image, for anyone reading a flash
dump: which board the driver was built for and with which values.

The text is the build's settings.ffs.txt: ASCII lines `board=NAME` first, then `Setting=value`.
It travels in an EFI_SECTION_FREEFORM_SUBTYPE_GUID section (type 0x18) whose sub-type GUID is
SETTINGS_SECTION (guids.py). That section is not part of the PE32 image: the DXE core loads the
image section alone, so the loaded driver and its 8 KiB budget are the same with or without it,
and the dispatcher, which reads only the depex section, passes over it.

Section layout: Size:u24 Type:u8 (0x18) SubTypeGuid[16] Text (no terminator, no padding).
"""
import re

from . import ImageError
from . import fv
from . import guids

# Bounds on what is packed, and on what a listing prints from a section of someone else's image.
MAX_TEXT_BYTES = 4096
MAX_LINES = 64
MAX_LINE_BYTES = 512
_KEY = re.compile(rb"^[A-Za-z][A-Za-z0-9]*$")


def split_lines(text):
    lines = text.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return lines


def check(text, where=None):
    """Refuses text that is not the settings form; returns its lines (bytes, no newline).
    where (a file name) prefixes each refusal; without it a refusal names the line alone."""
    whole = f"{where}: " if where else ""
    if len(text) > MAX_TEXT_BYTES:
        raise ImageError(f"{whole}{len(text)} bytes, more than the {MAX_TEXT_BYTES} a settings "
                         f"section holds")
    if not text:
        raise ImageError(f"{whole}empty: expected `board=NAME` on the first line")
    lines = split_lines(text)
    if len(lines) > MAX_LINES:
        raise ImageError(f"{whole}{len(lines)} lines, more than {MAX_LINES}")
    seen = set()
    for number, line in enumerate(lines, 1):
        at = f"{where}:{number}" if where else f"line {number}"
        if len(line) > MAX_LINE_BYTES:
            raise ImageError(f"{at}: {len(line)} bytes, more than {MAX_LINE_BYTES} on one line")
        for byte in line:
            if not 0x20 <= byte <= 0x7E:
                raise ImageError(f"{at}: byte {byte:#04x} is not printable ASCII")
        key, equals, value = line.partition(b"=")
        if not equals or not _KEY.match(key):
            raise ImageError(f"{at}: '{escape(line[:40])}': expected NAME=VALUE")
        if number == 1 and (key != b"board" or not value):
            raise ImageError(f"{at}: the first line must be `board=NAME`")
        if number > 1 and key == b"board":
            raise ImageError(f"{at}: `board=` must be the first line only")
        if not value:
            raise ImageError(f"{at}: {key.decode()} has no value")
        if key in seen:
            raise ImageError(f"{at}: {key.decode()} given twice")
        seen.add(key)
    return lines


def read(path):
    """The settings file, its size bounded before it is read whole."""
    try:
        with open(path, "rb") as f:
            text = f.read(MAX_TEXT_BYTES + 1)
    except OSError as e:
        raise ImageError(f"cannot read {path}: {e.strerror}") from None
    check(text, path)
    return text


def section(text):
    """The FREEFORM_SUBTYPE_GUID section that carries checked settings text."""
    check(text)
    return fv.make_section(fv.SEC_FREEFORM_GUID, text, guids.to_bytes(guids.SETTINGS_SECTION))


def is_settings(s):
    return (s.type == fv.SEC_FREEFORM_GUID and len(s.data) >= 16
            and guids.to_text(s.data[:16]) == guids.SETTINGS_SECTION)


def find(sections):
    """The settings text of a file's sections, or None."""
    for s in sections:
        if is_settings(s):
            return bytes(s.data[16:])
    return None


def escape(raw):
    """Bytes as printable ASCII: a backslash doubled, anything else outside 0x20..0x7E as \\xNN."""
    out = []
    for byte in raw:
        if byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


def describe(text):
    """Listing lines for a settings text read from an image: the board, then each setting.
    Text that is not the settings form is reported as such and shown escaped and cut short,
    so that a hostile image prints no control character and no unbounded output."""
    try:
        lines = check(text)
    except ImageError as e:
        # The reason holds numbers, names that passed the check and escaped bytes only.
        out = [f"settings: malformed ({e}), {len(text)} bytes:"]
        lines = split_lines(text) if text else []
        for line in lines[:MAX_LINES]:
            cut = line[:MAX_LINE_BYTES]
            out.append("  " + escape(cut) + (" ..." if len(cut) < len(line) else ""))
        if len(lines) > MAX_LINES:
            out.append(f"  ... {len(lines) - MAX_LINES} more lines")
        return out
    board = lines[0].partition(b"=")[2]
    return [f"settings: board {escape(board)}"] + ["  " + escape(line) for line in lines[1:]]
