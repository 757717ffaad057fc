"""Firmware volumes, FFS files and sections: parsing, checks and building.

Layouts (all little-endian):
  volume header  ZeroVector[16] FileSystemGuid[16] FvLength:u64 '_FVH' Attributes:u32
                 HeaderLength:u16 Checksum:u16 ExtHeaderOffset:u16 Reserved:u8 Revision:u8
                 BlockMap {NumBlocks:u32 Length:u32}... {0,0}
  extended hdr   FvName[16] ExtHeaderSize:u32 (at ExtHeaderOffset, inside a pad file)
  file header    Name[16] HeaderSum:u8 FileSum:u8 Type:u8 Attributes:u8 Size:u24 State:u8
                 [ExtendedSize:u64 when FFS_ATTRIB_LARGE_FILE]
  section        Size:u24 Type:u8 [ExtendedSize:u32 when Size is 0xFFFFFF]
"""
import struct

from . import ImageError
from . import guids

FVB2_ERASE_POLARITY = 0x00000800
FVB2_ALIGNMENT_SHIFT = 16
FVB2_ALIGNMENT_MASK = 0x001F0000
FV_SIGNATURE = b"_FVH"

FILE_RAW, FILE_FREEFORM, FILE_SECURITY_CORE, FILE_PEI_CORE, FILE_DXE_CORE = 1, 2, 3, 4, 5
FILE_PEIM, FILE_DRIVER, FILE_COMBINED, FILE_APPLICATION, FILE_MM = 6, 7, 8, 9, 0x0A
FILE_FV_IMAGE, FILE_PAD = 0x0B, 0xF0
FILE_TYPES = {1: "RAW", 2: "FREEFORM", 3: "SECURITY_CORE", 4: "PEI_CORE", 5: "DXE_CORE",
              6: "PEIM", 7: "DRIVER", 8: "COMBINED_PEIM_DRIVER", 9: "APPLICATION", 0x0A: "MM",
              0x0B: "FIRMWARE_VOLUME_IMAGE", 0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE",
              0x0E: "MM_STANDALONE", 0x0F: "MM_CORE_STANDALONE", 0xF0: "PAD"}

ATTRIB_LARGE_FILE = 0x01
ATTRIB_DATA_ALIGNMENT_2 = 0x02
ATTRIB_FIXED = 0x04
ATTRIB_DATA_ALIGNMENT = 0x38
ATTRIB_CHECKSUM = 0x40
FIXED_FILE_CHECKSUM = 0xAA

STATE_HEADER_CONSTRUCTION = 0x01
STATE_HEADER_VALID = 0x02
STATE_DATA_VALID = 0x04
STATE_MARKED_FOR_UPDATE = 0x08
STATE_DELETED = 0x10
STATE_HEADER_INVALID = 0x20
STATE_FINISHED = STATE_HEADER_CONSTRUCTION | STATE_HEADER_VALID | STATE_DATA_VALID

SEC_COMPRESSION, SEC_GUID_DEFINED, SEC_DISPOSABLE = 0x01, 0x02, 0x03
SEC_PE32, SEC_PIC, SEC_TE, SEC_DXE_DEPEX, SEC_VERSION, SEC_UI = 0x10, 0x11, 0x12, 0x13, 0x14, 0x15
SEC_COMPAT16, SEC_FV_IMAGE, SEC_FREEFORM_GUID, SEC_RAW = 0x16, 0x17, 0x18, 0x19
SEC_PEI_DEPEX, SEC_MM_DEPEX = 0x1B, 0x1C
SECTION_TYPES = {0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32",
                 0x11: "PIC", 0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION",
                 0x15: "USER_INTERFACE", 0x16: "COMPATIBILITY16", 0x17: "FIRMWARE_VOLUME_IMAGE",
                 0x18: "FREEFORM_SUBTYPE_GUID", 0x19: "RAW", 0x1B: "PEI_DEPEX", 0x1C: "MM_DEPEX"}
GUIDED_PROCESSING_REQUIRED = 0x01

# Data alignments a file header can state: bits 3..5, and bit 1 for the large ones.
_ALIGNMENTS = [1, 16, 128, 512, 1 << 10, 4 << 10, 32 << 10, 64 << 10]
_ALIGNMENTS_2 = [128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20]


