"""The one reader of board files (Boards/*.toml).

A board file gives module settings by name; what it leaves out takes the reference board's
value (Boards/reference.toml, which gives every setting: this build's values). Reading fails
closed: an unknown key, a duplicate, a wrong type, a value beyond its setting's width, and a
value that would take no effect, be truncated or break what the driver relies on are refused
with one message that names the file, the line, the setting, the value and the expected form.

Everything else that needs a board (the image build, quorvel-sim, the QEMU runners, the
platform-image tool and the bench) reads it through this module or through a form it wrote:
the generated settings header, the settings report, the JSON of `tools/board show --json`, and
the text carried in the module's FFS file.
"""

import difflib
import json
import os
import re
import struct
import sys
import tomllib
import zlib
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tools" / "lib"))
import text_input  # noqa: E402  the bounded reading of a text input, shared with module files
BOARDS_DIR = SOURCE_DIR / "Boards"
REFERENCE = "reference"

# A board file is a page of text; anything larger is not one.
MAX_FILE_BYTES = 64 * 1024
# The walk handles any depth, but a PCI hierarchy this deep is a mistake in the file.
MAX_PATH_ENTRIES = 16
MAX_QEMU_DEVICES = 32
MAX_BASE_NAME = 32
MAX_DESCRIPTION = 200
BOARD_NAME = re.compile(r"[a-z0-9][a-z0-9-]{0,47}\Z")

# The console's two UARTs: fixed legacy port-I/O bases, whatever the board says.
CONSOLE_UART_BASES = (0x3F8, 0x2F8)
# The highest register index the driver touches (MSR).
HIGHEST_UART_REGISTER = 6
# A PCI function's configuration space as the CF8 mechanism reaches it, and where the
# capability list (home of a PMCSR) begins.
CONFIG_SPACE_END = 0x100
CAPABILITIES_START = 0x40
# Bits of DebugPropertyMask that mean something to the kit: 0x01 asserts, 0x02 DEBUG lines,
# 0x04 DEBUG code, 0x08 clear memory, 0x10 breakpoint, 0x20 dead loop.
DEBUG_PROPERTY_BITS = 0x3F
# FCR bits of SerialFifoControl: 0x01 FIFOs on, 0x20 64-byte FIFO (the two ever written), and
# the receive and transmit FIFO resets 0x02 and 0x04, which the console issues itself.
FIFO_CONTROL_BITS = 0x27
# Only LCR bits 0-5 (word length, stop bits, parity) are written; 6 is break, 7 DLAB.
LINE_CONTROL_BITS = 0x3F
# The deepest transmit FIFO of a 16550-compatible UART, in 64-byte mode.
LARGEST_TX_FIFO = 64
# Every string the bound is checked against is a formatted line of at most 255 characters.
LONGEST_MEASURED_STRING = 255


class BoardError(Exception):
    """A refused board: str() is the one line to print."""


class Setting:
    def __init__(self, name, kind, bits=0, meaning=""):
        self.name = name
        self.kind = kind  # "uint", "bool", "ascii" or "path"
        self.bits = bits
        self.meaning = meaning

    def expected(self):
        if self.kind == "uint":
            return f"a {self.bits}-bit unsigned integer, 0..{hex((1 << self.bits) - 1)}"
        if self.kind == "bool":
            return "true or false"
        if self.kind == "ascii":
            return f"a string of 1..{MAX_BASE_NAME} printable ASCII characters"
        return ("a list of entries, bridges first and the UART last: "
                "[[SerialPciDevicePath]] Device = 0..31, Function = 0..7, "
                "PowerControlOffset = 0 or an even offset 0x40..0xFE")


