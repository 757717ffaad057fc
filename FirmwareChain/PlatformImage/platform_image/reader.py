"""The one reader of flash images and FFS files: `list` prints what it finds, and `build` and
`figures` refuse every input, and every image of their own, in which it finds a fault.

It walks every volume, file and section, into LZMA sections and volume-image sections, and
holds each thing it reads to the form a firmware reader (the PEI and DXE cores, UEFIExtract)
takes without a message. What it cannot take becomes a fault of the file it lies in; the
walk goes on with the next file, so that a damaged flash dump is still listed whole.

Bounds, each checked before the memory is taken:
  MAX_INPUT_BYTES     64 MiB: an input file (the largest SPI flash parts hold 64 MiB;
                      ours is 3.5 MiB). Read no further than that, so /dev/zero is refused.
  MAX_NESTING         8 volumes and LZMA sections inside one another (the stock image has
                      3: main volume, LZMA section, PEI or DXE volume). Each level holds a
                      copy of its data, so this bounds the memory to 8 times the input.
  decompressed_limit  all LZMA sections of one input together decompress to at most 8 times
                      the input's size, and at least 16 MiB (the stock 3.5 MiB image holds
                      13.5 MB in its stream, 3.7 times). The size a stream's header claims is
                      held to it before decompressing, and the decompressor stops at it.
  MAX_DICTIONARY      64 MiB: the dictionary an LZMA header may ask for (stock: 16 MiB); the
                      decoder's memory limit, MAX_DICTIONARY plus 16 MiB, backs it.
"""
import lzma
import struct

from . import ImageError
from . import depex
from . import fv
from . import guids
from . import settings as settings_section

MAX_INPUT_BYTES = 64 << 20
MAX_NESTING = 8
MIN_DECOMPRESSED_LIMIT = 16 << 20
DECOMPRESSED_FACTOR = 8
MAX_DICTIONARY = 64 << 20
UNKNOWN_SIZE = (1 << 64) - 1
_CHUNK = 64 << 10  # stream bytes fed at a time, so that a fault is placed within them
DEPEX_SECTIONS = {fv.SEC_DXE_DEPEX: False, fv.SEC_PEI_DEPEX: True, fv.SEC_MM_DEPEX: False}


def decompressed_limit(input_size):
    return max(MIN_DECOMPRESSED_LIMIT, DECOMPRESSED_FACTOR * input_size)


def lzma_header(stream):
    if len(stream) < 13:
        raise ImageError(f"LZMA stream of {len(stream)} bytes: expected at least its "
                         f"13-byte header")
    return struct.unpack_from("<BIQ", stream, 0)


def decompress(stream, limit):
    """The data of a 13-byte-header LZMA stream, refused before decompressing when its header
    claims more than limit bytes or a dictionary beyond MAX_DICTIONARY, and stopped at limit
    bytes when it claims no size. Errors name the offset in the stream's output."""
    props, dictionary, size = lzma_header(stream)
    if props >= 9 * 5 * 5:
        raise ImageError(f"LZMA properties byte {props:#04x}: expected below 0xe1 (lc, lp, pb)")
    if dictionary > MAX_DICTIONARY:
        raise ImageError(f"LZMA dictionary of {dictionary:#x} bytes: expected at most "
                         f"{MAX_DICTIONARY:#x}")
    if size != UNKNOWN_SIZE and size > limit:
        raise ImageError(f"LZMA header claims {size:#x} bytes decompressed: expected at most "
                         f"{limit:#x} (the bound for this input)")
    d = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE, memlimit=MAX_DICTIONARY + (16 << 20))
    out = bytearray()
    at = 0
    while not d.eof:
        chunk = b""
        if d.needs_input:
            if at >= len(stream):
                raise ImageError(f"the LZMA stream of {len(stream):#x} bytes ends after "
                                 f"{len(out):#x} decompressed bytes, before its end"
                                 + (f" at {size:#x}" if size != UNKNOWN_SIZE else ""))
            chunk = stream[at:at + _CHUNK]
            at += len(chunk)
        try:
            out += d.decompress(chunk, max_length=limit + 1 - len(out))
        except lzma.LZMAError as e:
            raise ImageError(f"the LZMA stream does not decompress ({e}) in its bytes "
                             f"{at - len(chunk):#x}..{at:#x}, after {len(out):#x} decompressed "
                             f"bytes: expected a stream in the 13-byte-header form") from None
        if len(out) > limit:
            raise ImageError(f"the LZMA stream decompresses to more than {limit:#x} bytes "
                             f"(the bound for this input)")
    data = bytes(out)
    if size != UNKNOWN_SIZE and size != len(data):
        raise ImageError(f"the LZMA header says {size:#x} bytes, the stream holds {len(data):#x}")
    return data