# The most a file's data is placed on in a volume: the largest page a UEFI image asks for
# (64 KiB, the AArch64 runtime granule). It bounds the pad file in front of a file.
MAX_PLACEMENT = 64 << 10


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def sum8(data):
    return sum(data) & 0xFF


def checksum8(data):
    """The byte that makes data plus itself sum to zero."""
    return (-sum(data)) & 0xFF


def sum16(data):
    return sum(struct.unpack_from(f"<{len(data) // 2}H", data)) & 0xFFFF


def file_alignment(attributes):
    index = (attributes & ATTRIB_DATA_ALIGNMENT) >> 3
    return (_ALIGNMENTS_2 if attributes & ATTRIB_DATA_ALIGNMENT_2 else _ALIGNMENTS)[index]


def alignment_attributes(alignment):
    """(attribute bits, stated alignment): the smallest stated alignment that covers the request."""
    for index, value in enumerate(_ALIGNMENTS):
        if value >= alignment:
            return index << 3, value
    for index, value in enumerate(_ALIGNMENTS_2):
        if value >= alignment:
            return (index << 3) | ATTRIB_DATA_ALIGNMENT_2, value
    raise ImageError(f"an alignment of {alignment:#x} bytes is more than a file can state")


# ---------------------------------------------------------------------------------------------
# Sections

class Section:
    def __init__(self, offset, type_, header_size, raw):
        self.offset = offset          # within the enclosing data
        self.type = type_
        self.header_size = header_size
        self.raw = raw                # header and data
        self.guid = None              # GUID-defined sections
        self.guided_attributes = 0
        self.data_offset = header_size

    @property
    def data(self):
        return self.raw[self.data_offset:]

    @property
    def body(self):
        """Everything after the common header (for GUID-defined, the GUID header too)."""
        return self.raw[self.header_size:]

    @property
    def type_name(self):
        return SECTION_TYPES.get(self.type, f"0x{self.type:02X}")


def parse_sections(data, base=0):
    """Sections of a file or of an encapsulating section's data, each 4-byte aligned."""
    data = bytes(data)
    sections = []
    offset = 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        type_ = data[offset + 3]
        header = 4
        if size == 0xFFFFFF:
            if offset + 8 > len(data):
                raise ImageError(f"section at {base + offset:#x}: cut short")
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header = 8
        if size < header or offset + size > len(data):
            raise ImageError(f"section at {base + offset:#x}: size {size:#x} does not fit "
                             f"(expected {header:#x}..{len(data) - offset:#x})")
        section = Section(base + offset, type_, header, data[offset:offset + size])
        if type_ == SEC_GUID_DEFINED:
            if size < header + 20:
                raise ImageError(f"GUID-defined section at {base + offset:#x}: header cut short")
            section.guid = guids.to_text(data[offset + header:offset + header + 16])
            section.data_offset, section.guided_attributes = struct.unpack_from(
                "<HH", data, offset + header + 16)
            if not header + 20 <= section.data_offset <= size:
                raise ImageError(f"GUID-defined section at {base + offset:#x}: data offset "
                                 f"{section.data_offset:#x}: expected {header + 20:#x}..{size:#x}")
        sections.append(section)
        offset = align_up(offset + size, 4)
    if offset < len(data):
        # Sections fill their file: what is left is too short to be one, and no reader knows it.
        raise ImageError(f"{len(data) - offset} bytes at {base + offset:#x} after the last "
                         f"section: expected the file to end with a section")
    return sections


def make_section(type_, payload, extra_header=b""):
    size = 4 + len(extra_header) + len(payload)
    if size < 0xFFFFFF:
        return size.to_bytes(3, "little") + bytes([type_]) + extra_header + payload
    return b"\xff\xff\xff" + bytes([type_]) + struct.pack("<I", size + 4) + extra_header + payload


def make_guided_section(guid_text, attributes, payload):
    # The data offset counts the common header, the GUID, the offset and the attributes.
    probe = make_section(SEC_GUID_DEFINED, payload, b"\0" * 20)
    header = len(probe) - len(payload)
    extra = guids.to_bytes(guid_text) + struct.pack("<HH", header, attributes)
    return make_section(SEC_GUID_DEFINED, payload, extra)


def ui_section(name):
    return make_section(SEC_UI, (name + "\0").encode("utf-16-le"))


def ui_name(sections):
    for s in sections:
        if s.type == SEC_UI:
            return s.data.decode("utf-16-le", "replace").split("\0")[0]
    return None


