"""The shared scenario folder (Scenarios/, one JSON file a scenario) as the boot harness needs it.

Each file is a quorvel-sim scenario (tools/QuorvelSim/README.md) with three more fields:
  "worlds"       ["simulation"], ["firmware"] or both; "worldsReason" says why one is left out;
  "knownLimits"  [{"observation", "world", "reason"}]: what the differential run skips;
  "firmware"     the harness's own part: the serial text ("com"), what it checks ("expect"), the
                 QEMU machine ("boot"), the KCS chain ("kcs"), the BMC's record ("bmc");
  "platform"     instead of "firmware", a platform-image scenario: our modules in OVMF's flash,
                 run by FirmwareChain/Qemu/platform_run.py (platform_scenarios.json describes it);
  "board"        the board of Boards/ whose image the firmware world boots, and whose QEMU
                 machine it boots it in; without one, the reference board. The image carries
                 the board's settings, so a firmware scenario has no "settings" of its own.
For a firmware scenario the simulation fields describe the world the harness builds in OVMF, so
only the fields it can stage are allowed there. This module turns them into the compact blob the
harness reads from its FAT volume (\\Scenarios.bin; FirmwareChain/BootHarness/ScenarioBlob.h):
a 24-byte header, then one fixed 272-byte record a scenario, little-endian, with a CRC-32;
the last 104 bytes of a record are the PCI path the harness stages (pci_part).
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent.parent
# The shared folder; QUORVEL_SCENARIOS names another (a test's folder of hostile files).
FOLDER = Path(os.environ.get("QUORVEL_SCENARIOS") or SOURCE_DIR / "Scenarios")
sys.path.insert(0, str(SOURCE_DIR / "tools" / "Board"))
import board_file  # noqa: E402  (the one reader of Boards/*.toml)

REFERENCE_BOARD = board_file.REFERENCE

# The one reader of scenario files is quorvel-sim's (tools/QuorvelSim/ScenarioJson.cpp): its
# --normalise mode reads each file by its rules and prints the file in one canonical form, or
# its refusal. The runners read only that form, and check only the parts no one else reads:
# the harness's ("firmware") and the platform image's ("platform"). Found by --quorvel-sim
# (use_reader), else $QUORVEL_SIM, else the host preset's build.
READER_BUILD = "cmake --preset host && cmake --build build/host --target quorvel-sim"
DEFAULT_READER = SOURCE_DIR / "build" / "host" / "tools" / "QuorvelSim" / "quorvel-sim"
READER_TIMEOUT = 60
_READER = []

WORLDS = ("simulation", "firmware")
# What the differential run compares (the names quorvel-sim's reader accepts in knownLimits).
OBSERVATIONS = ("com1.bytes", "com2.bytes", "ipmi.requests", "variable.fate", "mask.settled",
                "mask.protocol", "com1.registers", "com2.registers", "start.status",
                "breakpoints", "pci.path", "pci.uart.bytes", "pci.cf8")

MAGIC = b"QSCN"
VERSION = 3
HEADER = struct.Struct("<4sHHIHHII")  # magic, version, header size, total, count, record, crc, 0
RECORD = struct.Struct("<32sIIII16sQQ4BH2x4BH2x4B4BH2x32s4x" + "QQ4B4x" + "104s")
NAME_BYTES = 32
OPTIONS_BYTES = 32
MAX_VARIABLE = 64   # the harness writes MfgSystemUuid from a 64-byte pattern
MAX_INSTALLS = 4
MAX_SCENARIOS = 64  # the harness's table

FLAG_UUID_HOB = 1 << 0
FLAG_MASK_HOB = 1 << 1
FLAG_WRITE_AT_ENTRY = 1 << 2
FLAG_REWRITE_BEFORE_EACH = 1 << 3
FLAG_OCCUPY_MASK = 1 << 4
FLAG_KCS = 1 << 5
FLAG_WANT_REQUEST = 1 << 6
FLAG_WANT_VARIABLE_GONE = 1 << 7
FLAG_BMC_REACHABLE = 1 << 8
FLAG_WANT_RESPONDED = 1 << 9
FLAG_WANT_GUID_STORED = 1 << 10
FLAG_MEASURE = 1 << 11
FLAG_DRAIN_LATE = 1 << 12
FLAG_CHECK_MSR = 1 << 13

FAULTS = {"none": 0, "completion-code": 1, "busy": 2, "no-answer": 3}

STATUSES = {
    "EFI_SUCCESS": 0,
    "EFI_WARN_WRITE_FAILURE": 3,
    "EFI_INVALID_PARAMETER": 0x8000000000000002,
    "EFI_UNSUPPORTED": 0x8000000000000003,
    "EFI_DEVICE_ERROR": 0x8000000000000007,
    "EFI_OUT_OF_RESOURCES": 0x8000000000000009,
    "EFI_NOT_FOUND": 0x800000000000000E,
    "EFI_TIMEOUT": 0x8000000000000012,
    "EFI_ACCESS_DENIED": 0x800000000000000F,
    "EFI_INCOMPATIBLE_VERSION": 0x8000000000000019,
}

# What the simulation assumes where a file says nothing (tools/QuorvelSim/Scenario.h).
DEFAULT_UUID = "3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8"
PREPROGRAM_DEFAULTS = {"lcr": 0x03, "divisor": 1, "fcr": 0x07, "mcr": 0x03}
CMOS_BAUD = 0x6F
CMOS_MASK = (0x7A, 0x7B, 0x7C, 0x7D)  # least significant first

# The simulation fields a firmware scenario may use: what the harness can set up in OVMF.
HARNESS_FIELDS = {"name", "summary", "worlds", "worldsReason", "knownLimits", "firmware", "hobs",
                  "cmos", "variable", "variableWriteProtocol", "ipmi", "uarts", "failures",
                  "board", "pciUart"}
FIRMWARE_FIELDS = {"com", "expect", "boot", "bmc", "kcs", "occupyMaskProtocol", "unload",
                   "pciCom"}
EXPECT_FIELDS = {"request", "variableGone", "mask", "divisor", "mcr", "breakpoints"}
# What a board other than the reference changes in the outcome; each has the reference's value
# when left out.
EXPECT_BOARD_FIELDS = {"lcr", "fifo", "msr", "startStatus", "pciDecodeOn", "pciBar"}
UNLOAD_STEPS = {"unload": 1, "refused": 2}
# The modem lines of QEMU's 16550 behind a file or socket back end: it has no lines of its own
# to follow and reports DCD, DSR and CTS set, RI clear. A firmware scenario may describe them to
# the simulation, and only as that.
QEMU_MODEM_LINES = {"cts": True, "dsr": True, "ri": False, "dcd": True}
MSR_BITS = {"cts": 0x10, "dsr": 0x20, "ri": 0x40, "dcd": 0x80}
KCS_FIELDS = {"options", "bmcReachable", "fault", "faultCode", "wantStatus", "wantResponded",
              "wantCompletionCode", "wantGuidStored", "measure", "drainLate"}
# The one failure the harness stages: the debug mask GUID already on the image handle makes the
# driver's install fail with EFI_INVALID_PARAMETER, as the simulation's failure does.
OCCUPIED_MASK_FAILURE = {"service": "InstallMultipleProtocolInterfaces",
                         "status": "EFI_INVALID_PARAMETER"}


class ScenarioProblem(Exception):
    """A scenario file the harness cannot take: names the file and the field."""


def _number(value, field, limit):
    if isinstance(value, bool):
        raise ScenarioProblem(f"{field}: expected a number, got {value!r}")
    if isinstance(value, str):
        text = value.replace("_", "")
        try:
            value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
        except ValueError:
            raise ScenarioProblem(f"{field}: expected a number, got {value!r}") from None
    if not isinstance(value, int) or not 0 <= value <= limit:
        raise ScenarioProblem(f"{field}: expected a number 0..{limit:#x}, got {value!r}")
    return value


def _status(value, field):
    if isinstance(value, str) and value in STATUSES:
        return STATUSES[value]
    return _number(value, field, (1 << 64) - 1)


def _flag(value, field):
    if not isinstance(value, bool):
        raise ScenarioProblem(f"{field}: expected true or false, got {value!r}")
    return value


def _keys(obj, field, allowed):
    if not isinstance(obj, dict):
        raise ScenarioProblem(f"{field}: expected an object, got {obj!r}")
    for key in obj:
        if key not in allowed:
            raise ScenarioProblem(f"{field}.{key}: not a field the boot harness can stage "
                                  f"(it takes {', '.join(sorted(allowed))})")


def parse_uuid(text, field):
    """8-4-4-4-12 in the firmware's byte order -> the 16 bytes as they lie in the HOB."""
    match = re.fullmatch(r"\{?([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-"
                         r"([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\}?",
                         text if isinstance(text, str) else "")
    if not match:
        raise ScenarioProblem(f"{field}: expected a GUID 8-4-4-4-12, got {text!r}")
    a, b, c, d, e = match.groups()
    return (struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16))
            + bytes.fromhex(d) + bytes.fromhex(e))


