"""FFS files of our modules, the platform image built from the stock one, and its listing."""
import concurrent.futures
import lzma
import re
import struct
import time

from . import ImageError, shown
from . import depex
from . import fv
from . import guids
from . import pe
from . import reader
from . import settings as settings_section

LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME,
                 "dict_size": 1 << 24, "lc": 3, "lp": 0, "pb": 2}]
# The most a PEIM's file header states as its data alignment: the alignment the stock PEI
# volume itself states. An image that wants more (a 4 KiB SectionAlignment) is still placed on
# its own alignment from the volume start by `build`; a header stating more than its volume
# would be a malformed volume to every reader.
PEIM_STATED_ALIGNMENT_LIMIT = 128
# The UI name: the form of a module's BASE_NAME, which it is, and a length a UI section and a
# listing line hold easily.
MAX_UI_NAME = 128
UI_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,%d}\Z" % (MAX_UI_NAME - 1))


# ---------------------------------------------------------------------------------------------
# Packaging one module

def make_ffs(kind, name, guid, image, depex_bytes=None, peim_alignment=None, settings=None,
             pe_path="the PE image"):
    """An FFS file for a DXE driver or a PEIM.

    DRIVER: [DXE_DEPEX] PE32 UI [SETTINGS].  PEIM: [PEI_DEPEX] PE32|TE UI [SETTINGS], with the
    image data aligned to its section alignment (a PEIM may run in place from the volume),
    through the file's data alignment and a RAW pad section in front of the image section.
    settings: the settings text (settings.py), carried last, outside the image.
    """
    if not isinstance(name, str) or not UI_NAME.match(name):
        raise ImageError(f"UI name {shown(name)}: expected 1 to {MAX_UI_NAME} letters, digits, "
                         f"'_', '.' or '-'")
    img = pe.Image(image, pe_path)
    if kind == "driver":
        file_type, depex_type = fv.FILE_DRIVER, fv.SEC_DXE_DEPEX
        if img.te:
            raise ImageError("a DXE driver must be a PE32 image, not TE")
        alignment = 1
    elif kind == "peim":
        file_type, depex_type = fv.FILE_PEIM, fv.SEC_PEI_DEPEX
        if img.pe32_plus:
            raise ImageError("a PE32+ (x64) PEIM is skipped without a word by a 32-bit PEI core; "
                             "build it as a 32-bit image")
        alignment = max(peim_alignment or img.section_alignment, 4)
    else:
        raise ImageError(f"file kind {shown(kind)}: expected driver or peim")
    attributes, stated = (0, 1) if alignment <= 1 else fv.alignment_attributes(
        min(alignment, PEIM_STATED_ALIGNMENT_LIMIT))
    alignment = max(alignment, stated)
    guid = guids.normalize(guid, "file GUID")

    parts = bytearray()

    def put(section):
        parts.extend(b"\0" * (fv.align_up(len(parts), 4) - len(parts)))
        parts.extend(section)

    if depex_bytes is not None:
        put(fv.make_section(depex_type, depex_bytes))
    image_type = fv.SEC_TE if img.te else fv.SEC_PE32
    # Where the image's first byte sits in memory, counted from the image section's data.
    shift = img.stripped_size - 40 if img.te else 0
    at = fv.align_up(len(parts), 4)
    # A RAW section of pad bytes (its 4-byte header included, sections on 4) in front of the
    # image section's header puts the image on its alignment; pe.py bounds the alignment.
    pad = (shift - at - 4) % alignment if alignment > 1 else 0
    if pad % 4:
        raise ImageError(f"cannot align the image section: a TE stripped size of "
                         f"{img.stripped_size:#x} puts the image off 4 bytes")
    if pad:
        put(fv.make_section(fv.SEC_RAW, b"\0" * (pad - 4)))
    put(fv.make_section(image_type, img.data))
    put(fv.ui_section(name))
    if settings is not None:
        put(settings_section.section(settings))
    return fv.make_file(guid, file_type, bytes(parts), attributes)


def image_alignment(f):
    """The SectionAlignment of the PE32 or TE image in a file (1 when it holds none)."""
    for s in f.sections():
        if s.type in (fv.SEC_PE32, fv.SEC_TE):
            return pe.Image(s.data).section_alignment
    return 1


# ---------------------------------------------------------------------------------------------
# The platform image

def compress(data):
    """An LZMA stream in the 13-byte header form, with the real uncompressed size in it."""
    out = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    struct.pack_into("<Q", out, 5, len(data))
    return bytes(out)