def join_sections(parts):
    """Concatenates section bytes, each started on a 4-byte boundary."""
    out = bytearray()
    for part in parts:
        out += b"\0" * (align_up(len(out), 4) - len(out))
        out += part
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# Files

class FfsFile:
    def __init__(self, offset, raw, erase_polarity):
        self.offset = offset          # within the volume
        self.raw = raw
        self.name = guids.to_text(raw[0:16])
        self.header_sum, self.file_sum, self.type, self.attributes = raw[16:20]
        stored = raw[23]
        self.state = (~stored & 0xFF) if erase_polarity else stored
        self.header_size = 32 if self.attributes & ATTRIB_LARGE_FILE else 24

    @property
    def size(self):
        return len(self.raw)

    @property
    def data(self):
        return self.raw[self.header_size:]

    @property
    def type_name(self):
        return FILE_TYPES.get(self.type, f"0x{self.type:02X}")

    @property
    def alignment(self):
        return file_alignment(self.attributes)

    def sections(self):
        if self.type in (FILE_PAD, FILE_RAW):
            return []
        return parse_sections(self.data, self.header_size)

    def live(self):
        """True when the highest state bit says the file is finished and not deleted."""
        state = self.state
        top = 0
        while state >> (top + 1):
            top += 1
        return self.state != 0 and (1 << top) in (STATE_DATA_VALID, STATE_MARKED_FOR_UPDATE)

    def check(self):
        """Refuses a file whose header or data checksum is wrong."""
        header = bytearray(self.raw[:self.header_size])
        header[17] = 0
        header[23] = 0
        if sum8(header) != 0:
            raise ImageError(f"file {self.name} at {self.offset:#x}: bad header checksum")
        if self.state & STATE_DATA_VALID:
            if self.attributes & ATTRIB_CHECKSUM:
                if (sum8(self.data) + self.file_sum) & 0xFF != 0:
                    raise ImageError(f"file {self.name} at {self.offset:#x}: bad file checksum")
            elif self.file_sum != FIXED_FILE_CHECKSUM:
                raise ImageError(f"file {self.name} at {self.offset:#x}: file checksum is "
                                 f"{self.file_sum:#04x}, not {FIXED_FILE_CHECKSUM:#04x}")


def make_file(name, type_, data, attributes=0, erase_polarity=True, state=STATE_FINISHED):
    """A finished FFS file: both checksums filled in, State written with the erase polarity."""
    large = 24 + len(data) > 0xFFFFFF
    if large:
        attributes |= ATTRIB_LARGE_FILE
    header_size = 32 if large else 24
    size = header_size + len(data)
    header = bytearray(header_size)
    header[0:16] = guids.to_bytes(name)
    header[18] = type_
    header[19] = attributes
    if large:
        struct.pack_into("<Q", header, 24, size)
    else:
        header[20:23] = size.to_bytes(3, "little")
    header[16] = checksum8(header)
    header[17] = checksum8(data) if attributes & ATTRIB_CHECKSUM else FIXED_FILE_CHECKSUM
    header[23] = (~state & 0xFF) if erase_polarity else state
    return bytes(header) + bytes(data)


def pad_file(size, erase_polarity=True):
    """A pad file of exactly size bytes; its data is erased flash."""
    if size < 24:
        raise ImageError(f"a pad file of {size} bytes is smaller than its header")
    fill = b"\xff" if erase_polarity else b"\0"
    return make_file("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", FILE_PAD, fill * (size - 24),
                     erase_polarity=erase_polarity)


def parse_file_bytes(raw, erase_polarity=True):
    """One FFS file given as bytes (an .ffs as the tool writes it)."""
    raw = bytes(raw)
    if len(raw) < 24:
        raise ImageError("not an FFS file: shorter than a file header")
    f = FfsFile(0, raw, erase_polarity)
    if len(raw) < f.header_size:
        raise ImageError("not an FFS file: shorter than its large-file header")
    size = (struct.unpack_from("<Q", raw, 24)[0] if f.header_size == 32
            else int.from_bytes(raw[20:23], "little"))
    if size != len(raw):
        raise ImageError(f"not an FFS file: header says {size:#x} bytes, the file has {len(raw):#x}")
    f.check()
    return f


# ---------------------------------------------------------------------------------------------
# Volumes