def use_reader(program):
    """Reads the scenario folder with this quorvel-sim from now on."""
    _READER[:] = [Path(program)]


def reader():
    """The quorvel-sim whose --normalise reads the scenario files."""
    if _READER:
        return _READER[0]
    return Path(os.environ.get("QUORVEL_SIM") or DEFAULT_READER)


# What a terminal must not get raw: C0 and C1 controls, DEL and the bidirectional overrides,
# shown as \xNN of their UTF-8 bytes, as quorvel-sim shows them (TerminalText).
_UNSHOWN = re.compile("[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069\udc80-\udcff]")


def shown(text, limit=200):
    """Text for a terminal: escaped, at most `limit` characters, "..." marking a cut."""

    def escape(match):
        char = match.group(0)
        if "\udc80" <= char <= "\udcff":  # a byte of a file name that is not UTF-8
            return f"\\x{ord(char) - 0xDC00:02X}"
        return "".join(f"\\x{byte:02X}" for byte in char.encode("utf-8"))

    text = _UNSHOWN.sub(escape, str(text))
    return text if len(text) <= limit else text[:limit - 3] + "..."


def read_folder(folder=FOLDER):
    """Every scenario file of the folder through the one reader: ({name: document}, [the
    one-line refusal of each file it refused]). A document is the reader's canonical form
    with "path" added; ScenarioProblem when the reader cannot be run at all."""
    paths = sorted(Path(folder).glob("*.json"))
    if not paths:
        return {}, []
    program = reader()
    if not program.is_file():
        raise ScenarioProblem(f"{program}: the scenario reader (quorvel-sim) is not built; "
                              f"build it: {READER_BUILD} (or name it with QUORVEL_SIM=PROGRAM)")
    try:
        done = subprocess.run([str(program), "--normalise", *map(str, paths)],
                              capture_output=True, timeout=READER_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise ScenarioProblem(f"{program} --normalise: {error}") from None
    lines = done.stdout.splitlines()
    if done.returncode not in (0, 2) or len(lines) != len(paths):
        why = done.stderr.decode(errors="replace").strip().splitlines()
        raise ScenarioProblem(f"{program} --normalise: exit {done.returncode}, "
                              f"{len(lines)} of {len(paths)} files read"
                              f"{': ' + shown(why[-1]) if why else ''}")
    scenarios, problems = {}, []
    for path, line in zip(paths, lines):
        try:
            record = json.loads(line)
        except ValueError as error:
            raise ScenarioProblem(f"{program} --normalise: not its JSON line: {error}") from None
        if "refusal" in record:
            problems.append(str(record["refusal"]))
            continue
        document = record["scenario"]
        document["path"] = str(path)
        scenarios[path.stem] = document
    return scenarios, problems


def load_folder(folder=FOLDER):
    """Every scenario file, by name (the file's stem), in the reader's canonical form;
    ScenarioProblem with the first file the reader refused."""
    scenarios, problems = read_folder(folder)
    if problems:
        raise ScenarioProblem(problems[0])
    return scenarios


def worlds_of(document):
    """Who runs the scenario (the reader checked the list)."""
    return document.get("worlds", ["simulation"])


def known_limits(document):
    """The observations the differential run skips: {observation: (world, reason)}; the
    reader checked each limit's form and names."""
    return {limit["observation"]: (limit["world"], limit["reason"])
            for limit in document.get("knownLimits", [])}


_BOARDS = {}  # name -> the board as board_file.load gave it, once a run


def load_board(name):
    """A board of Boards/ by name, read once; ScenarioProblem with the reader's refusal."""
    if name not in _BOARDS:
        try:
            _BOARDS[name] = board_file.load(name)
        except board_file.BoardError as error:
            raise ScenarioProblem(f"board: {error}") from None
    return _BOARDS[name]


def scenario_board(document):
    """The board a firmware-world scenario boots (the reference board when it names none),
    checked by the board reader. Its image carries the board's settings, so settings of the
    scenario's own are refused: they would reach the simulation and not the image."""
    if "settings" in document:
        raise ScenarioProblem("settings: the firmware world boots an image built with its "
                              "board's settings; name a board of Boards/ instead "
                              '("board": "NAME", tools/board list)')
    name = document.get("board", REFERENCE_BOARD)
    if not isinstance(name, str) or "/" in name or name.endswith(".toml"):
        raise ScenarioProblem(f"board: expected the name of a board of Boards/ (tools/board "
                              f"list), got {json.dumps(name)}")
    load_board(name)
    return name


def board_machine(name):
    """The board's QEMU machine: {"legacySerial": bool, "devices": [-device texts of [qemu]],
    "path": [{"device", "function", "qemu"}]}, the PCI path's entries in path order, bridges
    first, "qemu" being the entry's device text (None where the board puts no device). The
    runner places the path's devices itself (qemu_run.path_devices)."""
    board = load_board(name)
    path = [{"device": entry["Device"], "function": entry.get("Function", 0),
             "qemu": entry.get("Qemu")}
            for entry in board["settings"]["SerialPciDevicePath"]["value"]]
    return {"legacySerial": board["qemu"]["legacySerial"],
            "devices": list(board["qemu"]["devices"]), "path": path}


def harness_description(document):
    """The harness's record of a firmware scenario, every field checked; ScenarioProblem names
    the file and the field the harness cannot take."""
    where = document.get("path", document.get("name", "?"))
    try:
        return _describe(document)
    except ScenarioProblem as problem:
        raise ScenarioProblem(f"{where}: {problem}") from None


def _describe(doc):
    name = doc["name"]
    if not re.fullmatch(r"[A-Za-z0-9_.-]{1,31}", name):
        raise ScenarioProblem(f"name: expected 1..31 of A-Z a-z 0-9 _ . -, got {name!r}")
    board = scenario_board(doc)
    _keys({k: v for k, v in doc.items() if k != "path"}, "scenario", HARNESS_FIELDS)
    fw = doc.get("firmware")
    if fw is None:
        raise ScenarioProblem("firmware: a firmware scenario needs the harness's part")
    _keys(fw, "firmware", FIRMWARE_FIELDS)
    if not isinstance(fw.get("com"), str):
        raise ScenarioProblem("firmware.com: expected the serial text the scenario leaves")
    d = {"name": name, "summary": doc.get("summary", ""), "com": fw["com"],
         "boot": fw.get("boot", "ipmi-sim"), "bmc": fw.get("bmc"), "flags": 0,
         "worlds": list(worlds_of(doc)), "known_limits": known_limits(doc),
         "path": doc.get("path"), "board": board, "pci_com": fw.get("pciCom")}
    if d["pci_com"] is not None and not isinstance(d["pci_com"], str):
        raise ScenarioProblem("firmware.pciCom: expected the text the board's PCI UART receives")

    hobs = doc.get("hobs", {})
    _keys(hobs, "hobs", {"systemUuid", "debugMask"})
    uuid = hobs.get("systemUuid", DEFAULT_UUID)
    if uuid == "absent":
        d["uuid"] = bytes(16)
    else:
        d["uuid"] = parse_uuid(uuid, "hobs.systemUuid")
        d["flags"] |= FLAG_UUID_HOB
    mask = hobs.get("debugMask", "absent")
    d["hob_mask"] = 0
    if mask != "absent":
        d["hob_mask"] = _number(mask, "hobs.debugMask", 0xFFFFFFFF)
        d["flags"] |= FLAG_MASK_HOB

    cmos = {}
    given = doc.get("cmos", {})
    if not isinstance(given, dict):
        raise ScenarioProblem(f"cmos: expected an object {{index: value}}, got {given!r}")
    for key, value in given.items():
        index = _number(key, f"cmos.{key}", 0x7F)
        if index != CMOS_BAUD and index not in CMOS_MASK:
            raise ScenarioProblem(f"cmos.{key}: the harness sets only 0x6F and 0x7A..0x7D")
        cmos[index] = _number(value, f"cmos.{key}", 0xFF)
    d["cmos_baud"] = cmos.get(CMOS_BAUD, 0)
    d["cmos_mask"] = sum(cmos.get(index, 0) << (8 * n) for n, index in enumerate(CMOS_MASK))

    variable = doc.get("variable", "absent")
    d["variable_size"] = 0
    if variable != "absent":
        _keys(variable, "variable", {"size", "attributes"})
        d["variable_size"] = _number(variable.get("size", 16), "variable.size", MAX_VARIABLE)
        if _number(variable.get("attributes", 7), "variable.attributes", 0xFFFFFFFF) != 7:
            raise ScenarioProblem("variable.attributes: the harness writes 0x7 (NV, BS, RT)")

    write = doc.get("variableWriteProtocol", "at-entry")
    if write == "at-entry":
        write = {"atEntry": True}
    elif write == "never":
        write = {"atEntry": False}
    _keys(write, "variableWriteProtocol", {"atEntry", "installLater", "rewriteVariableBeforeEach"})
    if _flag(write.get("atEntry", True), "variableWriteProtocol.atEntry"):
        d["flags"] |= FLAG_WRITE_AT_ENTRY
    d["install_later"] = _number(write.get("installLater", 0),
                                 "variableWriteProtocol.installLater", MAX_INSTALLS)
    if d["install_later"] and d["flags"] & FLAG_WRITE_AT_ENTRY:
        raise ScenarioProblem("variableWriteProtocol.installLater: the harness installs later "
                              "only what it took away (atEntry false)")
    if _flag(write.get("rewriteVariableBeforeEach", False),
             "variableWriteProtocol.rewriteVariableBeforeEach"):
        d["flags"] |= FLAG_REWRITE_BEFORE_EACH

    ipmi = doc.get("ipmi", {"status": "EFI_SUCCESS"})
    if isinstance(ipmi, dict):
        _keys(ipmi, "ipmi", {"status"})
        ipmi = ipmi.get("status", "EFI_SUCCESS")
    if ipmi in ("absent", "null-interface"):
        raise ScenarioProblem(f"ipmi: the harness always installs a transport, got {ipmi!r}")
    d["ipmi_reply"] = _status(ipmi, "ipmi.status")

    uarts = doc.get("uarts", [])
    if not isinstance(uarts, list) or len(uarts) > 2:
        raise ScenarioProblem("uarts: expected a list of at most two")
    d["uarts"] = []
    legacy = board_machine(board)["legacySerial"]
    for index in range(2):
        entry = uarts[index] if index < len(uarts) and uarts[index] is not None else {}
        entry = _legacy_presence(entry, f"uarts[{index}]", legacy)
        _keys(entry, f"uarts[{index}]", {"preprogram", "modemLines"})
        _qemu_modem_lines(entry, f"uarts[{index}]")
        # Without a preprogram the simulated 16550 is at its reset values; so is the harness's.
        preset = {"lcr": 0, "divisor": 0, "fcr": 0, "mcr": 0}
        if "preprogram" in entry:
            _keys(entry["preprogram"], f"uarts[{index}].preprogram", set(PREPROGRAM_DEFAULTS))
            preset = {key: _number(entry["preprogram"].get(key, default),
                                   f"uarts[{index}].preprogram.{key}",
                                   0xFFFF if key == "divisor" else 0xFF)
                      for key, default in PREPROGRAM_DEFAULTS.items()}
        d["uarts"].append(preset)

    if _flag(fw.get("occupyMaskProtocol", False), "firmware.occupyMaskProtocol"):
        d["flags"] |= FLAG_OCCUPY_MASK
    failures = doc.get("failures", [])
    wanted = [OCCUPIED_MASK_FAILURE] if d["flags"] & FLAG_OCCUPY_MASK else []
    if failures != wanted:
        raise ScenarioProblem("failures: the harness stages only "
                              f"{json.dumps(OCCUPIED_MASK_FAILURE)}, with "
                              "firmware.occupyMaskProtocol, and nothing else")

    expect = fw.get("expect")
    _keys(expect, "firmware.expect", EXPECT_FIELDS | EXPECT_BOARD_FIELDS)
    missing = EXPECT_FIELDS - set(expect)
    if missing:
        raise ScenarioProblem(f"firmware.expect: missing {', '.join(sorted(missing))}")
    if _flag(expect["request"], "firmware.expect.request"):
        d["flags"] |= FLAG_WANT_REQUEST
    if _flag(expect["variableGone"], "firmware.expect.variableGone"):
        d["flags"] |= FLAG_WANT_VARIABLE_GONE
    d["want_mask"] = _number(expect["mask"], "firmware.expect.mask", 0xFFFFFFFF)
    d["want_divisor"] = _number(expect["divisor"], "firmware.expect.divisor", 0xFFFF)
    d["want_mcr"] = _number(expect["mcr"], "firmware.expect.mcr", 0xFF)
    d["want_breakpoints"] = _number(expect["breakpoints"], "firmware.expect.breakpoints", 0xFF)
    _board_expectations(fw, expect, d)
    d["pci"] = pci_part(doc, board, expect)

    kcs = fw.get("kcs")
    d.update(options="", fault=0, fault_code=0, want_status=0, want_completion_code=0)
    if kcs is not None:
        _keys(kcs, "firmware.kcs", KCS_FIELDS)
        d["flags"] |= FLAG_KCS
        options = kcs.get("options", "")
        if not isinstance(options, str) or not re.fullmatch(r"[ -~]{0,31}", options):
            raise ScenarioProblem("firmware.kcs.options: expected at most 31 printable "
                                  f"characters, got {options!r}")
        d["options"] = options
        fault = kcs.get("fault", "none")
        if not isinstance(fault, str) or fault not in FAULTS:
            raise ScenarioProblem(f"firmware.kcs.fault: expected one of {', '.join(FAULTS)}, "
                                  f"got {fault!r}")
        d["fault"] = FAULTS[fault]
        d["fault_code"] = _number(kcs.get("faultCode", 0), "firmware.kcs.faultCode", 0xFF)
        d["want_status"] = _status(kcs.get("wantStatus", "EFI_SUCCESS"), "firmware.kcs.wantStatus")
        # The simulation's transport returns what the real chain returns to the driver.
        if d["want_status"] != d["ipmi_reply"]:
            raise ScenarioProblem("ipmi.status: the simulated transport must return what the "
                                  "KCS chain does (firmware.kcs.wantStatus)")
        d["want_completion_code"] = _number(kcs.get("wantCompletionCode", 0),
                                            "firmware.kcs.wantCompletionCode", 0xFF)
        for key, bit in (("bmcReachable", FLAG_BMC_REACHABLE),
                         ("wantResponded", FLAG_WANT_RESPONDED),
                         ("wantGuidStored", FLAG_WANT_GUID_STORED),
                         ("measure", FLAG_MEASURE), ("drainLate", FLAG_DRAIN_LATE)):
            if _flag(kcs.get(key, key in ("bmcReachable", "wantResponded", "wantGuidStored")),
                     f"firmware.kcs.{key}"):
                d["flags"] |= bit
    return d


def _qemu_modem_lines(entry, field):
    """A UART's modemLines, allowed in a firmware scenario only as QEMU's port has them."""
    if "modemLines" not in entry:
        return
    lines = entry["modemLines"]
    _keys(lines, f"{field}.modemLines", set(QEMU_MODEM_LINES))
    for line, value in lines.items():
        if _flag(value, f"{field}.modemLines.{line}") != QEMU_MODEM_LINES[line]:
            raise ScenarioProblem(f"{field}.modemLines.{line}: QEMU's 16550 reports "
                                  f"{json.dumps(QEMU_MODEM_LINES)}; the harness cannot change "
                                  "its lines")


def _board_expectations(fw, expect, d):
    """The checks a board changes: LCR, the FIFOs (IIR bits 7:6), the modem lines (MSR bits
    7:4, checked only when given), StartImage's status, and the unload after the start."""
    d["want_lcr"] = _number(expect.get("lcr", 0x03), "firmware.expect.lcr", 0xFF)
    d["want_fifo_bits"] = 0xC0 if _flag(expect.get("fifo", True), "firmware.expect.fifo") else 0
    d["want_msr"] = 0
    if "msr" in expect:
        d["want_msr"] = _number(expect["msr"], "firmware.expect.msr", 0xF0)
        if d["want_msr"] & 0x0F:
            raise ScenarioProblem("firmware.expect.msr: the harness compares MSR bits 7:4 "
                                  "(DCD, RI, DSR, CTS)")
        d["flags"] |= FLAG_CHECK_MSR
    d["want_start_status"] = _status(expect.get("startStatus", "EFI_SUCCESS"),
                                     "firmware.expect.startStatus")
    d["unload"], d["want_unload_status"] = 0, 0
    unload = fw.get("unload")
    if unload is None:
        return
    _keys(unload, "firmware.unload", {"step", "status"})
    if not isinstance(unload.get("step"), str) or unload.get("step") not in UNLOAD_STEPS:
        raise ScenarioProblem(f"firmware.unload.step: expected one of "
                              f"{', '.join(UNLOAD_STEPS)}, got {unload.get('step')!r}")
    if "status" not in unload:
        raise ScenarioProblem("firmware.unload.status: expected what UnloadImage returns")
    if d["want_start_status"] != 0:
        raise ScenarioProblem("firmware.unload: the firmware unloads an image whose start fails; "
                              "there is nothing left to unload")
    d["unload"] = UNLOAD_STEPS[unload["step"]]
    d["want_unload_status"] = _status(unload["status"], "firmware.unload.status")


def _legacy_presence(entry, field, legacy):
    """A legacy UART's entry without its "present": a board without ISA COM1/COM2
    (qemu.legacySerial = false) must describe both as absent to the simulation, and a board with
    them may not."""
    present = _flag(entry.get("present", True), f"{field}.present")
    if present != legacy:
        raise ScenarioProblem(f"{field}.present: the board's QEMU machine "
                              f"{'has' if legacy else 'has no'} ISA COM1/COM2 "
                              f"(qemu.legacySerial = {json.dumps(legacy)}); expected "
                              f"{json.dumps(legacy)}")
    return {k: v for k, v in entry.items() if k != "present"}


# The PCI path the harness stages before the load: what the simulation's "pciUart" builds.
PCI_PATH_MAX = 8          # entries the harness's record holds, the UART included
PCI_ENTRY = struct.Struct("<6BHI")  # device, function, secondary, subordinate, I/O base, limit,
#                                     Command, BAR0 (the UART's; 0 for a bridge)
PCI_PART = struct.Struct("<BB2x" + f"{PCI_ENTRY.size * PCI_PATH_MAX}s" + "I")
PCI_FLAG_NO_LEGACY_SERIAL = 1 << 0  # the machine has no ISA COM1/COM2
PCI_FLAG_UART_ABSENT = 1 << 1       # the board puts no UART where the path ends
PCI_FLAG_WANT_DECODE_ON = 1 << 2    # the walk succeeds: the I/O enable bits set afterwards
PCI_BRIDGE_FIELDS = {"bus", "device", "function", "secondary", "subordinate", "ioWindow",
                     "command"}
PCI_UART_FIELDS = {"bridges", "bus", "device", "function", "bars", "command"}
PCI_COMMAND_BITS = 0x0007  # I/O, memory, bus master: what the harness may stage
assert PCI_PART.size == 104, PCI_PART.size


def _io_window_registers(window, field):
    """An I/O window [base, limit] in bytes as a 16-bit bridge's I/O Base and Limit registers
    (QEMU's bridges have no 32-bit I/O window: bits 3:0 read 0)."""
    if not isinstance(window, list) or len(window) != 2:
        raise ScenarioProblem(f"{field}: expected [base, limit]")
    base = _number(window[0], f"{field}[0]", 0xFFFF)
    limit = _number(window[1], f"{field}[1]", 0xFFFF)
    if base & 0xFFF or limit & 0xFFF != 0xFFF:
        raise ScenarioProblem(f"{field}: a bridge's I/O window is 4 KB granular: expected a base "
                              f"ending in 000 and a limit ending in FFF, got {window}")
    return (base >> 8) & 0xF0, (limit >> 8) & 0xF0


def pci_part(doc, board, expect):
    """The PCI path of a firmware scenario on a board with one, checked against the board:
    {"entries": [(device, function, secondary, subordinate, io base, io limit, command, bar)],
    "flags", "want_bar"}, or None on a board without a path. The scenario's "pciUart" is the
    one description of the devices: the simulation builds them from it, and the harness
    writes each entry's registers over what OVMF left before the load. OVMF numbers a chain of
    bridges 1, 2, 3 ...; the harness stages each register at the place OVMF gave the device."""
    machine = board_machine(board)
    path = machine["path"]
    given = doc.get("pciUart")
    if not path:
        if given is not None:
            raise ScenarioProblem(f"pciUart: board {board} has no SerialPciDevicePath")
        for key in ("pciDecodeOn", "pciBar"):
            if key in expect:
                raise ScenarioProblem(f"firmware.expect.{key}: board {board} has no PCI path")
        return None
    if given is None:
        raise ScenarioProblem(f"pciUart: board {board} has a PCI path; describe what the harness "
                              "stages on it (bridges, the UART's bars and command)")
    if len(path) > PCI_PATH_MAX:
        raise ScenarioProblem(f"pciUart: the harness stages paths of at most {PCI_PATH_MAX} "
                              f"entries; board {board}'s has {len(path)}")
    _keys(given, "pciUart", PCI_UART_FIELDS)
    bridges = given.get("bridges", [])
    if not isinstance(bridges, list) or len(bridges) != len(path) - 1:
        raise ScenarioProblem(f"pciUart.bridges: expected the {len(path) - 1} bridges of board "
                              f"{board}'s path")
    entries = []
    for index, bridge in enumerate(bridges):
        field = f"pciUart.bridges[{index}]"
        _keys(bridge, field, PCI_BRIDGE_FIELDS)
        place = (bridge.get("bus", 0), bridge.get("device", 0), bridge.get("function", 0))
        want = (index, path[index]["device"], path[index]["function"])
        if place != want:
            raise ScenarioProblem(f"{field}: expected the bridge at {want[0]:02x}:{want[1]:02x}."
                                  f"{want[2]:x}, where OVMF numbers board {board}'s path, got "
                                  f"{place[0]:02x}:{place[1]:02x}.{place[2]:x}")
        if "command" not in bridge or "ioWindow" not in bridge:
            raise ScenarioProblem(f"{field}: the harness stages command and ioWindow; give both")
        command = _number(bridge["command"], f"{field}.command", PCI_COMMAND_BITS)
        base, limit = _io_window_registers(bridge["ioWindow"], f"{field}.ioWindow")
        entries.append((want[1], want[2], _number(bridge.get("secondary", 0), f"{field}.secondary",
                                                  0xFF),
                        _number(bridge.get("subordinate", 0), f"{field}.subordinate", 0xFF),
                        base, limit, command, 0))
    flags = 0 if machine["legacySerial"] else PCI_FLAG_NO_LEGACY_SERIAL
    uart = path[-1]
    place = (given.get("bus", 0), given.get("device", 0), given.get("function", 0))
    want = (len(bridges), uart["device"], uart["function"])
    if uart["qemu"] is None:
        # Nothing on the machine where the path ends: the simulation's UART sits elsewhere.
        flags |= PCI_FLAG_UART_ABSENT
        if place == want:
            raise ScenarioProblem(f"pciUart: board {board} has no UART at the end of its path; "
                                  "the simulation's UART may not be there either")
        entries.append((uart["device"], uart["function"], 0, 0, 0, 0, 0, 0))
    else:
        if place != want:
            raise ScenarioProblem(f"pciUart: expected the UART at {want[0]:02x}:{want[1]:02x}."
                                  f"{want[2]:x}, where OVMF numbers board {board}'s path")
        bars = given.get("bars")
        if not isinstance(bars, list) or len(bars) != 1 or not isinstance(bars[0], dict) \
                or set(bars[0]) - {"kind", "size", "address"} \
                or bars[0].get("kind", "io") != "io" or bars[0].get("size", 8) != 8:
            raise ScenarioProblem("pciUart.bars: QEMU's pci-serial has one 8-byte I/O BAR: "
                                  'expected [{"kind": "io", "size": 8, "address": A}]')
        address = _number(bars[0].get("address", 0), "pciUart.bars[0].address", 0xFFF8)
        if address & 7:
            raise ScenarioProblem("pciUart.bars[0].address: an 8-byte BAR's address is a "
                                  "multiple of 8")
        if "command" not in given:
            raise ScenarioProblem("pciUart.command: the harness stages the UART's command; give it")
        command = _number(given["command"], "pciUart.command", PCI_COMMAND_BITS)
        entries.append((uart["device"], uart["function"], 0, 0, 0, 0, command, address | 1))
    if _flag(expect.get("pciDecodeOn", False), "firmware.expect.pciDecodeOn"):
        flags |= PCI_FLAG_WANT_DECODE_ON
    want_bar = _number(expect.get("pciBar", entries[-1][7]), "firmware.expect.pciBar",
                       0xFFFFFFFF)
    return {"entries": entries, "flags": flags, "want_bar": want_bar}


def _pci_record(pci):
    """The record's last 104 bytes: path length, flags, the entries, the UART's BAR wanted
    afterwards; all zero on a board without a path."""
    if pci is None:
        return bytes(PCI_PART.size)
    body = b"".join(PCI_ENTRY.pack(*entry) for entry in pci["entries"])
    return PCI_PART.pack(len(pci["entries"]), pci["flags"], body, pci["want_bar"])


def platform_description(document):
    """A platform-image scenario's part as platform_run.py takes it: name, summary, board and
    the fields of its "platform" part; ScenarioProblem names the file and the field."""
    where = document.get("path", document.get("name", "?"))
    try:
        board = scenario_board(document)
    except ScenarioProblem as problem:
        raise ScenarioProblem(f"{where}: {problem}") from None
    return {"name": document["name"], "summary": document.get("summary", ""), "board": board,
            **document["platform"]}


def firmware_scenarios(folder=FOLDER, problems=None):
    """The harness's scenarios in the order it runs them: by name, those whose variable writes
    come later at the end (the event their image registers fires on every later install).
    With a list for `problems`, a file that cannot be taken adds its line there and the others
    are still read; without one, ScenarioProblem for the first."""
    documents, refused = read_folder(folder)
    found = []
    for doc in documents.values():
        if "firmware" not in worlds_of(doc) or "platform" in doc:
            continue
        try:
            found.append(checked_part(harness_description, doc))
        except ScenarioProblem as problem:
            refused.append(str(problem))
    if refused and problems is None:
        raise ScenarioProblem(refused[0])
    if problems is not None:
        problems.extend(refused)
    found.sort(key=lambda d: (not d["flags"] & FLAG_WRITE_AT_ENTRY, d["name"]))
    return found


def checked_part(describe, document):
    """describe(document), the harness's or the platform's part; a part of a type its
    description does not expect is a bad scenario too, not a failure of the runner."""
    try:
        return describe(document)
    except (TypeError, ValueError, KeyError, AttributeError) as error:
        raise ScenarioProblem(f"{document.get('path', document.get('name', '?'))}: a value of "
                              f"a form the runner cannot read ({type(error).__name__}: "
                              f"{shown(error, 80)})") from None


def _record(d):
    u0, u1 = d["uarts"]
    return RECORD.pack(
        d["name"].encode("ascii"), d["flags"], d["hob_mask"], d["cmos_mask"], d["want_mask"],
        d["uuid"], d["ipmi_reply"], d["want_status"],
        u0["lcr"], u0["fcr"], u0["mcr"], 0, u0["divisor"],
        u1["lcr"], u1["fcr"], u1["mcr"], 0, u1["divisor"],
        d["cmos_baud"], d["variable_size"], d["install_later"], d["want_breakpoints"],
        d["fault"], d["fault_code"], d["want_completion_code"], d["want_mcr"], d["want_divisor"],
        d["options"].encode("ascii"),
        d["want_start_status"], d["want_unload_status"], d["want_lcr"], d["want_fifo_bits"],
        d["unload"], d["want_msr"], _pci_record(d["pci"]))


def compile_blob(descriptions):
    """The blob the harness reads: header, then one record a scenario, in the given order."""
    if len(descriptions) > MAX_SCENARIOS:
        raise ScenarioProblem(f"{len(descriptions)} scenarios; the harness holds {MAX_SCENARIOS}")
    body = b"".join(_record(d) for d in descriptions)
    total = HEADER.size + len(body)
    header = HEADER.pack(MAGIC, VERSION, HEADER.size, total, len(descriptions), RECORD.size, 0, 0)
    crc = zlib.crc32(header + body) & 0xFFFFFFFF
    return HEADER.pack(MAGIC, VERSION, HEADER.size, total, len(descriptions), RECORD.size,
                       crc, 0) + body


assert RECORD.size == 272, RECORD.size


def main(argv=None):
    parser = argparse.ArgumentParser(description="compile the firmware scenarios of the shared "
                                     "folder into the harness's \\Scenarios.bin")
    parser.add_argument("output", type=Path, help="the blob to write")
    parser.add_argument("--folder", type=Path, default=FOLDER, help=f"default {FOLDER}")
    parser.add_argument("--descriptions", type=Path,
                        help="also write the records as JSON (name, flags, ... ; uuid in hex)")
    parser.add_argument("--quorvel-sim", type=Path,
                        help=f"the scenario reader (default $QUORVEL_SIM or {DEFAULT_READER})")
    args = parser.parse_args(argv)
    if args.quorvel_sim:
        use_reader(args.quorvel_sim)
    try:
        found = firmware_scenarios(args.folder)
        args.output.write_bytes(compile_blob(found))
    except ScenarioProblem as problem:
        print(f"scenario_blob: {shown(problem, 400)}", file=sys.stderr)
        return 2
    if args.descriptions:
        args.descriptions.write_text(json.dumps(
            [{**d, "uuid": d["uuid"].hex()} for d in found], indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