# MODULE_SETTINGS, field by field, in the record's order (Product/Include/ModuleSettings.h).
SETTINGS = [
    Setting("RequiredFirmwareRevision", "uint", 32,
            "lowest system table Hdr.Revision the image accepts; 0 = no test"),
    Setting("UnloadSupported", "uint", 8, "non-zero: the image can be unloaded"),
    Setting("DebugLevelInitialMask", "uint", 32, "first debug print mask; non-zero is final"),
    Setting("DebugLevelPresetWord", "uint", 64,
            "without configuration tables: bit 63 set gives the mask in bits 0..31"),
    Setting("DebugPropertyMask", "uint", 8,
            "0x01 asserts, 0x02 DEBUG, 0x10 breakpoint, 0x20 dead loop"),
    Setting("FixedPrintLevelMask", "uint", 32, "levels DEBUG call sites may print"),
    Setting("ModuleBaseName", "ascii", 0, "first field of every assertion line"),
    Setting("MaximumAsciiStringLength", "uint", 32, "bound on string lengths; 0 = none"),
    Setting("SerialUseMmio", "bool", 0, "UART registers memory-mapped instead of port I/O"),
    Setting("SerialRegisterStride", "uint", 32, "bytes between UART registers"),
    Setting("SerialFifoControl", "uint", 8, "FCR: 0x01 FIFOs on, 0x20 64-byte FIFO"),
    Setting("SerialBaseAddress", "uint", 64,
            "UART base with an empty path; given to an empty BAR otherwise"),
    Setting("SerialPciDevicePath", "path", 0, "PCI path to the UART, bridges first"),
    Setting("SerialLineControl", "uint", 8, "LCR bits 0..5: data bits, parity, stop bits"),
    Setting("SerialExtendedTxFifoSize", "uint", 32, "burst with a 64-byte FIFO"),
    Setting("SerialHardwareFlowControl", "bool", 0, "obey CTS and DSR before each byte"),
    Setting("SerialDetectCable", "bool", 0, "with flow control: demand DSR as well as CTS"),
    Setting("LpcIoDecodeRanges", "uint", 16, "LPC I/O decode ranges"),
    Setting("LpcIoDecodeMask", "uint", 16, "sideband decode bits the bring-up owns"),
    Setting("LpcIoEnables", "uint", 16, "LPC I/O decode enables"),
    Setting("LpcIoEnablesMask", "uint", 16, "sideband enable bits the bring-up owns"),
]
BY_NAME = {s.name: s for s in SETTINGS}
PATH_FIELDS = {"Device": (0, 31), "Function": (0, 7), "PowerControlOffset": (0, 0xFE)}
PATH_ENTRY_KEYS = set(PATH_FIELDS) | {"Qemu"}
TOP_KEYS = {"description", "qemu"} | set(BY_NAME)
QEMU_KEYS = {"legacySerial", "devices"}
# The device models a board's QEMU machine may add: PCI UARTs and the bridges they sit
# behind. Their properties are plain words; no file, chardev or option of the runner's.
QEMU_DEVICE_MODELS = {"pci-serial", "pci-serial-2x", "pci-serial-4x", "pci-bridge",
                      "pcie-root-port", "pcie-pci-bridge", "i82801b11-bridge",
                      "x3130-upstream", "xio3130-downstream"}
QEMU_DEVICE_TEXT = re.compile(r"[a-z0-9-]+(,[a-z_]+=[A-Za-z0-9_.]+)*\Z")


def shown(value, limit=40):
    """A value as a message shows it: shortened, control and non-ASCII characters escaped."""
    if isinstance(value, bool):
        text = "true" if value else "false"
    elif isinstance(value, int):
        text = hex(value) if value >= 10 or value < 0 else str(value)
    elif isinstance(value, str):
        text = '"' + value + '"'
    elif isinstance(value, (list, dict)):
        text = json.dumps(value, ensure_ascii=False)
    else:
        text = repr(value)
    if len(text) > limit:
        text = text[:limit - 3] + "..."
    out = []
    for ch in text:
        code = ord(ch)
        if code < 0x20 or code == 0x7F or code > 0x7E:
            out.extend(f"\\x{b:02x}" for b in ch.encode("utf-8", "surrogatepass"))
        else:
            out.append(ch)
    return "".join(out)


def shown_key(key):
    """A key as a message shows it: escaped and shortened, without the quotes of a string."""
    text = shown(str(key))
    return text[1:-1] if text.endswith('"') else text[1:]


def display_path(path):
    path = Path(path)
    try:
        return str(path.resolve().relative_to(SOURCE_DIR))
    except ValueError:
        return str(path)


class Located:
    """A value with the line it was written on."""

    def __init__(self, value, line):
        self.value = value
        self.line = line


def _key_lines(text, where):
    """Each key of the file with its line: {table: {key: line}}, tables named "" (the top),
    "qemu" and "SerialPciDevicePath#N". Refuses a duplicate key with both lines; tomllib
    would refuse it too, but without naming the setting."""
    tables = {"": {}}
    current = ""
    entries = 0
    header = re.compile(r"\s*(\[\[?)\s*([A-Za-z0-9_.\"-]+)\s*(\]\]?)\s*(#.*)?\Z")
    assignment = re.compile(r"\s*([A-Za-z0-9_-]+|\"[^\"]*\")\s*=")
    in_multiline = False
    for number, line in enumerate(text.split("\n"), start=1):
        if in_multiline:
            if line.count('"""') % 2 == 1 or line.count("'''") % 2 == 1:
                in_multiline = False
            continue
        m = header.match(line)
        if m and not line.lstrip().startswith("#"):
            name = m.group(2).strip('"')
            if m.group(1) == "[[":
                if name != "SerialPciDevicePath":
                    raise BoardError(f"{where}:{number}: [[{shown_key(name)}]]: "
                                     "the only list of entries is [[SerialPciDevicePath]]")
                entries += 1
                current = f"SerialPciDevicePath#{entries}"
                tables[current] = {"": number}
            else:
                if name in tables:
                    raise BoardError(f"{where}:{number}: [{name}] given twice "
                                     f"(first at line {tables[name]['']}): a table is given once")
                current = name
                tables[current] = {"": number}
            continue
        m = assignment.match(line)
        if m:
            key = m.group(1).strip('"')
            keys = tables[current]
            if key in keys:
                raise BoardError(f"{where}:{number}: {key}: duplicate key (first at line "
                                 f"{keys[key]}): expected each key once")
            keys[key] = number
            rest = line[m.end():]
            if rest.count('"""') % 2 == 1 or rest.count("'''") % 2 == 1:
                in_multiline = True
    return tables