class Volume:
    def __init__(self, buf, offset=0):
        """Parses and checks the volume at buf[offset:]; refuses anything malformed."""
        buf = bytes(buf)
        if offset + 56 > len(buf) or buf[offset + 40:offset + 44] != FV_SIGNATURE:
            raise ImageError(f"no volume header at {offset:#x}")
        (self.file_system, self.length, _, self.attributes, self.header_length, self.checksum,
         self.ext_header_offset, _, self.revision) = struct.unpack_from(
             "<16sQ4sIHHHBB", buf, offset + 16)
        self.file_system = guids.to_text(self.file_system)
        self.offset = offset
        if offset + self.length > len(buf) or self.header_length > self.length:
            raise ImageError(f"volume at {offset:#x}: length {self.length:#x} does not fit "
                             f"(expected {self.header_length:#x}..{len(buf) - offset:#x})")
        if self.header_length < 56 + 8 or self.header_length % 8:
            raise ImageError(f"volume at {offset:#x}: header length {self.header_length:#x}: "
                             f"expected a multiple of 8 of at least 0x40")
        self.raw = bytearray(buf[offset:offset + self.length])
        if sum16(self.raw[:self.header_length]) != 0:
            raise ImageError(f"volume at {offset:#x}: bad header checksum")
        if self.file_system not in (guids.FFS2_FILE_SYSTEM, guids.FFS3_FILE_SYSTEM):
            raise ImageError(f"volume at {offset:#x}: file system {self.file_system} is not FFS")
        self.erase_polarity = bool(self.attributes & FVB2_ERASE_POLARITY)
        self.erased = b"\xff" if self.erase_polarity else b"\0"
        self.name = None
        self.ext_header = None
        self._parse_files()
        if self.ext_header_offset:
            self._parse_ext_header()

    def _parse_ext_header(self):
        """The extended header lies in the data of a pad file (the first file, as built); its
        size covers the name and lies inside that file."""
        e = self.ext_header_offset
        where = (f"volume at {self.offset:#x}: extended header offset {e:#x}: expected a "
                 f"4-byte aligned offset into the data of a pad file")
        holder = [f for f in self.files
                  if f.offset + f.header_size <= e and e + 20 <= f.offset + f.size]
        if e % 4 or not holder or holder[0].type != FILE_PAD:
            raise ImageError(where)
        f = holder[0]
        size = struct.unpack_from("<I", self.raw, e + 16)[0]
        if not 20 <= size <= f.offset + f.size - e:
            raise ImageError(f"volume at {self.offset:#x}: extended header size {size:#x}: "
                             f"expected 0x14..{f.offset + f.size - e:#x} (inside its pad file)")
        self.ext_header = (e, size)
        self.name = guids.to_text(self.raw[e:e + 16])

    @property
    def alignment(self):
        return 1 << ((self.attributes & FVB2_ALIGNMENT_MASK) >> FVB2_ALIGNMENT_SHIFT)

    @property
    def label(self):
        return self.name or f"at {self.offset:#x}"

    def _parse_files(self):
        self.files = []
        at = align_up(self.header_length, 8)
        while at + 24 <= self.length:
            head = self.raw[at:at + 24]
            if head == self.erased * 24:
                break
            attributes = head[19]
            header = 24
            if attributes & ATTRIB_LARGE_FILE:
                header = 32
                if at + 32 > self.length:
                    raise ImageError(f"volume {self.label}: file at {at:#x}: its large-file header "
                                     f"runs past the end of the volume at {self.length:#x}")
                size = struct.unpack_from("<Q", self.raw, at + 24)[0]
            else:
                size = int.from_bytes(head[20:23], "little")
            if size < header or at + size > self.length:
                raise ImageError(f"volume {self.label}: file at {at:#x} with size {size:#x} "
                                 f"does not fit (expected {header:#x}..{self.length - at:#x})")
            f = FfsFile(at, bytes(self.raw[at:at + size]), self.erase_polarity)
            f.check()
            self.files.append(f)
            at = align_up(at + size, 8)
        self.free_offset = min(at, self.length)
        if self.raw[self.free_offset:] != self.erased * (self.length - self.free_offset):
            raise ImageError(f"volume {self.label}: the space after the last file is not erased")

    @property
    def free(self):
        return self.length - self.free_offset

    def find(self, name):
        for f in self.files:
            if f.name == name and f.live():
                return f
        return None

    def append(self, ffs, placement=None):
        """Places a file in the free space, behind a pad file when its data alignment (or a
        stronger placement, counted from the volume start) needs one; returns its offset."""
        # .ffs files are written for volumes erased to ones; State is stored inverted there.
        f = parse_file_bytes(ffs, True)
        if not self.erase_polarity:
            ffs = bytes(ffs[:23]) + bytes([~ffs[23] & 0xFF]) + bytes(ffs[24:])
        if self.find(f.name):
            raise ImageError(f"volume {self.label} already holds a file {f.name}")
        if f.alignment > max(self.alignment, 8):
            raise ImageError(f"file {f.name} states {f.alignment:#x}-byte alignment, more than "
                             f"the volume's own {self.alignment:#x}")
        want = max(placement or 1, f.alignment)
        at = self.free_offset
        if want & (want - 1) or want > MAX_PLACEMENT:
            raise ImageError(f"file {f.name}: placement on {want:#x} bytes: expected a power of "
                             f"two up to {MAX_PLACEMENT:#x}")
        if (at + f.header_size) % want:
            # The first start behind a pad file (24 bytes at least, files on 8) that puts the
            # data on its alignment.
            start = at + 24 + (-(at + 24 + f.header_size)) % want
            if start % 8:
                raise ImageError(f"file {f.name}: cannot place its data on {want:#x} bytes")
            self._put(at, pad_file(start - at, self.erase_polarity))
            at = start
        self._put(at, bytes(ffs))
        return at

    def _put(self, at, raw):
        end = at + len(raw)
        if end > self.length:
            raise ImageError(f"volume {self.label}: no free space for {len(raw):#x} more bytes "
                             f"({self.length - at:#x} left)")
        self.raw[at:end] = raw
        f = FfsFile(at, raw, self.erase_polarity)
        self.files.append(f)
        self.free_offset = min(align_up(end, 8), self.length)
        if self.free_offset > end:
            self.raw[end:self.free_offset] = self.erased * (self.free_offset - end)

    def replace_with_pad(self, f):
        """Turns a file into a pad file of the same size (its data erased)."""
        self.raw[f.offset:f.offset + f.size] = pad_file(f.size, self.erase_polarity)
        self.files[self.files.index(f)] = FfsFile(
            f.offset, bytes(self.raw[f.offset:f.offset + f.size]), self.erase_polarity)

    def bytes(self):
        return bytes(self.raw)