def read_input(path, limit=MAX_INPUT_BYTES):
    """An input file whole, refused when it is more than limit bytes (read no further)."""
    from . import escaped
    try:
        with open(path, "rb") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise ImageError(f"cannot read {escaped(path)}: {e.strerror}") from None
    if len(data) > limit:
        raise ImageError(f"{escaped(path)}: more than {limit:#x} bytes: expected a flash image, "
                         f"an FFS file or a PE image")
    return data


class Reading:
    """What one walk found: listing rows (depth, kind, item, faults) and every fault."""

    def __init__(self, input_size, names):
        self.rows = []
        self.faults = []
        self.budget = decompressed_limit(input_size)
        self.names = names

    def fault(self, where, text):
        self.faults.append(f"{where}: {text}")


def _walk_volume(v, depth, level, reading, outer=""):
    row = (depth, "volume", v, [])
    reading.rows.append(row)
    for f in v.files:
        _walk_file(f, v, depth + 1, level, reading, outer)


def _check_pad(f, v):
    """A pad file holds erased bytes, except the volume's extended header where it lies."""
    allowed = range(0)
    if v is not None and v.ext_header:
        e, size = v.ext_header
        allowed = range(e - f.offset, e - f.offset + size)
    erased = v.erased if v is not None else b"\xff"
    for start, end in ((f.header_size, max(f.header_size, allowed.start)),
                       (max(f.header_size, allowed.stop), f.size)):
        part = f.raw[start:end]
        rest = part.lstrip(erased)
        if rest:
            return (f"pad file with data at {start + len(part) - len(rest):#x}: expected "
                    f"erased bytes ({erased[0]:#04x})")
    return None


def _walk_file(f, v, depth, level, reading, outer=""):
    """outer: where the file lies, for a nested one (the files and sections around it)."""
    faults = []
    row = (depth, "file", f, faults)
    reading.rows.append(row)
    where = outer + f"file {f.name} at {f.offset:#x}" + (f" of volume {v.label}" if v else "")
    if f.type not in fv.FILE_TYPES:
        faults.append(f"file type {f.type:#04x}: expected one of "
                      f"{', '.join(f'{t:#04x}' for t in sorted(fv.FILE_TYPES))}")
    elif f.type == fv.FILE_PAD:
        text = _check_pad(f, v)
        if text:
            faults.append(text)
    elif f.type != fv.FILE_RAW:
        try:
            sections = f.sections()
        except ImageError as e:
            faults.append(f"sections malformed: {e}")
        else:
            ui = fv.ui_name(sections)
            if ui:
                reading.names.setdefault(f.name, ui)
            try:
                _walk_sections(sections, depth + 1, level, reading, faults, f"{where}, ")
            except ImageError as e:
                faults.append(str(e))
    for text in faults:
        reading.fault(where, text)


def _walk_sections(sections, depth, level, reading, faults, outer):
    """Checks each section; descends into LZMA and volume-image sections. A fault of a plain
    section is noted and the walk goes on; one inside a nested level raises, named by it."""
    for s in sections:
        at = f"section at {s.offset:#x}"
        if s.type not in fv.SECTION_TYPES:
            faults.append(f"{at}: type {s.type:#04x}: expected one of "
                          f"{', '.join(f'{t:#04x}' for t in sorted(fv.SECTION_TYPES))}")
        elif s.type in DEPEX_SECTIONS:
            try:
                depex.check_stream(s.data, DEPEX_SECTIONS[s.type])
            except ImageError as e:
                faults.append(f"{at}: {e}")
        elif s.type == fv.SEC_UI:
            if len(s.data) < 2 or len(s.data) % 2 or s.data[-2:] != b"\0\0":
                faults.append(f"{at}: UI name of {len(s.data)} bytes: expected UCS-2 text "
                              f"ending with a NUL")
        elif s.type == fv.SEC_FREEFORM_GUID and len(s.data) < 16:
            faults.append(f"{at}: freeform section of {len(s.data)} bytes, shorter than its "
                          f"sub-type GUID: expected at least 16")
        elif s.type == fv.SEC_GUID_DEFINED and s.guid == guids.LZMA_SECTION:
            if level + 1 > MAX_NESTING:
                raise ImageError(f"LZMA {at}: nested {level + 1} deep: expected at most "
                                 f"{MAX_NESTING} volumes and LZMA sections inside one another")
            reading.rows.append((depth, "lzma", s, []))
            try:
                data = decompress(s.data, reading.budget)
                reading.budget -= len(data)
                inner = fv.parse_sections(data)
                _walk_sections(inner, depth + 1, level + 1, reading, faults,
                               f"{outer}in its LZMA {at}: ")
            except ImageError as e:
                raise ImageError(f"inside the LZMA {at} (offsets in its decompressed data): "
                                 f"{e}") from None
        elif s.type == fv.SEC_FV_IMAGE:
            if level + 1 > MAX_NESTING:
                raise ImageError(f"volume image {at}: nested {level + 1} deep: expected at "
                                 f"most {MAX_NESTING} volumes and LZMA sections inside one "
                                 f"another")
            try:
                inner_faults = len(reading.faults)
                _walk_volume(fv.Volume(s.data), depth, level + 1, reading,
                             f"{outer}in its volume image {at}: ")
            except ImageError as e:
                raise ImageError(f"inside the volume image {at} (offsets in its data): "
                                 f"{e}") from None
            if len(reading.faults) > inner_faults:
                # The nested files carry their own faults; the enclosing file is damaged too.
                faults.append(f"volume image {at}: {len(reading.faults) - inner_faults} faults "
                              f"inside (above)")


