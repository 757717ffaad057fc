"""GUID text forms and the names this project gives its GUIDs."""
import os
import re
import uuid

from . import ImageError, shown

# \Z, not $: a GUID followed by a newline is not a GUID.
GUID_TEXT = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\Z")

# Volumes and files of the stock firmware image, found by these names, never by offset.
MAIN_VOLUME = "48DB5E17-707C-472D-91CD-1613E7EF51B0"
MAIN_FV_IMAGE_FILE = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"
LZMA_SECTION = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
PEI_VOLUME = "6938079B-B503-4E3D-9D24-B28337A25806"
DXE_VOLUME = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
DXE_APRIORI = "FC510EE7-FFDC-11D4-BD41-0080C73C8881"
PEI_APRIORI = "1B45CC0A-156A-428A-AF62-49864DA0E6E6"
FFS2_FILE_SYSTEM = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FFS3_FILE_SYSTEM = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"
# Ours: the sub-type of the FREEFORM_SUBTYPE_GUID section that carries a module's settings text
# in its FFS file (settings.py).
SETTINGS_SECTION = "9145EC51-B8C1-4099-99BB-1E06868706AC"

WELL_KNOWN = {
    MAIN_VOLUME: "main volume",
    MAIN_FV_IMAGE_FILE: "compressed volumes",
    LZMA_SECTION: "LZMA",
    PEI_VOLUME: "PEI volume",
    DXE_VOLUME: "DXE volume",
    DXE_APRIORI: "DXE apriori file",
    PEI_APRIORI: "PEI apriori file",
    FFS2_FILE_SYSTEM: "FFS2",
    FFS3_FILE_SYSTEM: "FFS3",
    SETTINGS_SECTION: "Quorvel settings",
}


def to_bytes(text, what="GUID"):
    """8-4-4-4-12 text to the 16 bytes of an EFI_GUID (first three fields little-endian)."""
    if not GUID_TEXT.match(text):
        raise ImageError(f"{what} {shown(text)}: expected a GUID of 8-4-4-4-12 hex digits")
    return uuid.UUID(text).bytes_le


def to_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def normalize(text, what="GUID"):
    return to_text(to_bytes(text, what))


_DEFINITION = re.compile(
    r"EFI_GUID\s+(g\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,"
    r"\s*\{([^}]*)\}\s*\}", re.S)


def parse_header(text):
    """{name: GUID text} for every `EFI_GUID gName = {...}` definition in a C++ header."""
    found = {}
    for m in _DEFINITION.finditer(text):
        tail = [int(b, 16) for b in m.group(5).replace(",", " ").split()]
        if len(tail) != 8:
            continue
        d1, d2, d3 = (int(m.group(i), 16) for i in (2, 3, 4))
        found[m.group(1)] = to_text(
            uuid.UUID(fields=(d1, d2, d3, tail[0], tail[1],
                              int.from_bytes(bytes(tail[2:]), "big"))).bytes_le)
    return found


def project_names(root=None):
    """The g...Guid names of the project's GUID headers."""
    if root is None:
        root = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    names = {}
    paths = [os.path.join(root, "Product", "Include", "Guid", "ModuleGuids.h")]
    proto = os.path.join(root, "Product", "Include", "Protocol")
    if os.path.isdir(proto):
        paths += sorted(os.path.join(proto, p) for p in os.listdir(proto) if p.endswith(".h"))
    for path in paths:
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                names.update(parse_header(f.read()))
    return names