def find_volumes(buf):
    """Every volume in buf, in order; nested volumes are not searched. A "_FVH" that is not
    the start of an FFS volume header is passed over, but a real volume that fails its checks
    is refused."""
    buf = bytes(buf)
    volumes = []
    at = 0
    while True:
        hit = buf.find(FV_SIGNATURE, at + 40)
        if hit < 0:
            return volumes
        start = hit - 40
        file_system = guids.to_text(buf[start + 16:start + 32]) if start >= 0 else None
        if file_system not in (guids.FFS2_FILE_SYSTEM, guids.FFS3_FILE_SYSTEM):
            at = start + 1
            continue
        v = Volume(buf, start)
        volumes.append(v)
        at = start + v.length


def make_volume(name, length, attributes=0x0004FEFF, block_size=0x1000, files=()):
    """A volume with an extended header naming it: for tests and fixtures."""
    header_length = 56 + 16
    erase = bool(attributes & FVB2_ERASE_POLARITY)
    raw = bytearray((b"\xff" if erase else b"\0") * length)
    header = bytearray(header_length)
    struct.pack_into("<16sQ4sIHHHBB", header, 16, guids.to_bytes(guids.FFS2_FILE_SYSTEM), length,
                     FV_SIGNATURE, attributes, header_length, 0, header_length + 24, 0, 2)
    struct.pack_into("<IIII", header, 56, length // block_size, block_size, 0, 0)
    struct.pack_into("<H", header, 50, (-sum16(header)) & 0xFFFF)
    raw[:header_length] = header
    ext = guids.to_bytes(name) + struct.pack("<I", 20)
    pad = make_file("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", FILE_PAD, ext + b"\xff" * 4,
                    erase_polarity=erase)
    raw[header_length:header_length + len(pad)] = pad
    v = Volume(raw)
    for f in files:
        v.append(f)
    return v