class Stock:
    """The stock image taken apart: main volume, compressed file, the inner volumes."""

    def __init__(self, data):
        t = time.monotonic()
        self.data = bytes(data)
        volumes = fv.find_volumes(self.data)
        mains = [v for v in volumes if v.name == guids.MAIN_VOLUME]
        if len(mains) != 1:
            found = ", ".join(str(v.name) for v in volumes) or "none"
            raise ImageError(f"not the expected image layout: {len(mains)} main volumes "
                             f"{guids.MAIN_VOLUME} (volumes found: {found})")
        self.main = mains[0]
        self.fv_file = self.main.find(guids.MAIN_FV_IMAGE_FILE)
        if self.fv_file is None or self.fv_file.type != fv.FILE_FV_IMAGE:
            raise ImageError(f"not the expected image layout: no volume-image file "
                             f"{guids.MAIN_FV_IMAGE_FILE} in the main volume")
        later = [f for f in self.main.files if f.offset > self.fv_file.offset]
        if later:
            raise ImageError("not the expected image layout: files after the compressed volumes")
        sections = self.fv_file.sections()
        if len(sections) != 1 or sections[0].guid != guids.LZMA_SECTION:
            raise ImageError("not the expected image layout: the volume-image file does not hold "
                             "one LZMA GUID-defined section")
        self.lzma_section = sections[0]
        self.stream = self.lzma_section.data
        self.props, self.dictionary, _ = reader.lzma_header(self.stream)
        try:
            self.inner = bytearray(reader.decompress(self.stream,
                                                     reader.decompressed_limit(len(self.data))))
        except ImageError as e:
            raise ImageError(f"the LZMA section at {self.lzma_section.offset:#x} of file "
                             f"{self.fv_file.name}: {e}") from None
        self.decompress_seconds = time.monotonic() - t
        self.volumes = {}
        self.slots = {}
        try:
            for s in fv.parse_sections(self.inner):
                if s.type == fv.SEC_FV_IMAGE:
                    v = fv.Volume(s.data)
                    self.volumes[v.name] = v
                    self.slots[v.name] = s.offset + s.header_size
        except ImageError as e:
            raise ImageError(f"inside the LZMA section at {self.lzma_section.offset:#x} of file "
                             f"{self.fv_file.name} (offsets in its decompressed data): {e}") from None
        for name, what in ((guids.PEI_VOLUME, "PEI"), (guids.DXE_VOLUME, "DXE")):
            if name not in self.volumes:
                raise ImageError(f"not the expected image layout: no {what} volume {name} in "
                                 f"the compressed volumes")

    @property
    def pei(self):
        return self.volumes[guids.PEI_VOLUME]

    @property
    def dxe(self):
        return self.volumes[guids.DXE_VOLUME]

    def inner_bytes(self):
        out = bytearray(self.inner)
        for name, v in self.volumes.items():
            at = self.slots[name]
            out[at:at + v.length] = v.bytes()
        return bytes(out)

    def wrap(self, stream):
        """The image with the compressed volumes replaced by stream."""
        section = fv.make_guided_section(guids.LZMA_SECTION, self.lzma_section.guided_attributes,
                                         stream)
        f = self.fv_file
        new_file = fv.make_file(f.name, f.type, section, f.attributes & ~fv.ATTRIB_LARGE_FILE,
                                self.main.erase_polarity, f.state)
        main = bytearray(self.main.bytes())
        end = f.offset + len(new_file)
        if end > self.main.length:
            raise ImageError(f"no free space in the main volume: the compressed volumes need "
                             f"{end - self.main.length:#x} bytes more")
        main[f.offset:] = new_file + self.main.erased * (self.main.length - end)
        out = bytearray(self.data)
        out[self.main.offset:self.main.offset + self.main.length] = main
        return bytes(out)


def add_apriori(volume, apriori_guid, names):
    """Lists names in the volume's apriori file; an existing one is replaced by a pad file and
    a longer copy goes at the end."""
    listed = []
    old = volume.find(apriori_guid)
    if old is not None:
        for s in old.sections():
            if s.type == fv.SEC_RAW:
                listed += [guids.to_text(s.data[i:i + 16]) for i in range(0, len(s.data) - 15, 16)]
        volume.replace_with_pad(old)
    for name in names:
        name = guids.normalize(name, "apriori GUID")
        if volume.find(name) is None:
            raise ImageError(f"apriori: no file {name} in the volume {volume.name}")
        if name not in listed:
            listed.append(name)
    raw = fv.make_section(fv.SEC_RAW, b"".join(guids.to_bytes(g) for g in listed))
    volume.append(fv.make_file(apriori_guid, fv.FILE_FREEFORM, raw))
    return listed