def _first_line(text, key):
    """The line where a key is first written in a form the line scan does not take (a dotted
    key): for the message only."""
    for number, line in enumerate(text.split("\n"), start=1):
        if re.match(rf"\s*\[*\s*\"?{re.escape(key)}\b", line):
            return number
    return 1


def _read_text(path):
    where = display_path(path)
    try:
        text = text_input.read_text(path, MAX_FILE_BYTES, "a board file")
    except text_input.TextInputError as error:
        at = f"{where}:{error.line}" if error.line else where
        raise BoardError(f"{at}: {error.reason}") from None
    if text.startswith("\ufeff"):
        raise BoardError(f"{where}:1: starts with a byte-order mark: expected plain UTF-8")
    for number, line in enumerate(text.split("\n"), start=1):
        bad = text_input.control_character(line.replace("\r", ""))
        if bad is not None:
            raise BoardError(f"{where}:{number}: control character {shown(bad)}: "
                             "expected text (only tabs as white space)")
    return text


def _checked_value(at, setting, value):
    """A setting's value checked for its type and width, wherever it was given; at is where
    (FILE:LINE, or "command line") for the message."""
    name = setting.name
    if setting.kind == "uint":
        highest = hex((1 << setting.bits) - 1)
        if isinstance(value, bool) or not isinstance(value, int):
            raise BoardError(f"{at}: {name} = {shown(value)}: expected a {setting.bits}-bit "
                             f"unsigned integer (decimal or 0x hex), 0..{highest}")
        if not 0 <= value < (1 << setting.bits):
            raise BoardError(f"{at}: {name} = {shown(value)}: beyond its {setting.bits} bits: "
                             f"expected 0..{highest}")
    elif setting.kind == "bool":
        if not isinstance(value, bool):
            raise BoardError(f"{at}: {name} = {shown(value)}: expected true or false")
    elif setting.kind == "ascii":
        if (not isinstance(value, str) or not 1 <= len(value) <= MAX_BASE_NAME
                or any(not 0x20 <= ord(ch) <= 0x7E for ch in value)):
            raise BoardError(f"{at}: {name} = {shown(value)}: expected " + setting.expected())
    return value


def _path(where, tables, raw):
    if not isinstance(raw, list):
        line = tables[""].get("SerialPciDevicePath", 0)
        raise BoardError(f"{where}:{line}: SerialPciDevicePath = {shown(raw)}: expected "
                         + BY_NAME["SerialPciDevicePath"].expected())
    if len(raw) > MAX_PATH_ENTRIES:
        raise BoardError(f"{where}: SerialPciDevicePath has {len(raw)} entries: expected at "
                         f"most {MAX_PATH_ENTRIES}")
    entries = []
    for index, entry in enumerate(raw, start=1):
        table = tables.get(f"SerialPciDevicePath#{index}")
        if table is None or not isinstance(entry, dict):
            line = tables[""].get("SerialPciDevicePath", 0)
            raise BoardError(f"{where}:{line}: SerialPciDevicePath: write each entry as a "
                             "[[SerialPciDevicePath]] table with Device, Function and "
                             "PowerControlOffset on lines of their own")
        head = table[""]
        for key in entry:
            if key not in PATH_ENTRY_KEYS:
                raise BoardError(f"{where}:{table.get(key, head)}: SerialPciDevicePath entry "
                                 f"{index}: unknown key {shown(key)}: expected Device, Function, "
                                 "PowerControlOffset or Qemu")
        if set(entry) != set(k for k in table if k):
            raise BoardError(f"{where}:{head}: SerialPciDevicePath entry {index}: write each "
                             "key as `Name = value` on a line of its own")
        if "Device" not in entry:
            raise BoardError(f"{where}:{head}: SerialPciDevicePath entry {index}: Device is "
                             "missing: expected Device = 0..31")
        out = {"line": head}
        for key, (low, high) in PATH_FIELDS.items():
            value = entry.get(key, 0)
            line = table.get(key, head)
            label = f"SerialPciDevicePath entry {index}: {key}"
            if isinstance(value, bool) or not isinstance(value, int):
                shown_high = f"{high:#x}" if high > 31 else str(high)
                raise BoardError(f"{where}:{line}: {label} = {shown(value)}: expected an "
                                 f"integer {low}..{shown_high}")
            if key == "Device" and not low <= value <= high:
                raise BoardError(f"{where}:{line}: {label} = {shown(value)}: a PCI device "
                                 "number is 0..31")
            if key == "Function" and not low <= value <= high:
                raise BoardError(f"{where}:{line}: {label} = {shown(value)}: a PCI function "
                                 "number is 0..7")
            if key == "PowerControlOffset" and value != 0:
                if value < 0 or value >= CONFIG_SPACE_END:
                    raise BoardError(f"{where}:{line}: {label} = {shown(value)}: beyond "
                                     "configuration space: expected 0 (no power handling) or "
                                     "an even offset 0x40..0xFE")
                if value & 1:
                    raise BoardError(f"{where}:{line}: {label} = {shown(value)}: odd, and PMCSR "
                                     "is reached with 16-bit accesses: expected an even offset "
                                     "0x40..0xFE")
                if value < CAPABILITIES_START:
                    raise BoardError(f"{where}:{line}: {label} = {shown(value)}: inside the "
                                     "standard header, where clearing bits 1:0 would hit "
                                     "another register: expected 0 or an even offset 0x40..0xFE")
            out[key] = value
        qemu = entry.get("Qemu")
        if qemu is not None:
            if not isinstance(qemu, str) or not QEMU_DEVICE_TEXT.match(qemu) \
                    or qemu.split(",")[0] not in QEMU_DEVICE_MODELS:
                raise BoardError(f"{where}:{table.get('Qemu', head)}: SerialPciDevicePath entry "
                                 f"{index}: Qemu = {shown(qemu)}: expected one of "
                                 f"{', '.join(sorted(QEMU_DEVICE_MODELS))}, with "
                                 "name=value properties of plain words")
            out["Qemu"] = qemu
        entries.append(out)
    return entries


