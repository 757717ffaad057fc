"""Reading a text input the build's readers take (board files, module descriptions): a regular
file, bounded before it is read, UTF-8, and lines without control characters. One set of rules,
so that the readers refuse alike; each reader words the refusal for its own format."""
import os
import stat


class TextInputError(Exception):
    """Why the input is refused, and the line it is on (None for the file as a whole)."""

    def __init__(self, reason, line=None):
        super().__init__(reason)
        self.reason = reason
        self.line = line


def read_text(path, limit, kind):
    """The text of path, a regular file of at most limit bytes of UTF-8; kind names the format
    in a refusal ("a board file"). A byte-order mark is left in the text for the reader."""
    try:
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            raise TextInputError(f"not a regular file; {kind} is a regular file")
        if info.st_size > limit:
            raise TextInputError(f"{info.st_size} bytes; {kind} is at most {limit} bytes")
        with open(path, "rb") as handle:
            data = handle.read(limit + 1)
    except FileNotFoundError:
        raise TextInputError("no such file") from None
    except OSError as error:
        raise TextInputError(f"cannot be read: {error.strerror}") from None
    if len(data) > limit:
        raise TextInputError(f"over {limit} bytes; {kind} is at most that")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise TextInputError(f"byte 0x{data[error.start]:02x} is not UTF-8: {kind} is UTF-8 "
                             "text", data[:error.start].count(b"\n") + 1) from None


def control_character(line):
    """The first character of a line that does not belong in text: a control character other
    than a tab, DEL, or a bidirectional override that would reorder what a terminal shows."""
    return next((ch for ch in line if (ord(ch) < 0x20 and ch != "\t") or ord(ch) == 0x7F
                 or 0x202A <= ord(ch) <= 0x202E or 0x2066 <= ord(ch) <= 0x2069), None)