def build(data, dxe=(), pei=(), apriori_dxe=(), apriori_pei=(), measure=False, log=None):
    """The platform image bytes; log(text) receives the timings and sizes."""
    log = log or (lambda text: None)
    t0 = time.monotonic()
    stock = Stock(data)
    reader.check(data, "the input image")
    log(f"stock: main volume {stock.main.length:#x} bytes, LZMA stream {len(stock.stream)} bytes "
        f"(props {stock.props:#04x}, dictionary {stock.dictionary >> 20} MiB), "
        f"{len(stock.inner)} bytes decompressed in {stock.decompress_seconds:.2f} s")
    unchanged = stock.inner_bytes()
    dxe = [x if isinstance(x, tuple) else ("a DXE file", x) for x in dxe]
    pei = [x if isinstance(x, tuple) else ("a PEI file", x) for x in pei]
    for volume, files in ((stock.dxe, dxe), (stock.pei, pei)):
        for what, raw in files:
            try:
                f = fv.parse_file_bytes(raw)
            except ImageError as e:
                raise ImageError(f"{what}: {e}") from None
            reader.check(raw, what)
            # A PEIM may run in place: its image goes on its own alignment in the volume.
            placement = max(image_alignment(f) if volume is stock.pei else 1, f.alignment)
            at = volume.append(raw, placement)
            log(f"added {f.name} {f.type_name} {f.size} bytes "
                f"'{fv.ui_name(f.sections()) or ''}' at {at:#x} in {volume.name}"
                + (f", image on {placement:#x} from the volume start" if placement > 1 else ""))
    for volume, apriori_guid, names in ((stock.dxe, guids.DXE_APRIORI, apriori_dxe),
                                        (stock.pei, guids.PEI_APRIORI, apriori_pei)):
        if names:
            listed = add_apriori(volume, apriori_guid, names)
            log(f"apriori {apriori_guid}: {len(listed)} files")
    for volume in (stock.dxe, stock.pei):
        log(f"{volume.name}: {volume.free:#x} bytes free")
    inner = stock.inner_bytes()
    t1 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        ours = pool.submit(compress, inner)
        baseline = pool.submit(compress, unchanged) if measure and (dxe or pei) else None
        stream = ours.result()
        base_stream = baseline.result() if baseline else None
    t2 = time.monotonic()
    out = stock.wrap(stream)
    check(out)
    # The same reader as `list`: an image it would fault is not written.
    reader.check(out, "the image built")
    t3 = time.monotonic()
    line = f"lzma stream: stock {len(stock.stream)} bytes, ours {len(stream)} bytes"
    if base_stream is not None:
        line += (f", stock recompressed {len(base_stream)} bytes, added "
                 f"{len(stream) - len(base_stream)} bytes")
    else:
        line += f", added {len(stream) - len(stock.stream)} bytes"
    log(line)
    log(f"main volume: {Stock(out).main.free:#x} bytes free")
    log(f"time: parse {t1 - t0:.2f} s, compress {t2 - t1:.2f} s, wrap and check {t3 - t2:.2f} s, "
        f"total {t3 - t0:.2f} s")
    return out


def check(data):
    """Parses an image whole, every checksum included; returns the Stock view of it."""
    return Stock(data)


# ---------------------------------------------------------------------------------------------
# Listing

def list_image(data, project_names=None):
    """Text lines: every volume and file, nested into the compressed volumes, each fault named
    under its file; and the faults (reader.py)."""
    reading = reader.read(data, project_names)
    return reader.list_lines(reading), reading.faults


# ---------------------------------------------------------------------------------------------
# Figures

def _inner_with(data, dxe=(), pei=()):
    stock = Stock(data)
    for raw in dxe:
        stock.dxe.append(raw)
    for raw in pei:
        f = fv.parse_file_bytes(raw)
        stock.pei.append(raw, max(image_alignment(f), f.alignment))
    return stock.inner_bytes()


def figures(data, modules, focus="Quorvel", boards=()):
    """What our files cost in the compressed region. modules: [(name, kind, ffs bytes)];
    boards: [(board name, the driver's ffs bytes of that board)], each measured alone.
    Returns a dict: ffs sizes, the stock stream, the unchanged volumes recompressed, with the
    focus module alone and with every module, each board's driver alone, and the time of one
    compression."""
    stock = Stock(data)
    variants = {"unchanged": _inner_with(data)}
    for board, raw in boards:
        variants[("board", board)] = _inner_with(data, [raw])
    alone = [m for m in modules if m[0] == focus]
    if alone:
        variants[focus] = _inner_with(data, [m[2] for m in alone if m[1] == "driver"],
                                      [m[2] for m in alone if m[1] == "peim"])
    variants["all"] = _inner_with(data, [m[2] for m in modules if m[1] == "driver"],
                                  [m[2] for m in modules if m[1] == "peim"])

    def timed(inner):
        t = time.monotonic()
        return len(compress(inner)), time.monotonic() - t

    with concurrent.futures.ThreadPoolExecutor(len(variants)) as pool:
        done = {k: pool.submit(timed, v) for k, v in variants.items()}
        sizes = {k: f.result() for k, f in done.items()}
    base = sizes["unchanged"][0]
    result = {
        "ffs": {name: len(raw) for name, _, raw in modules},
        "stock_stream": len(stock.stream),
        "recompressed_stream": base,
        "added": {k: s - base for k, (s, _) in sizes.items()
                  if k != "unchanged" and not isinstance(k, tuple)},
        "compress_seconds": round(max(t for _, t in sizes.values()), 2),
    }
    if boards:
        result["boards"] = {board: {"ffs": len(raw), "added": sizes[("board", board)][0] - base}
                            for board, raw in boards}
    return result