def _qemu(where, tables, raw):
    line = tables.get("qemu", {}).get("", tables[""].get("qemu", 0))
    if not isinstance(raw, dict):
        raise BoardError(f"{where}:{line}: qemu = {shown(raw)}: expected a [qemu] table")
    keys = tables.get("qemu", {})
    for key in raw:
        if key not in QEMU_KEYS:
            raise BoardError(f"{where}:{keys.get(key, line)}: qemu.{key}: unknown key: expected "
                             "legacySerial or devices")
    out = {"legacySerial": True, "devices": []}
    if "legacySerial" in raw:
        if not isinstance(raw["legacySerial"], bool):
            raise BoardError(f"{where}:{keys.get('legacySerial', line)}: qemu.legacySerial = "
                             f"{shown(raw['legacySerial'])}: expected true or false")
        out["legacySerial"] = raw["legacySerial"]
    if "devices" in raw:
        devices = raw["devices"]
        at = keys.get("devices", line)
        if not isinstance(devices, list) or len(devices) > MAX_QEMU_DEVICES:
            raise BoardError(f"{where}:{at}: qemu.devices = {shown(devices)}: expected a list "
                             f"of at most {MAX_QEMU_DEVICES} device texts")
        for device in devices:
            if not isinstance(device, str) or not QEMU_DEVICE_TEXT.match(device) \
                    or device.split(",")[0] not in QEMU_DEVICE_MODELS:
                raise BoardError(f"{where}:{at}: qemu.devices: {shown(device)}: expected one "
                                 f"of {', '.join(sorted(QEMU_DEVICE_MODELS))}, with "
                                 "name=value properties of plain words")
        out["devices"] = list(devices)
    return out


def parse_board_file(path):
    """The board file's own values: {"name", "file", "description", "given": {setting:
    Located}, "qemu"}. Refuses what is malformed in the file itself; the checks that need the
    effective settings are in resolve()."""
    path = Path(path)
    where = display_path(path)
    name = path.stem
    if path.suffix != ".toml" or not BOARD_NAME.match(name):
        raise BoardError(f"{where}: a board file is named NAME.toml, NAME being lower-case "
                         "letters, digits and '-' (at most 48)")
    text = _read_text(path)
    tables = _key_lines(text, where)
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        message = str(error)
        m = re.search(r"\(at line (\d+), column \d+\)", message)
        line = m.group(1) if m else "?"
        reason = re.sub(r"\s*\(at line.*\)", "", message) or "not TOML"
        raise BoardError(f"{where}:{line}: {reason}: expected TOML "
                         "(Name = value, [qemu], [[SerialPciDevicePath]])") from None
    given = {}
    for key, value in document.items():
        line = tables[""].get(key) or tables.get(key, {}).get("") or _first_line(text, key)
        if key not in TOP_KEYS:
            close = difflib.get_close_matches(key, sorted(TOP_KEYS), n=1)
            hint = f" (did you mean {close[0]}?)" if close else ""
            raise BoardError(f"{where}:{line}: {shown_key(key)}: unknown "
                             f"setting{hint}: expected a field of MODULE_SETTINGS, description "
                             "or [qemu] (Boards/README.md)")
        if key == "description" or key == "qemu" or key == "SerialPciDevicePath":
            continue
        setting = BY_NAME[key]
        if key not in tables[""]:
            raise BoardError(f"{where}:{line}: {key}: write each setting as `{key} = value` on a "
                             "line of its own, before any table")
        given[key] = Located(_checked_value(f"{where}:{line}", setting, value), line)
    written = set(tables[""]) - {""}
    parsed = set(document) - {k for k in ("qemu", "SerialPciDevicePath") if k not in written}
    if parsed != written:
        stray = sorted(written ^ parsed)
        raise BoardError(f"{where}: {', '.join(stray) or 'a key'}: write each key as "
                         "`Name = value` on a line of its own (no dotted keys or inline tables)")
    if "SerialPciDevicePath" in document:
        raw = document["SerialPciDevicePath"]
        entries = _path(where, tables, raw)
        line = tables[""].get("SerialPciDevicePath") or (entries[0]["line"] if entries else 0)
        given["SerialPciDevicePath"] = Located(entries, line)
    description = document.get("description", "")
    if not isinstance(description, str) or len(description) > MAX_DESCRIPTION or \
            any(not 0x20 <= ord(ch) <= 0x7E for ch in description):
        raise BoardError(f"{where}:{tables[''].get('description', 0)}: description = "
                         f"{shown(description)}: expected one line of printable ASCII, at most "
                         f"{MAX_DESCRIPTION} characters")
    qemu = _qemu(where, tables, document["qemu"]) if "qemu" in document else \
        {"legacySerial": True, "devices": []}
    return {"name": name, "file": path, "where": where, "description": description,
            "given": given, "qemu": qemu}


