"""The module's settings carried in its FFS file, beside the image, for anyone reading a flash
dump: which board the driver was built for and with which values.

The payload is the build's settings.ffs.bin: the packed settings record that the board reader
writes and reads (tools/Board/board_file.py, embedded_record and decode_record; its layout is
described there). It travels in an EFI_SECTION_FREEFORM_SUBTYPE_GUID section (type 0x18) whose
sub-type GUID is SETTINGS_SECTION (guids.py). That section is not part of the PE32 image: the
DXE core loads the image section alone, so the loaded driver and its 8 KiB budget are the same
with or without it, and the dispatcher, which reads only the depex section, passes over it.

Section layout: Size:u24 Type:u8 (0x18) SubTypeGuid[16] Record (no padding).
"""
import sys
from pathlib import Path

from . import ImageError, escaped
from . import fv
from . import guids

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools" / "Board"))
import board_file  # noqa: E402  the one reader and writer of the record

# A record is about a hundred bytes; a file or section larger than this is not one.
MAX_TEXT_BYTES = board_file.MAX_RECORD_BYTES
MAX_LINES = 64
MAX_LINE_BYTES = 512


def check(record, where=None):
    """Refuses bytes that are not a settings record; returns its lines (bytes, `board=NAME`
    first, then `Setting=value`). where (a file name) prefixes each refusal."""
    whole = f"{where}: " if where else ""
    if not record:
        raise ImageError(f"{whole}empty: expected a settings record (settings.ffs.bin)")
    try:
        lines = board_file.decode_record(bytes(record))
    except board_file.BoardError as error:
        raise ImageError(f"{whole}{error}") from None
    return [line.encode("ascii") for line in lines]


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
    return escaped(raw, backslash=True)


def describe(text):
    """Listing lines for a settings record read from an image: the board, then each setting.
    Bytes that are not a record are reported as such, with at most their first 64 bytes in
    hex, so that a hostile image prints no control character and no unbounded output."""
    try:
        lines = check(text)
    except ImageError as e:
        # The reason holds numbers, names that passed the check and escaped bytes only.
        head = bytes(text[:64]).hex()
        reason = "".join(c if 0x20 <= ord(c) <= 0x7E else f"\\x{ord(c):02x}" for c in str(e))
        return [f"settings: malformed ({reason}), "
                f"{len(text)} bytes" + (f": {head}" + (" ..." if len(text) > 64 else "")
                                        if text else "")]
    board = lines[0].partition(b"=")[2]
    return [f"settings: board {escape(board)}"] + ["  " + escape(line) for line in lines[1:]]