def read(data, project_names=None):
    """Walks an image (or one FFS file); a fault of structure that leaves nothing to walk
    raises, every other is in the result's faults."""
    data = bytes(data)
    names = dict(guids.WELL_KNOWN)
    for n, g in (project_names or {}).items():
        names.setdefault(g, n)
    reading = Reading(len(data), names)
    volumes = fv.find_volumes(data)
    if volumes:
        for v in volumes:
            _walk_volume(v, 0, 1, reading)
    else:
        try:
            f = fv.parse_file_bytes(data)
        except ImageError as e:
            raise ImageError(f"neither an image with FFS volumes nor one FFS file ({e})") from None
        _walk_file(f, None, 0, 0, reading)
    return reading


def refuse_faults(reading, what):
    """Raises for the first fault of a walk, naming what was read and how many more there are."""
    refuse_faults_of(reading.faults, what)


def refuse_faults_of(faults, what):
    if faults:
        more = len(faults) - 1
        raise ImageError(f"{what}: {faults[0]}" + (f" (and {more} more faults)" if more else ""))


def check(data, what):
    """Refuses data (an image or one FFS file) in which the reader finds any fault."""
    reading = read(data)
    refuse_faults(reading, what)
    return reading


# ---------------------------------------------------------------------------------------------
# Listing

def list_lines(reading):
    lines = []
    names = reading.names
    for depth, kind, item, faults in reading.rows:
        pad = "  " * depth
        if kind == "volume":
            label = names.get(item.name, "")
            lines.append(f"{pad}volume {item.name} {label}: {item.length:#x} bytes, "
                         f"{item.free:#x} free, attributes {item.attributes:#010x}")
        elif kind == "lzma":
            props, dictionary, size = lzma_header(item.data)
            lines.append(f"{pad}LZMA section: {len(item.data)} bytes, props {props:#04x}, "
                         f"dictionary {dictionary >> 20} MiB, {size} bytes decompressed")
        else:
            lines.extend(_file_lines(item, pad, names, faults))
    return lines


def _file_lines(f, pad, names, faults):
    if f.type == fv.FILE_PAD:
        return [f"{pad}{f.name} PAD {f.size:#x} bytes"] + [f"{pad}  fault: {t}" for t in faults]
    try:
        sections = f.sections() if f.type != fv.FILE_RAW else []
    except ImageError as e:
        # One damaged file of a flash dump: the listing names it and goes on.
        return [f"{pad}{f.name} {f.type_name} {f.size:#x} bytes, sections malformed: {e}"]
    ui = fv.ui_name(sections)
    label = settings_section.escape((ui or names.get(f.name, "")).encode("ascii", "replace"))
    extra = []
    if f.alignment > 1:
        extra.append(f"align {f.alignment}")
    if not f.live():
        extra.append(f"state {f.state:#04x}")
    lines = [f"{pad}{f.name} {f.type_name} {f.size:#x} bytes {label}"
             + (f" ({', '.join(extra)})" if extra else "")]
    for s in sections:
        if s.type in DEPEX_SECTIONS:
            try:
                lines.append(f"{pad}  depex: {depex.decode(s.data, names)}")
            except ImageError:
                pass  # a fault of the file, below
        elif settings_section.is_settings(s):
            lines.extend(f"{pad}  {line}" for line in settings_section.describe(s.data[16:]))
    if f.name in (guids.DXE_APRIORI, guids.PEI_APRIORI):
        for s in sections:
            if s.type == fv.SEC_RAW:
                for i in range(0, len(s.data) - 15, 16):
                    g = guids.to_text(s.data[i:i + 16])
                    lines.append(f"{pad}  apriori: {g} {names.get(g, '')}".rstrip())
    lines.extend(f"{pad}  fault: {t}" for t in faults)
    return lines