def board_path(name_or_file):
    """A board by name (Boards/NAME.toml) or by file (anything with a '/' or '.toml')."""
    text = str(name_or_file)
    if "/" in text or text.endswith(".toml"):
        return Path(text)
    if not BOARD_NAME.match(text):
        raise BoardError(f"board {shown(text)}: expected a board name (lower-case letters, "
                         "digits, '-') or a .toml file")
    path = BOARDS_DIR / f"{text}.toml"
    if not path.exists():
        raise BoardError(f"board {text}: no Boards/{text}.toml (tools/board list shows them)")
    return path


def board_names():
    return sorted(p.stem for p in BOARDS_DIR.glob("*.toml"))


def parse_override(text):
    """NAME=VALUE as the command line gives it; the value in the file's syntax."""
    name, sep, value = text.partition("=")
    name = name.strip()
    if not sep or not name:
        raise BoardError(f"override {shown(text)}: expected NAME=VALUE, such as "
                         "SerialFifoControl=0x01")
    if name not in BY_NAME:
        raise BoardError(f"override {shown(text)}: {name}: unknown setting: expected a field "
                         "of MODULE_SETTINGS")
    setting = BY_NAME[name]
    if setting.kind == "path":
        raise BoardError(f"override {name}: the PCI path is given in a board file, not on "
                         "the command line")
    try:
        value = tomllib.loads(f"v = {value.strip()}")["v"]
    except tomllib.TOMLDecodeError:
        # A string may be given bare (ModuleBaseName=Quorvel); anything else is checked as the
        # text it is, and refused for its form.
        pass
    return name, _checked_value("command line", setting, value)


def load(name_or_file, overrides=()):
    """The effective settings of a board: {"name", "file", "description", "qemu", "settings":
    {name: {"value", "origin", "line"}}}, the origins being "reference", "board" or
    "override". Refuses a board whose settings, taken together, would not work."""
    path = board_path(name_or_file)
    board = parse_board_file(path)
    reference_path = BOARDS_DIR / f"{REFERENCE}.toml"
    is_reference = path.resolve() == reference_path.resolve()
    reference = board if is_reference else parse_board_file(reference_path)
    missing = [s.name for s in SETTINGS if s.name not in reference["given"]]
    if missing:
        raise BoardError(f"{reference['where']}: the reference board gives every setting; "
                         f"missing: {', '.join(missing)}")
    settings = {}
    for s in SETTINGS:
        if s.name in board["given"] and not is_reference:
            located = board["given"][s.name]
            settings[s.name] = {"value": located.value, "origin": "board", "line": located.line}
        else:
            located = reference["given"][s.name]
            settings[s.name] = {"value": located.value, "origin": "reference",
                                "line": located.line}
    for text in overrides:
        name, value = parse_override(text)
        settings[name] = {"value": value, "origin": "override", "line": 0}
    result = {"name": board["name"], "file": path, "where": board["where"],
              "reference_where": reference["where"], "description": board["description"],
              "qemu": board["qemu"], "settings": settings}
    _check_together(result)
    return result


def origin_text(board, name):
    entry = board["settings"][name]
    if entry["origin"] == "reference":
        return f"reference ({board['reference_where']}:{entry['line']})"
    if entry["origin"] == "board":
        return f"board ({board['where']}:{entry['line']})"
    return "command line"


