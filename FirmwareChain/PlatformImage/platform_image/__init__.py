"""Firmware volume, FFS file and dependency expression handling for the platform image."""


class ImageError(Exception):
    """An input the tool refuses, with the reason in words (exit 2)."""


class WriteError(ImageError):
    """An output the tool could not write: a full disk, a folder it may not write (exit 1)."""


def escaped(raw, backslash=True):
    """Text or bytes as printable ASCII: every byte outside 0x20..0x7E as \\xNN (text is taken
    as UTF-8, undecodable command-line bytes as they came), the backslash doubled unless
    backslash is False."""
    if isinstance(raw, str):
        raw = raw.encode("utf-8", "surrogateescape")
    out = []
    for byte in raw:
        if byte == 0x5C and backslash:
            out.append("\\\\")
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


def shown(value, limit=40):
    """A value as a refusal quotes it: escaped, cut to about limit characters."""
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    text, cut = "", False
    for at in range(len(value)):
        piece = escaped(value[at:at + 1])
        if len(text) + len(piece) > limit:
            cut = True
            break
        text += piece
    return "'" + text + ("...'" if cut else "'")