def _check_together(board):
    """The checks between settings: each names the setting whose value does not work, where
    that value came from, and what would."""
    values = {name: entry["value"] for name, entry in board["settings"].items()}

    def refuse(name, reason):
        entry = board["settings"][name]
        if entry["origin"] == "board":
            where = f"{board['where']}:{entry['line']}"
        elif entry["origin"] == "reference":
            where = f"{board['reference_where']}:{entry['line']}"
        else:
            where = f"{board['where']} (command line)"
        raise BoardError(f"{where}: {name} = {shown(entry['value'])}: {reason}")

    path = values["SerialPciDevicePath"]
    mmio = values["SerialUseMmio"]
    stride = values["SerialRegisterStride"]
    base = values["SerialBaseAddress"]
    fifo = values["SerialFifoControl"]
    given = lambda name: board["settings"][name]["origin"] != "reference"  # noqa: E731

    if mmio:
        refuse("SerialUseMmio", "the console's UARTs are the legacy port-I/O UARTs at 0x3F8 and "
               "0x2F8, which memory-mapped access would turn into writes to RAM at those "
               "addresses: expected false")
    if stride == 0:
        refuse("SerialRegisterStride", "every register would be at the base: expected 1 or more")
    if base > 0xFFFF:
        refuse("SerialBaseAddress", "beyond port I/O, where the port is only the low 16 bits "
               "of the address: expected 0x1..0xFFFF")
    top = max(CONSOLE_UART_BASES + (base,)) + HIGHEST_UART_REGISTER * stride
    if top > 0xFFFF:
        refuse("SerialRegisterStride", f"the UART's registers would end at {top:#x}, past "
               "the 16-bit I/O space, and be truncated: expected a stride that keeps base + "
               "6 x stride at most 0xFFFF")
    if base == 0:
        refuse("SerialBaseAddress", "0 means no UART, and the console's start-up would fail "
               "its assertion: expected the UART's base" if not path else
               "an empty BAR would be given 0, which the walk reads as no UART: expected the "
               "address for an empty I/O BAR")
    if path and base & 7:
        refuse("SerialBaseAddress", "an I/O BAR holds 8-byte-aligned addresses, so an empty "
               "BAR would get a truncated base: expected a multiple of 8")
    if fifo & ~FIFO_CONTROL_BITS:
        refuse("SerialFifoControl", f"bits {fifo & ~FIFO_CONTROL_BITS & 0xFF:#04x} are never "
               "written to a UART: expected bits of 0x27 (0x01 FIFOs on, 0x20 64-byte FIFO, "
               "0x02 and 0x04 the FIFO resets)")
    if fifo & 0x20 and not fifo & 0x01:
        refuse("SerialFifoControl", "0x20 (64-byte FIFO) takes no effect without 0x01 (FIFOs "
               "on): expected 0x21, 0x01 or neither")
    extended = values["SerialExtendedTxFifoSize"]
    if fifo & 0x21 == 0x21:
        if not 1 <= extended <= LARGEST_TX_FIFO:
            refuse("SerialExtendedTxFifoSize", "the burst written after the transmitter is "
                   f"empty must fit the 64-byte FIFO and be at least one byte: expected "
                   f"1..{LARGEST_TX_FIFO}")
    elif given("SerialExtendedTxFifoSize"):
        refuse("SerialExtendedTxFifoSize", "takes no effect: it is the burst only when "
               "SerialFifoControl has 0x01 and 0x20; expected no SerialExtendedTxFifoSize, or "
               "SerialFifoControl with 0x21")
    line = values["SerialLineControl"]
    if line & ~LINE_CONTROL_BITS:
        refuse("SerialLineControl", "only bits 0..5 are written (0x40 is break and 0x80 the "
               "divisor latch): expected 0x00..0x3F")
    if values["SerialDetectCable"] and not values["SerialHardwareFlowControl"]:
        refuse("SerialDetectCable", "cable detection takes effect only with flow control: "
               "expected SerialHardwareFlowControl = true as well, or false here")
    properties = values["DebugPropertyMask"]
    if properties & ~DEBUG_PROPERTY_BITS:
        refuse("DebugPropertyMask", f"bits {properties & ~DEBUG_PROPERTY_BITS:#04x} mean "
               "nothing: expected bits of 0x3F (0x01 asserts, 0x02 DEBUG, 0x10 breakpoint, "
               "0x20 dead loop)")
    if properties & 0x30 and not properties & 0x01:
        refuse("DebugPropertyMask", "the breakpoint (0x10) and the dead loop (0x20) follow a "
               "failed assertion, and 0x01 (asserts) is clear: expected 0x01 with them")
    preset = values["DebugLevelPresetWord"]
    if preset & 0x7FFFFFFF00000000:
        refuse("DebugLevelPresetWord", "bits 32..62 are ignored: expected bit 63 and the mask "
               "in bits 0..31 (0x80000000_xxxxxxxx), or 0")
    if preset and not preset >> 63:
        refuse("DebugLevelPresetWord", "without bit 63 the word is not used: expected "
               "0x8000000000000000 | mask, or 0")
    bound = values["MaximumAsciiStringLength"]
    if bound > LONGEST_MEASURED_STRING:
        refuse("MaximumAsciiStringLength", "takes no effect: the strings it bounds are "
               f"formatted lines of at most {LONGEST_MEASURED_STRING} characters; expected 0 "
               f"(no bound) or 1..{LONGEST_MEASURED_STRING}")


# ---------------------------------------------------------------------------------------------
# What is written from a board.

def value_text(name, value):
    setting = BY_NAME[name]
    if setting.kind == "bool":
        return "true" if value else "false"
    if setting.kind == "ascii":
        return '"' + value + '"'
    if setting.kind == "path":
        if not value:
            return "[]"
        parts = []
        for entry in value:
            part = f"{entry['Device']:02x}.{entry['Function']}"
            if entry["PowerControlOffset"]:
                part += f" pm {entry['PowerControlOffset']:#04x}"
            parts.append(part)
        return "[" + ", ".join(parts) + "]"
    digits = max(1, setting.bits // 4)
    return f"0x{value:0{digits}X}"


def cpp_header(board):
    """The settings record of a board, for Product/Include/ModuleSettings.h to include."""
    values = {name: entry["value"] for name, entry in board["settings"].items()}
    lines = [
        f"// Generated by tools/board from {board['where']}: the settings of board "
        f"'{board['name']}'. Do not edit.",
        "#pragma once",
        "",
        "// The PCI path to the console UART, ended by the end entry.",
        "inline constexpr SERIAL_PCI_PATH_ENTRY BUILD_SERIAL_PCI_DEVICE_PATH[] = {",
    ]
    for entry in values["SerialPciDevicePath"]:
        lines.append(f"    {{0x{entry['Device']:02X}, 0x{entry['Function']:02X}, "
                     f"0x{entry['PowerControlOffset']:04X}}},")
    lines.append("    {SERIAL_PCI_PATH_END, 0x00, 0x0000}};")
    lines.append("static_assert(SerialPciPathIsWellFormed(BUILD_SERIAL_PCI_DEVICE_PATH),")
    lines.append('              "SerialPciDevicePath: PowerControlOffset must be even and below '
                 '0x100");')
    lines.append("")
    lines.append("inline constexpr MODULE_SETTINGS BUILD_SETTINGS = {")
    for s in SETTINGS:
        value = values[s.name]
        if s.kind == "path":
            text = "BUILD_SERIAL_PCI_DEVICE_PATH"
        elif s.kind == "bool":
            text = "TRUE" if value else "FALSE"
        elif s.kind == "ascii":
            text = json.dumps(value)
        else:
            text = f"0x{value:X}" + ("ULL" if s.bits == 64 else "U" if s.bits == 32 else "")
        lines.append(f"    /* {s.name} */ {text},")
    lines.append("};")
    lines.append("")
    lines.append("// Backstops: each value sits in the field of its name, at the width the board "
                 "tool checked.")
    for s in SETTINGS:
        value = values[s.name]
        if s.kind == "uint":
            lines.append(f"static_assert(sizeof(MODULE_SETTINGS::{s.name}) * 8 == {s.bits} && "
                         f"BUILD_SETTINGS.{s.name} == 0x{value:X}ULL, \"{s.name}\");")
        elif s.kind == "bool":
            lines.append(f"static_assert(sizeof(MODULE_SETTINGS::{s.name}) == 1 && "
                         f"BUILD_SETTINGS.{s.name} == {'TRUE' if value else 'FALSE'}, "
                         f"\"{s.name}\");")
    lines.append("static_assert(!BUILD_SETTINGS.SerialDetectCable || "
                 "BUILD_SETTINGS.SerialHardwareFlowControl,")
    lines.append('              "SerialDetectCable needs SerialHardwareFlowControl");')
    lines.append("static_assert(BUILD_SETTINGS.SerialRegisterStride != 0, "
                 '"SerialRegisterStride");')
    return "\n".join(lines) + "\n"


def report_text(board):
    """The settings report of a build: each setting, its value and where it came from."""
    width = max(len(s.name) for s in SETTINGS)
    values = [value_text(s.name, board["settings"][s.name]["value"]) for s in SETTINGS]
    value_width = max(len(v) for v in values)
    lines = [f"# Quorvel settings of board '{board['name']}' ({board['where']})"]
    if board["description"]:
        lines.append(f"# {board['description']}")
    for s, value in zip(SETTINGS, values):
        lines.append(f"{s.name:<{width}}  {value:<{value_width}}  {origin_text(board, s.name)}")
    return "\n".join(lines) + "\n"


def embedded_text(board):
    """The settings as text lines NAME=VALUE, the board first: what platform-image list prints
    from the record the module's FFS file carries (decode_record gives the same lines)."""
    lines = [f"board={board['name']}"]
    for s in SETTINGS:
        lines.append(f"{s.name}={value_text(s.name, board['settings'][s.name]['value'])}")
    return "\n".join(lines) + "\n"


# The settings record the module's FFS file carries, outside the loaded image. It sits in the
# firmware volume that the flash compresses, so it is packed: a text of the same facts would
# cost some 280 compressed bytes of the 4 KiB Quorvel may add there, the record about 40.
#   "QBS1"                 magic and layout
#   UINT32 digest          CRC-32 of the settings' names, kinds and widths, in record order: a
#                          reader of another MODULE_SETTINGS refuses the record instead of
#                          misreading it
#   UINT8 n, n bytes       the board's name
#   then each setting in MODULE_SETTINGS order, little-endian: an integer in its width's
#   bytes; a boolean as one byte 0 or 1; a string as UINT8 length and ASCII; the PCI path as
#   UINT8 count and count x (UINT8 Device, UINT8 Function, UINT16 PowerControlOffset).
RECORD_MAGIC = b"QBS1"
MAX_RECORD_BYTES = 512


def schema_digest():
    text = ";".join(f"{s.name}:{s.kind}:{s.bits}" for s in SETTINGS).encode("ascii")
    return zlib.crc32(text) & 0xFFFFFFFF


def embedded_record(board):
    name = board["name"].encode("ascii")
    out = bytearray(RECORD_MAGIC + struct.pack("<IB", schema_digest(), len(name)) + name)
    for s in SETTINGS:
        value = board["settings"][s.name]["value"]
        if s.kind == "uint":
            out += value.to_bytes(s.bits // 8, "little")
        elif s.kind == "bool":
            out.append(1 if value else 0)
        elif s.kind == "ascii":
            data = value.encode("ascii")
            out += bytes([len(data)]) + data
        else:
            out.append(len(value))
            for entry in value:
                out += struct.pack("<BBH", entry["Device"], entry["Function"],
                                   entry["PowerControlOffset"])
    return bytes(out)


def decode_record(data):
    """The lines (text, as embedded_text gives them) of a settings record read from an image;
    BoardError with the reason when the bytes are not a record this reader can take."""
    if len(data) > MAX_RECORD_BYTES:
        raise BoardError(f"{len(data)} bytes, more than the {MAX_RECORD_BYTES} of a record")
    if data[:4] != RECORD_MAGIC:
        raise BoardError("no settings record (it starts with "
                         + (data[:4].hex() or "nothing") + ", not QBS1)")
    at = 4

    def take(count, what):
        nonlocal at
        if at + count > len(data):
            raise BoardError(f"cut short in {what} at byte {at}")
        piece = data[at:at + count]
        at += count
        return piece

    digest = int.from_bytes(take(4, "the layout digest"), "little")
    if digest != schema_digest():
        raise BoardError(f"settings of another layout (digest {digest:08x}; this reader takes "
                         f"{schema_digest():08x})")
    name = take(take(1, "the board's name")[0], "the board's name")
    if not BOARD_NAME.match(name.decode("latin-1")):
        raise BoardError(f"board name {shown(name.decode('latin-1'))} is not a board name")
    values = {}
    for s in SETTINGS:
        if s.kind == "uint":
            values[s.name] = int.from_bytes(take(s.bits // 8, s.name), "little")
        elif s.kind == "bool":
            byte = take(1, s.name)[0]
            if byte > 1:
                raise BoardError(f"{s.name} = {byte}: a boolean is 0 or 1")
            values[s.name] = bool(byte)
        elif s.kind == "ascii":
            text = take(take(1, s.name)[0], s.name).decode("latin-1")
            if any(not 0x20 <= ord(ch) <= 0x7E for ch in text):
                raise BoardError(f"{s.name} = {shown(text)}: not printable ASCII")
            values[s.name] = text
        else:
            count = take(1, s.name)[0]
            if count > MAX_PATH_ENTRIES:
                raise BoardError(f"{s.name}: {count} entries, more than {MAX_PATH_ENTRIES}")
            entries = []
            for _ in range(count):
                device, function, offset = struct.unpack("<BBH", take(4, s.name))
                entries.append({"Device": device, "Function": function,
                                "PowerControlOffset": offset})
            values[s.name] = entries
    if at != len(data):
        raise BoardError(f"{len(data) - at} bytes after the last setting")
    lines = [f"board={name.decode('ascii')}"]
    lines += [f"{s.name}={value_text(s.name, values[s.name])}" for s in SETTINGS]
    return lines


def json_form(board):
    """The board as the other tools take it (quorvel-sim --board): settings in the scenario
    form, with their origins."""
    settings = {}
    for s in SETTINGS:
        entry = board["settings"][s.name]
        value = entry["value"]
        if s.kind == "path":
            value = [{"device": e["Device"], "function": e["Function"],
                      "powerControlOffset": e["PowerControlOffset"]} for e in value]
        settings[s.name] = {"value": value, "text": value_text(s.name, entry["value"]),
                            "origin": entry["origin"], "from": origin_text(board, s.name)}
    qemu = dict(board["qemu"])
    qemu["path"] = [e.get("Qemu") for e in board["settings"]["SerialPciDevicePath"]["value"]]
    return {"format": "quorvel-board/1", "board": board["name"], "file": board["where"],
            "description": board["description"], "settings": settings, "qemu": qemu}


def differences(a, b):
    """The settings whose values differ between two boards: [(name, text a, text b)]."""
    out = []
    for s in SETTINGS:
        va = a["settings"][s.name]["value"]
        vb = b["settings"][s.name]["value"]
        if s.kind == "path":
            strip = lambda p: [(e["Device"], e["Function"], e["PowerControlOffset"])  # noqa
                               for e in p]
            same = strip(va) == strip(vb)
        else:
            same = va == vb and type(va) is type(vb)
        if not same:
            out.append((s.name, value_text(s.name, va), value_text(s.name, vb)))
    return out


def write_output(path, text, inputs=()):
    """Writes text (or bytes) to path through a temporary file beside it. Refuses a path that
    is not a regular file (a device node, a directory) and a path that is also an input."""
    path = Path(path)
    for other in inputs:
        try:
            if path.exists() and Path(other).exists() and os.path.samefile(path, other):
                raise BoardError(f"{path}: is also an input; choose another output")
        except OSError:
            pass
    if path.is_symlink() or (path.exists() and not path.is_file()):
        raise BoardError(f"{path}: exists and is not a regular file; an output replaces only "
                         "a regular file")
    parent = path.parent
    if not parent.is_dir():
        raise BoardError(f"{path}: its folder {parent} does not exist")
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    if path.exists() and path.read_bytes() == data:
        return  # unchanged: keep the time stamp, so nothing rebuilds
    temporary = parent / f".{path.name}.{os.getpid()}.tmp"
    try:
        with open(temporary, "xb") as handle:
            handle.write(data)
        os.replace(temporary, path)
    except OSError as error:
        try:
            temporary.unlink()
        except OSError:
            pass
        raise BoardError(f"{path}: cannot be written: {error.strerror}") from None
