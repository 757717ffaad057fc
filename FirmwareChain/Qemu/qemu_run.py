#!/usr/bin/env python3
"""Boots the boot harness and Quorvel.efi in OVMF under QEMU and judges what they did.

The harness (FirmwareChain/BootHarness) runs the selected scenarios inside the firmware and
writes one verdict line per check to the QEMU debug console. This script stages the FAT volume
(the harness, Quorvel.efi and KcsTransport.efi), starts QEMU with an IPMI KCS device
(isa-ipmi-kcs at 0xCA2) whose BMC is external (ipmi-bmc-extern) and puts a BMC on that link:
  - OpenIPMI's ipmi_sim with our module (FirmwareChain/Bmc/IpmiSim), started before QEMU on
    ports of its own; QEMU connects to its VM serial interface over TCP (and reconnects). After
    the boot ipmitool reads the GUID it holds over the LAN (lanplus), and the bytes are compared
    with the HOB's;
  - or, for the faults ipmi_sim cannot make (busy, never answers), our BMC simulator
    (FirmwareChain/Bmc), which connects to a Unix socket that QEMU listens on;
and checks:
  - the harness's verdicts (every check, every scenario, the final line, QEMU's exit code);
  - the serial text: between the harness's marker lines, COM2 must hold exactly the text that
    the scenario's file gives ("firmware.com"), and COM1 must contain it (the firmware's own console
    also writes to COM1 and COM2, but only before the harness starts);
  - for the KCS scenarios, the BMC's own record: the one request the driver sent under the
    scenario's label, its bytes and what the BMC answered.
Scenarios that need another machine (no BMC on the link) run in a boot of their own, and so do
those of another board (the scenario's "board", Boards/): that boot stages the board's image
(<build-dir>/boards/BOARD/Quorvel.efi, its map for the symbols) and adds the board's QEMU
devices, without the ISA COM1 and COM2 where the board has no legacy serial ports. Each boot's
captures are in <work-dir>/<boot>, or <work-dir>/<board>/<boot> for a board other than the
reference. It can also print a readable report of each
scenario, and hold the driver for gdb.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE_DIR / "FirmwareChain" / "PlatformImage"))
import differential  # noqa: E402  (the two worlds held to each other)
from platform_image import ImageError, pe  # noqa: E402  (the one reader of image headers)
import scenario_blob  # noqa: E402  (the shared folder Scenarios/ and the harness's blob)

SCENARIOS_FILE = scenario_blob.FOLDER
REFERENCE = scenario_blob.REFERENCE_BOARD  # the board of a scenario that names none

OVMF_CODE = Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
# The 4 MB code file must be paired with the 4 MB variable store: with the 2 MB one, variable
# writes are dropped without an error.
OVMF_VARS = Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
QEMU = "qemu-system-x86_64"
# tools/run and tools/test install them (group e2e of tools/packages).
INSTALL_HINT = ("tools/run and tools/test install them when run as root (group e2e of "
                "tools/packages; tools/lib/packages.sh)")

# The machines a scenario can ask for ("firmware.boot" in its file). Every boot has the KCS device;
# "ipmi-sim" has OpenIPMI's ipmi_sim at the other end of QEMU's link, "bmc" our BMC simulator,
# "bmc-absent" nothing.
IPMI_SIM_BMC = "ipmi_sim"
SIMULATOR_BMC = "bmc-simulator"
BOOTS = {
    "ipmi-sim": {"bmc": IPMI_SIM_BMC},
    "bmc": {"bmc": SIMULATOR_BMC},
    "bmc-absent": {"bmc": None},
}
DEFAULT_BOOT = "ipmi-sim"
DEFAULT_QUORVEL_SIM = scenario_blob.DEFAULT_READER
QUORVEL_SIM_BUILD = "cmake --preset host && cmake --build build/host --target quorvel-sim"
DEFAULT_SIMULATOR = SOURCE_DIR / "build" / "host" / "FirmwareChain" / "Bmc" / "bmc-simulator"
SIMULATOR_BUILD = "cmake --preset host && cmake --build build/host --target quorvel_bmc_simulator"

# ipmi_sim and our module for it. The module was written against OpenIPMI 2.0.33, whose
# simulator calls itself version 1.0.13; another version is refused before anything starts.
IPMI_SIM = "ipmi_sim"
IPMITOOL = "ipmitool"
IPMI_SIM_TEMPLATES = SOURCE_DIR / "FirmwareChain" / "Bmc" / "IpmiSim"
OPENIPMI_VERSION = "2.0.33"
IPMI_SIM_VERSION = "1.0.13"
DEFAULT_IPMI_SIM_MODULE = (SOURCE_DIR / "build" / "host" / "FirmwareChain" / "Bmc" / "IpmiSim"
                           / "quorvel-ipmi-sim.so")
IPMI_SIM_MODULE_BUILD = ("cmake --preset host && cmake --build build/host "
                         "--target quorvel_ipmi_sim_module")
REAL_BMC_HINT = ("tools/run and tools/test install them when run as root (group real-bmc of "
                 "tools/packages)")
# The LAN user and the GUID the LAN code reports (lanplus needs one); the GUID the guest
# stores is another matter, read back with our module's own command.
LAN_USER = "quorvel"
LAN_PASSWORD = "quorvel-lan"
LAN_GUID = "51756f72-7665-6c20-4c41-4e2047554944".replace("-", "")
NETFN_OEM = 0x30
CMD_READ_SYSTEM_GUID = 0x42
QEMU_KCS_PORT = 0xCA2  # isa-ipmi-kcs's default I/O base
# The simulator's own request-control commands, which the runner leaves out of its checks.
NETFN_SIMULATOR = 0x3E

DEBUGCON_PORT = 0x402
EXIT_PORT = 0xF4
# The harness writes 0x10 (pass) or 0x11 (fail) to isa-debug-exit; QEMU exits (value << 1) | 1.
EXIT_PASS = (0x10 << 1) | 1
EXIT_FAIL = (0x11 << 1) | 1
EXIT_CRASH = (0x12 << 1) | 1  # a processor fault, reported on a CRASH line

MARKER = re.compile(rb"\r\n@@QUORVEL-HARNESS ([A-Za-z0-9_.-]+)@@\r\n")

STATUS_NAMES = {
    0: "EFI_SUCCESS",
    0x8000000000000002: "EFI_INVALID_PARAMETER",
    0x8000000000000003: "EFI_UNSUPPORTED",
    0x8000000000000005: "EFI_BUFFER_TOO_SMALL",
    0x8000000000000007: "EFI_DEVICE_ERROR",
    0x800000000000000E: "EFI_NOT_FOUND",
    0x8000000000000012: "EFI_TIMEOUT",
    0x8000000000000019: "EFI_INCOMPATIBLE_VERSION",
}


class RunError(Exception):
    """The run could not be made at all (tools missing, build missing, QEMU failed)."""


class Interrupted(Exception):
    """SIGINT, SIGTERM or SIGHUP asked the run to stop."""


def _raise_interrupted(signum, _frame):
    raise Interrupted(signum)


def catch_signals():
    """Turns Ctrl-C (to the terminal's process group or to this process alone), SIGTERM and
    SIGHUP into Interrupted, so that the children are ended and nothing is left behind. Set
    explicitly: a script started in the background by a shell inherits SIGINT ignored."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_interrupted)


try:
    _LIBC = ctypes.CDLL(None, use_errno=True)
except OSError:
    _LIBC = None
PR_SET_PDEATHSIG = 1

# QEMU and the simulator, while they run; ended together on the way out.
_CHILDREN = []


def _child_setup():
    """In the child, before exec: SIGKILL when this script dies, however it dies. (The child
    also gets a session of its own, so the terminal's Ctrl-C reaches only this script, which
    ends the child at once instead of the child dying half-way through its own clean-up.)"""
    if _LIBC is not None:
        _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def spawn(command, **kwargs):
    process = subprocess.Popen(command, start_new_session=True, preexec_fn=_child_setup,
                               **kwargs)
    _CHILDREN.append(process)
    return process


def end_process(process, grace=2.0):
    """SIGTERM to the child's process group, SIGKILL if it is still there after the grace."""
    if process is None:
        return None
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    try:
        _CHILDREN.remove(process)
    except ValueError:
        pass  # already ended by the other side (a boot's thread, or main() on a signal)
    return process.returncode


def end_children():
    for process in list(_CHILDREN):
        end_process(process, grace=1.0)


# Unix socket paths are limited to 108 bytes; a deep checkout gets its socket in /tmp.
_SOCKETS = {}


def socket_path(work):
    key = str(work)
    if key not in _SOCKETS:
        path = Path(work) / "bmc.sock"
        if len(os.fsencode(str(path))) > 100:
            path = Path(tempfile.mkdtemp(prefix="quorvel-bmc-")) / "bmc.sock"
        _SOCKETS[key] = path
    return _SOCKETS[key]


def remove_sockets():
    for path in _SOCKETS.values():
        try:
            path.unlink()
        except FileNotFoundError:
            pass
        if path.parent.name.startswith("quorvel-bmc-"):
            shutil.rmtree(path.parent, ignore_errors=True)


def load_scenarios(folder=None, problems=None):
    """The firmware scenarios of the shared folder, in the order the harness runs them; each
    the harness's description (scenario_blob.harness_description): name, summary, com, boot,
    bmc and the fields of its blob record. With a list for `problems`, each bad file adds its
    line there and the rest are read; without one, RunError for the first."""
    try:
        return scenario_blob.firmware_scenarios(folder or SCENARIOS_FILE, problems)
    except scenario_blob.ScenarioProblem as problem:
        raise RunError(f"bad scenario: {scenario_blob.shown(problem, 400)}") from None


def print_listing(scenarios, problems):
    """--list: a line a scenario (name, summary, its board), names and summaries escaped for
    the terminal; then a line for each bad file on stderr. 2 when there was one."""
    shown = scenario_blob.shown
    names = [shown(s["name"], 60) for s in scenarios]
    width = max(map(len, names), default=0)
    for name, s in zip(names, scenarios):
        board = "" if s["board"] == REFERENCE else f" (board {shown(s['board'], 60)})"
        print(f"{name:<{width}}  {shown(s['summary'])}{board}")
    for problem in problems:
        print(f"error: bad scenario {shown(problem, 400)}", file=sys.stderr)
    return 2 if problems else 0


def resolve_expected(text, source_dir, build_dir=None):
    """Replaces {{line FILE|TEXT}} and {{line FILE|TEXT|AFTER}} by a source line number. FILE is
    looked up in the source tree, then in the build (the start-up glue is generated there)."""

    def line_of(match):
        parts = match.group(1).split("|")
        if len(parts) not in (2, 3):
            raise RunError(f"bad placeholder {match.group(0)!r} in {SCENARIOS_FILE}")
        path = source_dir / parts[0]
        if not path.exists() and build_dir is not None:
            path = Path(build_dir) / parts[0]
        if not path.exists():
            raise RunError(f"{parts[0]}: not in the source tree nor in the build")
        lines = path.read_text(encoding="utf-8").splitlines()
        start = 0
        if len(parts) == 3:
            start = next((i for i, line in enumerate(lines) if parts[2] in line), None)
            if start is None:
                raise RunError(f"{parts[0]}: no line holds {parts[2]!r}")
        for index in range(start, len(lines)):
            if parts[1] in lines[index]:
                return str(index + 1)
        raise RunError(f"{parts[0]}: no line holds {parts[1]!r}")

    return re.sub(r"\{\{line ([^}]*)\}\}", line_of, text)


def missing_tools():
    missing = []
    if shutil.which(QEMU) is None:
        missing.append(f"{QEMU} (package qemu-system-x86)")
    if not OVMF_CODE.exists() or not OVMF_VARS.exists():
        missing.append(f"{OVMF_CODE} and {OVMF_VARS} (package ovmf)")
    return missing


def pe_image_base(path):
    try:
        img = pe.read_file(path)
    except ImageError as error:
        raise RunError(str(error)) from None
    if img.te or not img.pe32_plus:
        raise RunError(f"{path} is not PE32+")
    return img.image_base


def board_image_dir(build_dir, board):
    """Where the firmware preset put the board's driver image and its map."""
    return Path(build_dir) / "boards" / board


def stage(work, build_dir, selected, gdb, board=scenario_blob.REFERENCE_BOARD):
    """Lays out the FAT volume: the harness as the removable-media boot file, the board's
    driver at the root, the selected scenarios (descriptions) as \\Scenarios.bin, in that
    order, and the harness's settings."""
    harness = build_dir / "BootHarness.efi"
    driver = board_image_dir(build_dir, board) / "Quorvel.efi"
    transport = build_dir / "KcsTransport.efi"
    for image in (harness, driver, transport):
        if not image.exists():
            raise RunError(f"{image} is missing: build the firmware preset first (it builds "
                           "every board of Boards/)")
    if work.exists():
        shutil.rmtree(work)
    esp = work / "esp"
    (esp / "EFI" / "BOOT").mkdir(parents=True)
    shutil.copyfile(harness, esp / "EFI" / "BOOT" / "BOOTX64.EFI")
    shutil.copyfile(driver, esp / "Quorvel.efi")
    shutil.copyfile(transport, esp / "KcsTransport.efi")
    (esp / "Scenarios.bin").write_bytes(scenario_blob.compile_blob(selected))
    settings = "gdb\n" if gdb else ""
    (esp / "Harness.cfg").write_text(settings, encoding="ascii")
    shutil.copyfile(OVMF_VARS, work / "OVMF_VARS_4M.fd")
    return esp


# QEMU's PCI UART models and the chardev properties of their ports.
PCI_SERIAL_PORTS = {"pci-serial": ["chardev"], "pci-serial-2x": ["chardev1", "chardev2"],
                    "pci-serial-4x": ["chardev1", "chardev2", "chardev3", "chardev4"]}
LEGACY_MACHINE = {"legacySerial": True, "devices": [], "path": []}
# The bridge models a PCI path may pass through, and those whose secondary side is a PCIe link:
# a link carries one device, device 0 (QEMU drops a device at any other address without a word).
PATH_BRIDGES = {"pci-bridge", "pcie-root-port", "pcie-pci-bridge", "i82801b11-bridge",
                "x3130-upstream", "xio3130-downstream"}
PCIE_LINK_PORTS = {"pcie-root-port", "xio3130-downstream"}
# What the runner gives each path device: its place, from the path, and the slot numbers QEMU
# needs unique on the machine (pci-bridge refuses to start without chassis_nr).
PATH_PLACEMENT = ("id", "bus", "addr")
PATH_CHASSIS = {"pci-bridge": ("chassis_nr",), "pcie-root-port": ("chassis", "port"),
                "xio3130-downstream": ("chassis", "slot")}


def path_devices(path):
    """The -device texts of a board's PCI path, bridges first: each entry's model and
    properties with id=pathN, bus=pcie.0 for the first entry and the previous entry's id after
    it, addr=<Device>.<Function>, and unique chassis numbers where the model needs them. An
    entry without a device (the board leaves that place empty) ends the machine's path; a
    device after it, a text that places itself, or a device at a place QEMU would not use is
    refused."""
    devices, bus, chassis = [], "pcie.0", 0
    for index, entry in enumerate(path):
        where = f"SerialPciDevicePath entry {index}"
        text = entry.get("qemu")
        if text is None:
            later = [e["qemu"] for e in path[index + 1:] if e.get("qemu")]
            if later:
                raise RunError(f"{where} has no Qemu device, so nothing is on bus behind it "
                               f"for {later[0]!r}: give this entry its bridge")
            break
        model, *properties = text.split(",")
        names = [p.split("=", 1)[0] for p in properties]
        placed = [n for n in names if n in PATH_PLACEMENT]
        if placed:
            raise RunError(f"{where}: Qemu = {text!r} sets {', '.join(placed)}: the runner "
                           "places each path device from the path (id, bus, addr=Device.Function)")
        last = index == len(path) - 1
        if not last and model not in PATH_BRIDGES:
            raise RunError(f"{where}: Qemu = {text!r}: an entry before the last is a bridge "
                           f"({', '.join(sorted(PATH_BRIDGES))})")
        if last and model not in PCI_SERIAL_PORTS:
            raise RunError(f"{where}: Qemu = {text!r}: the last entry is the UART "
                           f"({', '.join(sorted(PCI_SERIAL_PORTS))})")
        above = path[index - 1].get("qemu", "").split(",")[0] if index else ""
        if above in PCIE_LINK_PORTS and entry["device"] != 0:
            raise RunError(f"{where}: Device = {entry['device']} behind a {above}: a PCIe link "
                           "carries device 0 only")
        added = [f"id=path{index + 1}", f"bus={bus}",
                 f"addr={entry['device']:x}.{entry['function']:x}"]
        if model in PATH_CHASSIS and not any(n in names for n in PATH_CHASSIS[model]):
            chassis += 1
            first, *rest = PATH_CHASSIS[model]
            added.append(f"{first}={chassis}")
            # The root port's port number is unique too; a downstream port's slot is 0.
            added += [f"{name}={chassis if name == 'port' else 0}" for name in rest]
        devices.append(",".join([model, *added, *properties]))
        bus = f"path{index + 1}"
    return devices


def machine_devices(work, machine, prefix=""):
    """The serial ports and devices of a board's machine: (QEMU arguments, captures), captures
    being [(port, file)]. The ISA COM1 and COM2 (com1.txt, com2.txt) where the board has legacy
    serial ports; then each of the board's devices, a PCI UART's ports each captured to a file
    of their own (serial1.txt, serial2.txt, ... in the order of the devices), each file name
    after the prefix. The chardevs are the runner's: a device text that names one is refused."""
    arguments, captures = [], []
    if machine["legacySerial"]:
        for port in ("com1", "com2"):
            arguments += ["-serial", f"file:{work / (prefix + port + '.txt')}"]
            captures.append((port, work / f"{prefix}{port}.txt"))
    for device in machine["devices"] + path_devices(machine.get("path", [])):
        model, *properties = device.split(",")
        if any(p.split("=", 1)[0].startswith("chardev") for p in properties):
            raise RunError(f"QEMU device {device!r}: the runner attaches the serial ports' "
                           "capture files itself; a board names no chardev")
        for prop in PCI_SERIAL_PORTS.get(model, []):
            port = f"serial{sum(1 for name, _ in captures if name.startswith('serial')) + 1}"
            path = work / f"{prefix}{port}.txt"
            # QEMU names the chardevs of -serial serial0, serial1, ...: a board UART's are
            # named apart from those.
            arguments += ["-chardev", f"file,id=board-{port},path={path}"]
            device += f",{prop}=board-{port}"
            captures.append((port, path))
        arguments += ["-device", device]
    return arguments, captures


def qemu_command(work, esp, gdb, boot, vm_port=None, machine=None):
    serial, _ = machine_devices(work, machine or LEGACY_MACHINE)
    command = [
        QEMU, "-machine", "q35", "-m", "256", "-nodefaults", "-display", "none", "-no-reboot",
        "-net", "none",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
        "-drive", f"if=pflash,format=raw,unit=1,file={work / 'OVMF_VARS_4M.fd'}",
        # QEMU presents the directory as a FAT disk; this drive needs rw to be usable here.
        "-drive", f"file=fat:rw:{esp},format=raw,media=disk",
        *serial,  # COM1 (0x3F8) and COM2 (0x2F8), then the board's devices
        "-debugcon", f"file:{work / 'debugcon.txt'}",
        "-global", f"isa-debugcon.iobase={DEBUGCON_PORT:#x}",
        "-device", f"isa-debug-exit,iobase={EXIT_PORT:#x},iosize=0x04",
        *bmc_chardev(work, vm_port),
        "-device", "ipmi-bmc-extern,id=bmc0,chardev=bmc",
        "-device", "isa-ipmi-kcs,bmc=bmc0",
    ]
    if gdb:
        command += ["-s"]  # gdb server on localhost:1234
    return command


def bmc_chardev(work, vm_port):
    """QEMU's end of the BMC link."""
    if vm_port is not None:
        # ipmi_sim listens on its VM serial port, TCP only; QEMU connects and, should the link
        # drop, tries again every second. (ipmi_sim's own connect mode gives up when QEMU is
        # not listening yet, and never reconnects.)
        return ["-chardev", f"socket,id=bmc,host=127.0.0.1,port={vm_port},reconnect=1"]
    # QEMU is the socket server and does not wait for a peer; our simulator connects once QEMU
    # is up (QEMU 7.2 can crash when a client connects while it is still creating the device).
    # Without a peer QEMU answers every request 0xD2.
    return ["-chardev", f"socket,id=bmc,path={socket_path(work)},server=on,wait=off"]


def free_port():
    """A TCP and UDP port on 127.0.0.1 that nothing uses right now."""
    import socket
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                try:
                    udp.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise RunError("no free port on 127.0.0.1")


def listening(port):
    """Whether something listens on TCP port on this machine (from /proc/net/tcp)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def ipmi_sim_version_problem(ipmi_sim):
    """Why this ipmi_sim is not the one our module was checked against, or None."""
    try:
        shown = subprocess.run([ipmi_sim, "-v"], capture_output=True, text=True, timeout=10,
                               stdin=subprocess.DEVNULL, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"{ipmi_sim} -v failed: {error}"
    match = re.search(r"version (\S+)", shown.stdout + shown.stderr)
    version = match.group(1) if match else "unknown"
    if version != IPMI_SIM_VERSION:
        return (f"{ipmi_sim} is version {version}; our module (FirmwareChain/Bmc/IpmiSim) was "
                f"checked against OpenIPMI {OPENIPMI_VERSION}, whose ipmi_sim is {IPMI_SIM_VERSION}")
    if shutil.which("dpkg-query"):
        package = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "openipmi"],
                                 capture_output=True, text=True, check=False).stdout.strip()
        if package and not re.match(re.escape(OPENIPMI_VERSION) + r"(\b|-)", package):
            return (f"the installed openipmi is {package}; our module "
                    f"(FirmwareChain/Bmc/IpmiSim) was checked against OpenIPMI {OPENIPMI_VERSION}")
    return None


class IpmiSimBmc:
    """ipmi_sim for one boot: its configuration from our templates, on ports of its own, its
    standard input a FIFO that this runner holds open (it aborts when stdin is /dev/null), its
    log, state and our module's record in the boot's folder."""

    def __init__(self, work, module, program=IPMI_SIM, ipmitool=IPMITOOL):
        self.work = Path(work)
        self.module = Path(module).resolve()
        self.program = program
        self.ipmitool = ipmitool
        self.vm_port = free_port()
        self.lan_port = free_port()
        while self.lan_port == self.vm_port:
            self.lan_port = free_port()
        self.process = None
        self.stdin = None
        self.exited_early = None
        self.log = self.work / "ipmi_sim.log"
        self.record = self.work / "ipmi_sim-record.jsonl"

    def configure(self):
        fields = {
            "NAME": "quorvel-" + self.work.name, "LAN_PORT": str(self.lan_port),
            "VM_PORT": str(self.vm_port), "USER": LAN_USER, "PASSWORD": LAN_PASSWORD,
            "LAN_GUID": LAN_GUID, "MODULE": str(self.module),
            "MODULE_OPTIONS": f"record={self.record.resolve()}",
        }
        text = (IPMI_SIM_TEMPLATES / "lan.conf.in").read_text(encoding="ascii")
        for key, value in fields.items():
            if " " in value or '"' in value:
                raise RunError(f"ipmi_sim's {key.lower()} {value!r} has a space or a quote")
            text = text.replace(f"@{key}@", value)
        (self.work / "ipmi_sim.conf").write_text(text, encoding="ascii")
        shutil.copyfile(IPMI_SIM_TEMPLATES / "commands.in", self.work / "ipmi_sim.commands")
        (self.work / "ipmi_sim-state").mkdir(exist_ok=True)

    def start(self, limit=10.0):
        """Starts ipmi_sim and waits until its VM port listens."""
        self.configure()
        fifo = self.work / "ipmi_sim.stdin"
        fifo.unlink(missing_ok=True)
        os.mkfifo(fifo)
        self.stdin = os.open(fifo, os.O_RDWR)
        command = [self.program, "-c", str(self.work / "ipmi_sim.conf"), "-f",
                   str(self.work / "ipmi_sim.commands"), "-s", str(self.work / "ipmi_sim-state"),
                   "-d"]
        with open(self.log, "wb") as log:
            self.process = spawn(command, stdin=self.stdin, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + limit
        while not listening(self.vm_port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                tail = self.log.read_text(errors="replace").strip().splitlines()[-5:]
                what = (f"exited with {self.process.returncode}" if self.process.poll() is not None
                        else f"did not listen on port {self.vm_port} within {limit:.0f} s")
                self.stop()
                raise RunError(f"ipmi_sim {what}; {self.log}: " + " | ".join(tail))
            time.sleep(0.02)

    def read_back(self, label=""):
        """The GUID it holds, read over the LAN with ipmitool: our module's read-back command
        (the LAN code answers Get System GUID itself, from the configuration). With a label:
        what it held when the harness's scenario of that name ended."""
        command = [self.ipmitool, "-I", "lanplus", "-C", "3", "-H", "127.0.0.1", "-p",
                   str(self.lan_port), "-U", LAN_USER, "-P", LAN_PASSWORD, "raw",
                   f"{NETFN_OEM:#04x}", f"{CMD_READ_SYSTEM_GUID:#04x}",
                   *[f"{byte:#04x}" for byte in label.encode("ascii")]]
        shown = " ".join(command).replace(LAN_PASSWORD, "***")
        if self.process is not None and self.process.poll() is not None:
            return {"command": shown, "error": f"ipmi_sim had exited ({self.process.returncode})"}
        started = time.monotonic()
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=30,
                                    stdin=subprocess.DEVNULL, check=False)
        except subprocess.TimeoutExpired:
            return {"command": shown, "error": "ipmitool gave no answer within 30 s"}
        took = time.monotonic() - started
        with open(self.work / "ipmitool.txt", "a", encoding="utf-8") as log:
            log.write(f"$ {shown}\nexit {result.returncode}\n{result.stdout}{result.stderr}")
        if result.returncode != 0:
            return {"command": shown, "error": (result.stderr or result.stdout).strip()
                    or f"exit {result.returncode}"}
        try:
            data = bytes(int(b, 16) for b in result.stdout.split())
        except ValueError:
            return {"command": shown, "error": f"unreadable answer {result.stdout.strip()!r}"}
        return {"command": shown, "bytes": data.hex(" "), "seconds": took}

    def stop(self):
        if self.process is not None:
            self.exited_early = self.process.poll()
            end_process(self.process)
        if self.stdin is not None:
            os.close(self.stdin)
            self.stdin = None


def start_simulator(work, simulator):
    """Starts the BMC simulator against QEMU's socket; it retries until QEMU listens."""
    command = [str(simulator), "--socket", str(socket_path(work)), "--connect-timeout", "20",
               "--log", str(work / "bmc.log"), "--state", str(work / "bmc-state.json"),
               "--capture", str(work / "bmc-wire.txt")]
    with open(work / "bmc-stderr.txt", "wb") as stderr:
        return spawn(command, stdout=subprocess.DEVNULL, stderr=stderr)


def stop_simulator(process):
    """The simulator leaves when QEMU closes the link; a wedged one is ended."""
    if process is None:
        return None
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    return end_process(process)


# QEMU's exit status when the run's time-out stopped it (as timeout(1) gives).
EXIT_TIMED_OUT = 124


def start_bmc(work, boot, tools):
    """The BMC that goes on QEMU's link before QEMU starts (ipmi_sim), or None."""
    if BOOTS[boot]["bmc"] != IPMI_SIM_BMC:
        return None
    bmc = IpmiSimBmc(work, tools["ipmi_sim_module"], tools["ipmi_sim"], tools["ipmitool"])
    bmc.start()
    return bmc


def finish_bmc(work, boot, tools, ipmi_sim, simulator):
    """After QEMU: ipmitool's read-back from ipmi_sim, or the simulator's exit code."""
    if ipmi_sim is not None:
        try:
            labels = tools.get("read_back", {}).get(str(work), [])
            result = {"read_back": {label: ipmi_sim.read_back(label) for label in labels},
                      "ports": [ipmi_sim.vm_port, ipmi_sim.lan_port]}
        finally:
            ipmi_sim.stop()
        result["exited_early"] = ipmi_sim.exited_early
        return result
    return {"simulator_rc": stop_simulator(simulator)}


def run_qemu(work, esp, timeout, boot, tools, machine=None):
    ipmi_sim = start_bmc(work, boot, tools)
    command = qemu_command(work, esp, False, boot, ipmi_sim.vm_port if ipmi_sim else None,
                           machine)
    if tools.get("trace_pci"):
        command += pci_trace_arguments(work)
    started = time.monotonic()
    with open(work / "qemu.log", "wb") as log:
        qemu = spawn(command, stdout=log, stderr=subprocess.STDOUT)
    simulator = (start_simulator(work, tools["bmc_simulator"])
                 if BOOTS[boot]["bmc"] == SIMULATOR_BMC else None)
    try:
        returncode = qemu.wait(timeout=timeout)
        end_process(qemu)
    except subprocess.TimeoutExpired:
        end_process(qemu, grace=5.0)
        returncode = EXIT_TIMED_OUT
    elapsed = time.monotonic() - started
    return returncode, elapsed, finish_bmc(work, boot, tools, ipmi_sim, simulator)


def run_boots(boots, timeout, tools):
    """Runs run_qemu for each boot ({key: (work, esp, boot kind, machine)}) at once, one thread
    each; returns {key: its result}. The first RunError is raised once all have ended. The main thread only
    waits in short steps, so that a signal reaches it at once (main() then ends every child,
    which ends the threads' waits)."""
    results, errors = {}, {}

    def one(key, work, esp, boot, machine):
        try:
            results[key] = run_qemu(work, esp, timeout, boot, tools, machine)
        except RunError as error:
            errors[key] = error

    threads = [threading.Thread(target=one, args=(key, *value), daemon=True)
               for key, value in boots.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        while thread.is_alive():
            thread.join(0.1)
    for boot in boots:
        if boot in errors:
            raise errors[boot]
    return results


def run_qemu_for_gdb(work, esp, driver, boot, tools, machine=None):
    """Starts QEMU with a gdb server; each time the harness holds a freshly loaded driver,
    writes a gdb script for it and says how to attach."""
    ipmi_sim = start_bmc(work, boot, tools)
    command = qemu_command(work, esp, True, boot, ipmi_sim.vm_port if ipmi_sim else None,
                           machine)
    started = time.monotonic()
    with open(work / "qemu.log", "wb") as log:
        process = spawn(command, stdout=log, stderr=subprocess.STDOUT)
    simulator = (start_simulator(work, tools["bmc_simulator"])
                 if BOOTS[boot]["bmc"] == SIMULATOR_BMC else None)
    debugcon = work / "debugcon.txt"
    seen = 0
    link_base = pe_image_base(driver)
    # Ctrl-C ends the session: Interrupted reaches main(), which stops QEMU and the simulator.
    while process.poll() is None:
        time.sleep(0.2)
        if not debugcon.exists():
            continue
        lines = debugcon.read_text(encoding="ascii", errors="replace").splitlines()
        for line in lines[seen:]:
            match = re.match(r"GDB driver-base=(0x[0-9A-F]+) wait-flag=(0x[0-9A-F]+)", line)
            if not match:
                continue
            base = int(match.group(1), 16)
            flag = int(match.group(2), 16)
            script = work / "gdb-attach"
            script.write_text(
                "set pagination off\n"
                "target remote localhost:1234\n"
                f"add-symbol-file {driver} -o {base - link_base:#x}\n"
                "break DriverImageEntry\n"
                f"set *(unsigned char *){flag:#x} = 0\n"
                "continue\n", encoding="ascii")
            print(f"The harness loaded the driver at {base:#x} and waits for gdb.")
            print(f"  gdb -x {script}")
            print("or, by hand:")
            print("  target remote localhost:1234")
            print(f"  add-symbol-file {driver} -o {base - link_base:#x}")
            print("  break DriverImageEntry")
            print(f"  set *(unsigned char *){flag:#x} = 0    # lets the harness start it")
            print("  continue")
            sys.stdout.flush()
        seen = len(lines)
    end_process(process)
    return (process.returncode, time.monotonic() - started,
            finish_bmc(work, boot, tools, ipmi_sim, simulator))


def load_symbols(map_path):
    """(image offset, name) pairs from the linker's map file, sorted by offset."""
    if not map_path.exists():
        return []
    text = map_path.read_text(encoding="ascii", errors="replace")
    preferred = re.search(r"Preferred load address is ([0-9a-fA-F]+)", text)
    base = int(preferred.group(1), 16) if preferred else 0x140000000
    symbols = []
    for match in re.finditer(r"^\s*[0-9a-f]{4}:[0-9a-f]{8}\s+(\S+)\s+([0-9a-f]{16})\s", text,
                             re.MULTILINE):
        symbols.append((int(match.group(2), 16) - base, match.group(1)))
    symbols.sort()
    mangled = sorted({name for _, name in symbols if name.startswith("?")})
    undname = shutil.which("llvm-undname")
    if undname and mangled:
        result = subprocess.run([undname], input="\n".join(mangled) + "\n", capture_output=True,
                                text=True, check=False)
        # For each name: the name as given, its demangled form, a blank line.
        demangled = {}
        for block in result.stdout.split("\n\n"):
            lines = block.strip().splitlines()
            if len(lines) == 2 and not lines[1].startswith("error"):
                signature = lines[1].split("__cdecl ")[-1]
                demangled[lines[0]] = signature
        symbols = [(offset, demangled.get(name, name)) for offset, name in symbols]
    return symbols


def symbolize(symbols, offset):
    best = None
    for start, name in symbols:
        if start > offset:
            break
        best = (start, name)
    if best is None:
        return f"image+{offset:#x}"
    return f"{best[1]}+{offset - best[0]:#x} (image+{offset:#x})"


def explain_offsets(line, symbols):
    """Rewrites 'driver-image+0x..' and 'image+0x..' in a harness line with the symbol."""
    return re.sub(r"(?:driver-)?image\+(0x[0-9A-Fa-f]+)",
                  lambda m: symbolize(symbols, int(m.group(1), 16)), line)


def parse_debugcon(text):
    """The harness's lines, per scenario: checks, facts and the verdict."""
    scenarios = {}
    order = []
    summary = None
    harness = None
    setup = []
    for line in text.splitlines():
        if line.startswith("BEGIN "):
            name = line[6:].strip()
            order.append(name)
            scenarios[name] = {"checks": [], "info": {}, "verdict": None}
        elif line.startswith("CHECK ") or line.startswith("INFO "):
            kind, name, rest = line.split(" ", 2)
            entry = scenarios.setdefault(name, {"checks": [], "info": {}, "verdict": None})
            if kind == "CHECK":
                what, _, result = rest.partition(": ")
                entry["checks"].append((what, result))
            else:
                key, _, value = rest.partition(" ")
                entry["info"].setdefault(key, []).append(value)
        elif line.startswith("SCENARIO "):
            name, _, verdict = line[9:].partition(": ")
            scenarios.setdefault(name, {"checks": [], "info": {}, "verdict": None})
            scenarios[name]["verdict"] = verdict
        elif line.startswith("SUMMARY "):
            summary = line[8:]
        elif line.startswith("HARNESS: ") and line != "HARNESS: start":
            harness = line[9:]
        elif line.startswith("SETUP ") or line.startswith("CRASH "):
            setup.append(line)
    return {"order": order, "scenarios": scenarios, "summary": summary, "harness": harness,
            "setup": setup}


def segment_serial(data):
    """Splits a serial capture at the harness's markers: {scenario: bytes until the next}."""
    segments = {}
    matches = list(MARKER.finditer(data))
    for index, match in enumerate(matches):
        end = matches[index + 1].start() if index + 1 < len(matches) else len(data)
        segments.setdefault(match.group(1).decode(), data[match.end():end])
    return segments, [m.group(1).decode() for m in matches]


def judge(work, selected, expected, exit_code, parsed, machine=None, board_expected=None):
    """Every problem found, as readable lines; empty when the run passed. The harness marks
    each scenario's start on the ports at 0x3F8 and 0x2F8: COM1 and COM2 where the machine has
    them, else whichever of the board's UARTs decodes there. A capture that holds the markers
    is judged; one without them (a UART elsewhere in I/O space) only kept."""
    problems = []
    if exit_code != EXIT_PASS:
        meaning = {EXIT_FAIL: "the harness reported a failure",
                   EXIT_CRASH: "a processor fault stopped the run",
                   EXIT_TIMED_OUT: "stopped by the run's time-out"}.get(exit_code, "QEMU did not exit through the harness")
        problems.append(f"QEMU exit code {exit_code} ({meaning}; a pass is {EXIT_PASS})")
        log = work / "qemu.log"
        if exit_code not in (EXIT_FAIL, EXIT_CRASH) and log.exists():
            problems += [f"qemu.log: {line}" for line in
                         log.read_text(errors="replace").splitlines()[-5:]]
    problems += [f"harness: {line}" for line in parsed["setup"]]
    if parsed["harness"] != "PASS":
        problems.append(f"harness final line: {parsed['harness'] or 'missing'}")
    if parsed["order"] != selected:
        problems.append(f"scenarios run {parsed['order']}, expected {selected}")
    for name in selected:
        entry = parsed["scenarios"].get(name)
        if entry is None:
            continue
        for what, result in entry["checks"]:
            if result != "PASS":
                problems.append(f"{name}: {what}: {result}")
        if entry["verdict"] != "PASS":
            problems.append(f"{name}: verdict {entry['verdict'] or 'missing'}")

    com = {}
    for port, path in machine_devices(work, machine or LEGACY_MACHINE)[1]:
        data = path.read_bytes() if path.exists() else b""
        com[port], markers = segment_serial(data)
        if markers != selected + ["end"] and (port in ("com1", "com2") or markers):
            problems.append(f"{port}: harness markers {markers}, expected {selected + ['end']}")
    for name in selected:
        want = expected[name].encode("ascii")
        for port, segments in com.items():
            got = segments.get(name)
            if got is None:
                continue
            # COM2 carries only the driver's text; COM1 also the firmware's own console, and
            # a board's UART whatever the firmware sends it.
            board_want = (board_expected or {}).get(name)
            if port.startswith("serial") and board_want is not None:
                # The harness marks a board's PCI UART itself: it holds the driver's text alone.
                if got != board_want.encode("ascii"):
                    problems.append(f"{name}: {port} holds {got!r}, expected exactly "
                                    f"{board_want.encode('ascii')!r}")
            elif port == "com2" and got != want:
                problems.append(f"{name}: COM2 holds {got!r}, expected exactly {want!r}")
            elif port != "com2" and want not in got:
                problems.append(f"{name}: {port.upper()} holds {got!r}, which lacks {want!r}")
    return problems, com


def load_bmc_state(work, boot, outcome=None):
    """What the BMC recorded, as one shape for both BMCs: {"bmc": name, "exchanges": [...]},
    and for ipmi_sim ipmitool's read-back. None when there was no BMC or it left nothing."""
    kind = BOOTS[boot]["bmc"]
    if kind == IPMI_SIM_BMC:
        path = work / "ipmi_sim-record.jsonl"
        exchanges = []
        if path.exists():
            for line in path.read_text(encoding="utf-8").splitlines():
                try:
                    exchanges.append(json.loads(line))
                except json.JSONDecodeError:
                    return None
        return {"bmc": kind, "exchanges": exchanges,
                "read_back": (outcome or {}).get("read_back")}
    if kind != SIMULATOR_BMC:
        return None
    path = work / "bmc-state.json"
    if not path.exists():
        return None
    try:
        state = json.loads(path.read_text(encoding="utf-8"))
    except json.JSONDecodeError:
        return None
    state.setdefault("bmc", kind)
    return state


def hex_bytes(text):
    """'78 56 ..' in either case -> bytes."""
    return bytes(int(b, 16) for b in text.split())


def driver_exchanges(state, name):
    """What the simulator logged under the scenario's own label, its control requests aside:
    the driver's request and nothing else."""
    if not state:
        return []
    return [e for e in state.get("exchanges", [])
            if e["label"] == name and e["netfn"] != NETFN_SIMULATOR]


def read_back_labels(names, by_name):
    """The scenarios of a boot whose GUID ipmitool reads back: those that reach the BMC."""
    return [name for name in names if by_name[name].get("bmc")]


def judge_read_back(names, by_name, parsed, state):
    """ipmitool's read-back of what each scenario left in ipmi_sim: the HOB's GUID when the
    driver's request stored it, else what the harness had given the BMC before the driver ran."""
    reads = (state or {}).get("read_back") or {}
    problems = []
    for name in read_back_labels(names, by_name):
        entry = parsed["scenarios"].get(name)
        if entry is None:
            continue
        want = by_name[name]["bmc"]
        key = ("hob.uuid" if want.get("answered") and want.get("completion_code") == 0
               else "bmc.guid-before")
        expected = hex_bytes(entry["info"].get(key, [""])[0])
        read = reads.get(name) or {}
        if "bytes" not in read:
            problems.append(f"{name}: ipmitool could not read the GUID back: "
                            f"{read.get('error', 'not run')}")
            continue
        got = hex_bytes(read["bytes"])
        if got != expected:
            problems.append(f"{name}: ipmitool read [{got.hex(' ')}] back from ipmi_sim, "
                            f"expected [{expected.hex(' ')}]")
    return problems


def judge_bmc(work, boot, selected, by_name, parsed, state, outcome):
    """The BMC's side of the KCS scenarios."""
    kind = BOOTS[boot]["bmc"]
    if kind is None:
        return []
    problems = []
    if kind == IPMI_SIM_BMC:
        if outcome.get("exited_early") is not None:
            problems.append(f"ipmi_sim exited during the boot ({outcome['exited_early']}): see "
                            f"{work / 'ipmi_sim.log'}")
        problems += judge_read_back(selected, by_name, parsed, state)
    stderr = work / "bmc-stderr.txt"
    simulator_rc = outcome.get("simulator_rc")
    if simulator_rc not in (0, None):
        detail = stderr.read_text(errors="replace").strip() if stderr.exists() else ""
        problems.append(f"bmc simulator exit code {simulator_rc}: {detail or 'see bmc.log'}")
    if state is None:
        where = (work / "ipmi_sim-record.jsonl" if kind == IPMI_SIM_BMC
                 else work / "bmc-state.json")
        problems.append(f"{kind} left no record in {where}")
        return problems
    for name in selected:
        want = by_name[name].get("bmc")
        entry = parsed["scenarios"].get(name)
        if not want or entry is None:
            continue
        mine = driver_exchanges(state, name)
        if len(mine) != 1:
            problems.append(f"{name}: the BMC logged {len(mine)} requests under the scenario's "
                            "label, expected the driver's one")
            continue
        got = mine[0]
        if (got["netfn"], got["lun"], got["cmd"]) != (0x30, 0, 0x41):
            problems.append(f"{name}: the BMC got NetFn {got['netfn']:#x} LUN {got['lun']} "
                            f"Cmd {got['cmd']:#x}, expected 0x30/0/0x41")
        hob = hex_bytes(entry["info"].get("hob.uuid", [""])[0])
        if hex_bytes(got["data"]) != hob:
            problems.append(f"{name}: the BMC received [{got['data']}], the HOB holds "
                            f"[{hob.hex(' ')}]")
        if got["answered"] != want["answered"]:
            problems.append(f"{name}: the BMC {'answered' if got['answered'] else 'did not answer'}"
                            f", expected it {'to' if want['answered'] else 'not to'}")
        elif want["answered"] and got["completion_code"] != want["completion_code"]:
            problems.append(f"{name}: the BMC answered {got['completion_code']:#04x}, expected "
                            f"{want['completion_code']:#04x}")
    return problems


def format_guid(data):
    if len(data) < 16:
        return "(fewer than 16 bytes)"
    d1, d2, d3 = struct.unpack_from("<IHH", data, 0)
    rest = data[8:16].hex().upper()
    return f"{d1:08X}-{d2:04X}-{d3:04X}-{rest[:4]}-{rest[4:]}"


def status_name(value):
    name = STATUS_NAMES.get(value)
    if name is None:
        name = "error" if value & (1 << 63) else ("warning" if value else "EFI_SUCCESS")
    return f"{name} ({value:#x})"


KCS_STEPS = ["none", "waiting for the interface to be ready", "after WRITE_START",
             "after a request byte", "after WRITE_END", "waiting for the BMC's answer",
             "waiting for a response byte", "waiting for the closing byte", "response overrun"]


def bmc_name(state):
    """The BMC on QEMU's link, as the report names it."""
    if not state:
        return "the BMC"
    if state.get("bmc") == IPMI_SIM_BMC:
        return f"ipmi_sim (OpenIPMI {OPENIPMI_VERSION}) with our module"
    return state.get("bmc", SIMULATOR_BMC)


def report_kcs(name, info, bmc_state, first):
    """The KCS chain's lines: the transport, the driver's request, the BMC's view, the GUID
    it holds against the HOB's, and the time per request."""
    out = []
    transport = dict(item.split("=", 1) for item in first("kcs.transport", "").split())
    if transport:
        limit_ms = int(transport["wait-limit-us"]) // 1000
        if int(transport["data-port"], 16) == QEMU_KCS_PORT:
            behind = ("QEMU isa-ipmi-kcs -> ipmi-bmc-extern -> "
                      + (bmc_name(bmc_state) if bmc_state else "no BMC"))
        else:
            behind = f"nothing (QEMU's KCS device is at {QEMU_KCS_PORT:#X})"
        out.append(f"  IPMI chain          KcsTransport.efi on ports {transport['data-port']}/"
                   f"{transport['status-port']} (wait limit {limit_ms} ms) -> {behind}")
    else:
        out.append("  IPMI chain          KcsTransport.efi did not load")
    request = dict(item.split("=", 1) for item in first("kcs.driver-request", "").split())
    if request:
        status = int(request["status"], 16)
        answer = (f"completion code 0x{int(request['cc'], 16):02X}" if request["responded"] == "1"
                  else f"no response ({KCS_STEPS[int(request['failed-at'])]}, KCS status "
                       f"{request['kcs-status']}"
                       + (", interface aborted back to idle" if request["abort-completed"] == "1"
                          else ", abort did not complete") + ")")
        out.append(f"  Driver's request    NetFn {request['netfn']}, Cmd {request['cmd']} through "
                   f"KCS: {status_name(status)}, {answer}")
        out.append(f"                      {int(request['stalled-us']) / 1000:.1f} ms spent "
                   f"waiting; StartImage took {int(request['start-image-us']) / 1000:.1f} ms")
    hob = hex_bytes(first("hob.uuid", ""))
    if hob:
        out.append(f"  HOB's system GUID   {format_guid(hob)}  [{hob.hex(' ').upper()}]")
    mine = driver_exchanges(bmc_state, name)
    for got in mine:
        answered = (f"answered 0x{got['completion_code']:02X}" if got["answered"]
                    else "not answered")
        since = ("ms after the link came up" if bmc_state.get("bmc") != IPMI_SIM_BMC
                 else "ms after ipmi_sim loaded our module")
        out.append(f"  At the BMC          seq {got['seq']}, NetFn {got['netfn']:#04x} Cmd "
                   f"{got['cmd']:#04x} [{got['data'].upper()}], {answered} "
                   f"({bmc_state.get('bmc', 'the BMC')}'s record, {got['at_ms']:.1f} {since})")
    readback = first("bmc.read-back", "")
    if readback:
        fields = readback.split(" guid ")
        meta = dict(item.split("=", 1) for item in fields[0].split())
        held = hex_bytes(fields[1]) if len(fields) > 1 else b""
        status = int(meta["status"], 16)
        before = hex_bytes(first("bmc.guid-before", ""))
        if status == 0:
            verdict = ("the same bytes as the HOB" if held == hob else
                       "unchanged: what the harness gave it before the driver ran"
                       if held == before else "NEITHER the HOB's bytes NOR what it held before")
            out.append(f"  BMC holds           {format_guid(held)}  [{held.hex(' ').upper()}]")
            out.append(f"                      read back with Get System GUID: {verdict}")
        else:
            out.append(f"  BMC holds           unknown: Get System GUID gave "
                       f"{status_name(status)}, completion code {meta['cc']}")
    checks = [e for e in (bmc_state or {}).get("exchanges", [])
              if e["label"] == name + ":check" and e["netfn"] == 0x06 and e["cmd"] == 0x37]
    for got in checks:
        out.append(f"                      {bmc_state.get('bmc', 'the BMC')} answered it with "
                   f"[{got['response_data'].upper()}]")
    read = ((bmc_state or {}).get("read_back") or {}).get(name) or {}
    if "error" in read:
        out.append(f"  ipmitool read-back  failed: {read['error']}")
        out.append(f"                      {read['command']}")
    elif "bytes" in read:
        got = hex_bytes(read["bytes"])
        verdict = ("the same bytes as the HOB" if got == hob else
                   "unchanged: what the harness gave it before the driver ran"
                   if got == hex_bytes(first("bmc.guid-before", "")) else
                   "NEITHER the HOB's bytes NOR what it held before")
        out.append(f"  ipmitool read-back  {format_guid(got)}  [{got.hex(' ').upper()}]")
        out.append(f"                      over lanplus once the boot was over, what the BMC "
                   f"held when this scenario ended ({read['seconds'] * 1000:.0f} ms): {verdict}")
        out.append(f"                      {read['command']}")
    names = {"get-device-id": "Get Device ID", "get-system-guid": "Get System GUID",
             "oem-set-system-guid": "the driver's OEM request"}
    for line in info.get("kcs.timing", []):
        kind, _, rest = line.partition(" ")
        fields = dict(item.split("=", 1) for item in rest.split())
        title = "Time per request" if line == info["kcs.timing"][0] else ""
        out.append(f"  {title:<18}  {names.get(kind, kind) + ':':<27} mean {fields['mean-us']} us, "
                   f"min {fields['min-us']}, max {fields['max-us']} ({fields['rounds']} round "
                   f"trips through KCS, QEMU and {bmc_name(bmc_state)})")
    late = first("kcs.late-answer-after-us", "")
    if late and request:
        since = (int(late) + int(request["start-image-us"])) / 1e6
        out.append(f"  QEMU's own answer   {since:.1f} s after the driver started (QEMU's time-out "
                   "for a silent BMC); the next transfer aborted it out of the interface"
                   if int(late) else "  QEMU's own answer   none within 6 s")
    return out


# The driver prints at one level only: its failure line and its assertions are DEBUG_ERROR.
DEBUG_LEVEL_ERROR = 0x80000000


def variable_outcome(info):
    """What became of MfgSystemUuid, in a few words: deleted, kept, or each state in turn."""
    before = info.get("variable.before", ["?"])[0].strip()
    afters = [(key.replace("variable.", ""), values[0].strip()) for key, values in info.items()
              if key.startswith("variable.after")]
    if not afters:
        return f"MfgSystemUuid {before}, not read afterwards"
    if before != "absent" and afters[-1][1] == "absent":
        when = next(key for key, value in afters if value == "absent")
        return "MfgSystemUuid deleted" + ("" if when == "after" else f" ({when})")
    afters = [value for _, value in afters]
    if afters[-1] == before:
        return f"MfgSystemUuid kept ({before})"
    return f"MfgSystemUuid {before} -> {afters[-1]}"


def verdict_line(name, passed, entry, com, bmc_state, board=None):
    """One line that opens a scenario's report: the verdict, the board when it is not the
    reference, and what the driver did."""
    info = entry["info"]
    parts = []
    request = dict(item.split("=", 1) for item in info.get("kcs.driver-request", [""])[0].split())
    calls = info.get("ipmi.calls", [None])[0]
    if request:
        answer = (f"completion code 0x{int(request['cc'], 16):02X}" if request["responded"] == "1"
                  else "no answer")
        if bmc_state is not None and len(driver_exchanges(bmc_state, name)) != 1:
            answer += f"; {len(driver_exchanges(bmc_state, name))} reached the BMC"
        parts.append(f"1 IPMI request through KCS ({answer})")
    elif calls is not None:
        count = int(calls.split()[0]) if calls.split() and calls.split()[0].isdigit() else calls
        parts.append(f"{count} IPMI request{'' if count == 1 else 's'}")
    parts.append(variable_outcome(info))
    sizes = [len(com.get(port, {}).get(name) or b"") for port in ("com1", "com2")]
    if sizes[0] == sizes[1]:
        parts.append(f"{sizes[0]} driver bytes on COM1/COM2")
    else:
        parts.append(f"driver bytes: {sizes[0]} on COM1, {sizes[1]} on COM2")
    breakpoints = info.get("breakpoints", ["0"])[0].split()
    if breakpoints and breakpoints[0] not in ("0", "?"):
        parts.append(f"{breakpoints[0]} breakpoint{'' if breakpoints[0] == '1' else 's'}")
    start = info.get("start.status", [None])[0]
    if start is not None and int(start, 16) != 0:
        parts.append(f"StartImage {status_name(int(start, 16)).split()[0]}")
    on = "" if board in (None, REFERENCE) else f" (board {board})"
    return f"{'PASS' if passed else 'FAIL'} {name}{on}: " + ", ".join(parts)


def why_nothing(info):
    """Why the driver wrote nothing on a UART, from the facts the harness gave."""
    mask = info.get("mask", [None])[0]
    if mask is None:
        return "nothing (the driver's mask protocol was not found)"
    value = int(mask, 16)
    if not value & DEBUG_LEVEL_ERROR:
        return (f"nothing: the settled mask {mask} excludes DEBUG_ERROR, the only level the "
                "driver prints at")
    return ("nothing: no step failed and no assertion fired, and the driver prints only then "
            "(its DEBUG_ERROR failure line, ASSERTs)")


def report(name, summary, entry, com, bmc_state=None, passed=None, board=None):
    """A readable account of one scenario, from the harness's facts and the serial text. With
    passed (True/False) it opens with the verdict line."""
    info = entry["info"]

    def first(key, default="?"):
        return info.get(key, [default])[0]

    if passed is None:
        out = [f"Scenario {name}: {summary}"]
    else:
        out = [verdict_line(name, passed, entry, com, bmc_state, board),
               f"  Scenario            {summary}"]
    image = dict(item.split("=", 1) for item in first("driver.image", "").split())
    if image:
        out.append(f"  Driver image        loaded at {image['base']} ({int(image['size'], 16)} bytes)")
    else:
        out.append("  Driver image        not loaded")
    start = first("start.status", None)
    out.append(f"  StartImage          {status_name(int(start, 16)) if start else '?'}")
    if "kcs.transport" in info or "kcs.driver-request" in info:
        out += report_kcs(name, info, bmc_state, first)
    calls = first("ipmi.calls", None)
    if calls is not None:
        out.append(f"  IPMI requests       {calls} (the harness's recording transport)")
    if "ipmi.request" in info:
        fields = dict(item.split("=", 1) for item in first("ipmi.request").split())
        raw = bytes(int(b, 16) for b in first("ipmi.data", "").split())
        out.append(f"    NetFn {fields['netfn']}, LUN {fields['lun']}, Cmd {fields['cmd']}, "
                   f"{fields['size']} data bytes "
                   f"({'the UUID HOB data itself' if fields['data'] == 'hob' else 'NOT the HOB data'}), "
                   f"response capacity {fields['capacity']}")
        out.append(f"    system GUID       {format_guid(raw)}")
        out.append(f"    raw bytes         {raw.hex(' ').upper()}")
    before = first("variable.before", "?").strip()
    afters = [(key, values[0].strip()) for key, values in info.items()
              if key.startswith("variable.after")]
    out.append(f"  MfgSystemUuid       before: {before}; "
               + "; ".join(f"{key.replace('variable.', '')}: {value}" for key, value in afters))
    out.append(f"  Debug print mask    {first('mask', 'not read (no protocol of the driver)')}")
    out.append(f"  Breakpoints         {first('breakpoints', '?')}")
    if "chipset" in info:
        fields = dict(item.split("=", 1) for item in first("chipset").split())
        out.append(f"  LPC decode 1f.0+80  {fields['lpc-decode']} (firmware had "
                   f"{fields['firmware-value']}); 0xCF8 left at {fields['cf8']}")
    uarts = []
    for line in info.get("uart", []):
        fields = dict(item.split("=", 1) for item in line.split()[1:])
        base = int(line.split()[0], 16)
        port = "com1" if base == 0x3F8 else "com2"
        divisor = int(fields["divisor"])
        baud = f"{115200 // divisor} baud" if divisor else "divisor 0"
        setting = (f"LCR {int(fields['lcr'], 16):#04x}, divisor {divisor} ({baud}), "
                   f"MCR {int(fields['mcr'], 16):#04x}, "
                   f"FIFOs {'on' if int(fields['iir'], 16) & 0xC0 == 0xC0 else 'off'}")
        text = com.get(port, {}).get(name)
        written = repr(text.decode("ascii", "replace")) if text else why_nothing(info)
        uarts.append((f"{port.upper()} (0x{base:X})", setting, written))
    # The console drives both UARTs as one: when they agree, one block says so.
    if len(uarts) == 2 and uarts[0][1:] == uarts[1][1:]:
        uarts = [("COM1 and COM2", uarts[0][1], uarts[0][2])]
    for title, setting, written in uarts:
        out.append(f"  {title}".ljust(22) + setting)
        out.append(f"    driver wrote      {written}")
    checks = entry["checks"]
    failed = [c for c in checks if c[1] != "PASS"]
    out.append(f"  Checks              {len(checks) - len(failed)} passed, {len(failed)} failed")
    return "\n".join(out)


def fold_repeats(text, name, seen):
    """A scenario's report with the blocks (a titled line and the lines indented under it)
    that an earlier scenario's report showed identically replaced by one line naming them;
    seen carries the blocks shown so far, from one call to the next."""
    lines = text.split("\n")
    head, blocks = lines[:2], []
    for line in lines[2:]:
        if line.startswith("    ") and blocks:
            blocks[-1].append(line)
        else:
            blocks.append([line])
    out, folded = list(head), {}
    for block in blocks:
        key = "\n".join(block)
        title = block[0][2:20].strip() or block[0].strip()
        if key in seen and not title.startswith("Checks"):
            folded.setdefault(seen[key], []).append(title)
            continue
        seen.setdefault(key, name)
        out += block
    for earlier, titles in folded.items():
        out.append(f"  as in {earlier}: ".ljust(22) + ", ".join(titles))
    return "\n".join(out)


# What the firmware world cannot show on a board whose machine has no ISA COM1/COM2: the
# harness reads the UART registers at 0x3F8 and 0x2F8, and the driver's text there is lost.
NO_LEGACY_SERIAL_LIMITS = ("com1.bytes", "com2.bytes", "com1.registers", "com2.registers")


def other_boards(descriptions):
    """The boards other than the reference that these scenarios boot, sorted."""
    return sorted({d["board"] for d in descriptions} - {REFERENCE})


def group_boots(selected, by_name):
    """One QEMU boot per board and kind of machine the selected scenarios need:
    {(board, boot): [names]}, the reference board first, then the boards by name, each in the
    order of BOOTS; the names in the order given."""
    boots = {}
    for name in selected:
        boot = by_name[name].get("boot", DEFAULT_BOOT)
        if boot not in BOOTS:
            raise RunError(f"scenario {name} asks for boot {boot!r}; known: {', '.join(BOOTS)}")
        boots.setdefault((by_name[name].get("board", REFERENCE), boot), []).append(name)
    order = list(BOOTS)
    return {key: boots[key] for key in
            sorted(boots, key=lambda k: (k[0] != REFERENCE, k[0], order.index(k[1])))}


def boot_label(key):
    """A boot as the runner names it: the kind, after the board unless it is the reference."""
    board, boot = key
    return boot if board == REFERENCE else f"{board}/{boot}"


def boot_work(root, key):
    """The boot's folder: <root>/<boot>, or <root>/<board>/<boot> for another board."""
    board, boot = key
    return Path(root) / boot if board == REFERENCE else Path(root) / board / boot


def board_note(board):
    return "" if board == REFERENCE else f" (board {board})"


def comparison_limits(description, machine):
    """The observations the comparison skips: the scenario's known limits, and on a machine
    without ISA COM1/COM2 what the firmware world cannot show there."""
    limits = dict(description["known_limits"])
    if not machine["legacySerial"]:
        for observation in NO_LEGACY_SERIAL_LIMITS:
            limits.setdefault(observation, (
                "firmware", f"board {description['board']}'s QEMU machine has no ISA COM1/COM2 "
                "(qemu.legacySerial = false)"))
    return limits


# The walk's configuration accesses in real firmware, from QEMU's trace (--trace-pci). QEMU 7.2
# logs each configuration access a device sees (pci_cfg_read, pci_cfg_write: its name, its
# bus:device.function as the bus numbers stand at that moment, the offset) and each 16550
# register write (serial_write: the register, not the UART), in the order they happen, into one
# file per boot. Lines may open with "PID@SECONDS:" (-msg timestamp=on).
PCI_TRACE_FILE = "pci-trace.log"
PCI_TRACE_EVENTS = ("pci_cfg_read", "pci_cfg_write", "serial_write")
PCI_TRACE_FORMAT = "quorvel-pci-trace/1"
PCI_TRACE_LINE = re.compile(
    r"(?:\d+@\d+\.\d+:)?(?:"
    r"(?P<cfg>pci_cfg_read|pci_cfg_write) \S+ (?P<bus>[0-9a-f]{2}):(?P<dev>[0-9a-f]{2})\."
    r"(?P<fn>[0-7]) @0x(?P<off>[0-9a-f]+) (?:->|<-) 0x[0-9a-f]+"
    r"|serial_write write addr 0x(?P<reg>[0-9a-f]+) val 0x(?P<val>[0-9a-f]+))$")
PCI_TRACE_EVENT = re.compile(r"(?:\d+@\d+\.\d+:)?(pci_cfg_read|pci_cfg_write|serial_write)\b")
# The console's read of the environment marker (00:00.0 @0xFC) opens each console write.
CONSOLE_WRITE_MARKER = ((0, 0, 0), 0xFC)
UART_THR, UART_LCR, UART_LCR_DLAB = 0, 3, 0x80
HARNESS_MARKER_START = b"\r\n@@QUORVEL-HARNESS "


def pci_trace_arguments(work):
    """QEMU's arguments that log the configuration accesses and the 16550 register writes of
    the boot, in order, to <work>/pci-trace.log."""
    arguments = []
    for event in PCI_TRACE_EVENTS:
        arguments += ["-trace", event]
    return arguments + ["-D", str(Path(work) / PCI_TRACE_FILE)]


def read_pci_trace(lines):
    """The trace's events in order: ("cfg", (bus, device, function), offset, is_write) and
    ("reg", register, value). Lines of other events are passed over; a line of one of these
    events that does not read as QEMU 7.2 writes it raises RunError naming its number."""
    events = []
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\r\n")
        if not PCI_TRACE_EVENT.match(line):
            continue
        match = PCI_TRACE_LINE.match(line)
        if not match:
            raise RunError(f"trace line {number}: {line[:80]!r}: expected 'pci_cfg_read NAME "
                           "BB:DD.F @0xOFFSET -> 0xVALUE' (or <- for a write) or 'serial_write "
                           "write addr 0xRR val 0xVV'")
        if match["cfg"]:
            place = (int(match["bus"], 16), int(match["dev"], 16), int(match["fn"], 16))
            events.append(("cfg", place, int(match["off"], 16), match["cfg"] == "pci_cfg_write"))
        else:
            register, value = int(match["reg"], 16), int(match["val"], 16)
            if register > 7 or value > 0xFF:
                raise RunError(f"trace line {number}: {line[:80]!r}: a 16550 has registers 0-7 "
                               "of 8 bits")
            events.append(("reg", register, value))
    return events


def path_places(pci):
    """Where the walk addresses the path's devices (bus, device, function): the first on bus 0,
    each next one on the secondary bus the scenario gives the bridge before it."""
    places, bus = [], 0
    for device, function, secondary, *_ in pci["entries"]:
        places.append((bus, device, function))
        bus = secondary
    return places


def pci_write_figures(events, name, places):
    """The walk's cost in the driver's console writes of scenario NAME, on a machine whose one
    16550 is the path's PCI UART. The driver's bytes are the holding-register writes (register
    0 while LCR.DLAB is clear) after the harness's marker line for NAME and before the next
    marker. A burst is a run of those bytes with no configuration access between them; a console
    write opens with its read of the environment marker at 00:00.0. Counted: the accesses to the
    path's devices since the previous byte (for the first write: since the last register write
    before it, the UART's set-up, so that the harness's staging and the console's own first walk
    are left out). Returns {"text", "bursts": [{"bytes", "path"}], "writes": [{"bytes",
    "bursts", "path", "marker"}], "other", "outside"}: "other" being the accesses to any other
    device in the writes, "outside" every access of the boot outside them (OVMF's enumeration,
    the harness's staging and checks, the console's set-up), both left out. RunError when NAME's marker is not
    on the UART."""
    places = set(places)
    thr = []  # (event index, byte)
    dlab = False
    for index, event in enumerate(events):
        if event[0] == "reg":
            if event[1] == UART_LCR:
                dlab = bool(event[2] & UART_LCR_DLAB)
            elif event[1] == UART_THR and not dlab:
                thr.append((index, event[2]))
    text = bytes(b for _, b in thr)
    marker = HARNESS_MARKER_START + name.encode("ascii") + b"@@\r\n"
    start = text.find(marker)
    if start < 0:
        raise RunError(f"{name}: the harness's marker line is not on the PCI UART's trace")
    first = start + len(marker)
    end = text.find(HARNESS_MARKER_START, first)
    driver = thr[first:end if end >= 0 else len(thr)]
    figures = {"text": bytes(b for _, b in driver).decode("latin-1"), "bursts": [], "writes": [],
               "other": 0}
    if not driver:
        return figures
    # The last register write of any kind before the first byte opens the first gap.
    opened = next((i for i in range(driver[0][0] - 1, thr[first - 1][0], -1)
                   if events[i][0] == "reg"), thr[first - 1][0])
    previous = opened
    for index, _ in driver:
        path = marker_reads = other = 0
        for event in events[previous + 1:index]:
            if event[0] != "cfg":
                continue
            if (event[1], event[2]) == CONSOLE_WRITE_MARKER and not event[3]:
                marker_reads += 1
                figures["writes"].append({"bytes": 0, "bursts": 0, "path": path, "marker": 1})
                path = 0
            elif event[1] in places:
                path += 1
            else:
                other += 1
        figures["other"] += other
        if not figures["writes"]:
            raise RunError(f"{name}: the driver's first byte on the PCI UART comes before any "
                           f"read of the console's marker at 00:00.0 @0x{CONSOLE_WRITE_MARKER[1]:X}")
        write = figures["writes"][-1]
        if path or marker_reads or not figures["bursts"]:
            figures["bursts"].append({"bytes": 0, "path": path})
            write["bursts"] += 1
            write["path"] += path
        figures["bursts"][-1]["bytes"] += 1
        write["bytes"] += 1
        previous = index
    counted = sum(w["path"] + w["marker"] for w in figures["writes"]) + figures["other"]
    figures["outside"] = sum(1 for event in events if event[0] == "cfg") - counted
    return figures


def measured_pci_scenarios(selected, by_name):
    """{name: reason} for each selected scenario whose walk --trace-pci cannot measure; the
    others are measured."""
    skipped = {}
    for name in selected:
        machine = scenario_blob.board_machine(by_name[name]["board"])
        if not machine["path"] or machine["path"][-1]["qemu"] is None:
            skipped[name] = "its board has no PCI UART"
        elif machine["legacySerial"]:
            skipped[name] = ("its machine has ISA COM1/COM2 too, whose register writes QEMU "
                             "traces as the PCI UART's (serial_write does not name the UART)")
        elif not by_name[name].get("pci_com"):
            skipped[name] = "the driver writes nothing on the PCI UART"
    return skipped


def pci_trace_report(selected, by_name, works_of, out):
    """Measures the walk of every scenario it can from its boot's trace and writes the figures
    to OUT as JSON ({"format", "scenarios": {name: {"board", "bridges", "log", "bytes", ...}},
    "skipped": {name: reason}}); returns (lines to print, problems)."""
    skipped = measured_pci_scenarios(selected, by_name)
    scenarios, lines, problems = {}, [], []
    for name in selected:
        if name in skipped:
            continue
        log = works_of[name] / PCI_TRACE_FILE
        try:
            with open(log, encoding="ascii", errors="replace") as trace:
                events = read_pci_trace(trace)
            places = path_places(by_name[name]["pci"])
            figures = pci_write_figures(events, name, places)
        except (OSError, RunError) as error:
            problems.append(f"{name}: no PCI trace figures: {error}")
            continue
        if not figures["bursts"]:
            problems.append(f"{name}: no byte of the driver on the PCI UART in {log}")
            continue
        walks = sorted({burst["path"] for burst in figures["bursts"]})
        writes = figures["writes"]
        scenarios[name] = {
            "board": by_name[name]["board"], "bridges": len(places) - 1, "log": str(log),
            "bytes": len(figures["text"]), "text": figures["text"], "bursts": figures["bursts"],
            "writes": writes, "other": figures["other"], "outside": figures["outside"],
            "perBurst": walks,
            "perWrite": sorted({write["path"] for write in writes})}
        count = lambda n, what: f"{n} {what}" + ("" if n == 1 else "s")
        lines.append(
            f"PCI trace {name} (board {by_name[name]['board']}, "
            f"{count(len(places) - 1, 'bridge')}): {len(figures['text'])} bytes in "
            f"{count(len(writes), 'console write')}, {count(len(figures['bursts']), 'burst')}; "
            f"path configuration accesses {'/'.join(map(str, walks))} per burst, "
            f"{'/'.join(str(w['path']) for w in writes)} per console write; left out: "
            f"{figures['other']} to other devices during the writes, {figures['outside']} "
            "outside them")
    document = {"format": PCI_TRACE_FORMAT, "scenarios": scenarios,
                "skipped": {name: reason for name, reason in skipped.items()}}
    try:
        Path(out).write_text(json.dumps(document, indent=1) + "\n", encoding="utf-8")
    except OSError as error:
        problems.append(f"--trace-pci {out}: {error.strerror}")
    return lines, problems


def main(argv=None):
    catch_signals()
    try:
        return run(argv)
    except Interrupted:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        end_children()
        remove_sockets()
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of the report went away (tools/run | head): no more output to give.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        end_children()
        remove_sockets()


def run(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=SOURCE_DIR / "build" / "firmware",
                        help="where Quorvel.efi and BootHarness.efi are (default build/firmware)")
    parser.add_argument("--work-dir", type=Path, default=None,
                        help="staging and capture directory (default <build-dir>/qemu-run)")
    parser.add_argument("--scenario", action="append", default=[],
                        help="run this scenario (repeatable); default: every scenario")
    parser.add_argument("--list", action="store_true", help="list the scenarios and exit")
    parser.add_argument("--report", action="store_true", help="print a readable report")
    parser.add_argument("--gdb", action="store_true",
                        help="hold each loaded driver until gdb attaches (no time-out)")
    parser.add_argument("--timeout", type=int, default=30, help="seconds before QEMU is stopped")
    parser.add_argument("--bmc-simulator", type=Path, default=DEFAULT_SIMULATOR,
                        help=f"the BMC simulator program (default {DEFAULT_SIMULATOR})")
    parser.add_argument("--ipmi-sim-module", type=Path, default=DEFAULT_IPMI_SIM_MODULE,
                        help=f"our module for ipmi_sim (default {DEFAULT_IPMI_SIM_MODULE})")
    parser.add_argument("--compare", action="store_true",
                        help="also run each scenario of both worlds in quorvel-sim and compare "
                             "what both can observe (Scenarios/README.md)")
    parser.add_argument("--quorvel-sim", type=Path, default=None,
                        help="the simulation for --compare, and the reader of the scenario "
                             f"files (default $QUORVEL_SIM or {DEFAULT_QUORVEL_SIM})")
    parser.add_argument("--ipmi-sim", default=IPMI_SIM, help="the ipmi_sim program")
    parser.add_argument("--ipmitool", default=IPMITOOL, help="the ipmitool program")
    parser.add_argument("--trace-pci", type=Path, default=None, metavar="FILE",
                        help="log each boot's PCI configuration accesses and 16550 register "
                             "writes (QEMU's trace, <boot folder>/pci-trace.log) and write the "
                             "walk's accesses per burst and per console write, for each "
                             "scenario whose PCI UART carries the console, to FILE as JSON")
    parser.add_argument("--boards", action="store_true",
                        help="print the boards other than the reference that the selected "
                             "scenarios boot, one a line, and exit")
    args = parser.parse_args(argv)

    # The scenario files are read by quorvel-sim's reader: the same program --compare runs.
    if args.quorvel_sim:
        scenario_blob.use_reader(args.quorvel_sim)
    args.quorvel_sim = scenario_blob.reader()
    problems = [] if args.list else None
    try:
        scenarios = load_scenarios(problems=problems)
    except RunError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    by_name = {s["name"]: s for s in scenarios}
    if args.list:
        return print_listing(scenarios, problems)
    unknown = [name for name in args.scenario if name not in by_name]
    if unknown:
        print(f"unknown scenario {', '.join(unknown)}; --list shows them", file=sys.stderr)
        return 2
    # The harness runs scenarios in its own table order; so does the check.
    selected = [s["name"] for s in scenarios if not args.scenario or s["name"] in args.scenario]
    if args.boards:
        for board in other_boards(by_name[name] for name in selected):
            print(board)
        return 0

    if args.compare and not args.quorvel_sim.exists():
        print(f"error: {args.quorvel_sim} is missing; build it: {QUORVEL_SIM_BUILD}",
              file=sys.stderr)
        return 2
    missing = missing_tools()
    if missing:
        print("missing: " + "; ".join(missing), file=sys.stderr)
        print(INSTALL_HINT, file=sys.stderr)
        return 77
    try:
        boots = group_boots(selected, by_name)
    except RunError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    if args.trace_pci and args.gdb:
        print("--trace-pci measures boots that run to their end; --gdb holds one", file=sys.stderr)
        return 2
    if args.trace_pci and args.trace_pci.exists() and not args.trace_pci.is_file():
        print(f"--trace-pci {args.trace_pci}: not a regular file: the figures are written to a file of their own",
              file=sys.stderr)
        return 2
    if args.gdb and len(boots) > 1:
        print("--gdb holds one boot; pick scenarios of one boot (these need "
              f"{', '.join(boot_label(key) for key in boots)})", file=sys.stderr)
        return 2
    kinds = {boot for _, boot in boots}
    if (any(BOOTS[boot]["bmc"] == SIMULATOR_BMC for boot in kinds)
            and not args.bmc_simulator.exists()):
        print(f"error: {args.bmc_simulator} is missing; build it: {SIMULATOR_BUILD}",
              file=sys.stderr)
        return 2
    if any(BOOTS[boot]["bmc"] == IPMI_SIM_BMC for boot in kinds):
        absent = [f"{tool} (package {package})" for tool, package in
                  ((args.ipmi_sim, "openipmi"), (args.ipmitool, "ipmitool"))
                  if shutil.which(tool) is None]
        if absent:
            print("missing: " + "; ".join(absent), file=sys.stderr)
            print(REAL_BMC_HINT, file=sys.stderr)
            return 77
        if not args.ipmi_sim_module.exists():
            print(f"error: {args.ipmi_sim_module} is missing; build it: {IPMI_SIM_MODULE_BUILD}",
                  file=sys.stderr)
            return 2
        problem = ipmi_sim_version_problem(args.ipmi_sim)
        if problem:
            print(f"error: {problem}", file=sys.stderr)
            return 2

    root = args.work_dir or (args.build_dir / "qemu-run")
    works = {key: boot_work(root, key) for key in boots}
    machines = {key: scenario_blob.board_machine(key[0]) for key in boots}
    tools = {"bmc_simulator": args.bmc_simulator, "ipmi_sim_module": args.ipmi_sim_module,
             "ipmi_sim": args.ipmi_sim, "ipmitool": args.ipmitool,
             "trace_pci": args.trace_pci is not None,
             "read_back": {str(works[key]): read_back_labels(names, by_name)
                           for key, names in boots.items()}}
    symbols = {board: load_symbols(board_image_dir(args.build_dir, board) / "Quorvel.map")
               for board, _ in boots}
    problems = []
    results = {}  # name -> (entry, com, bmc state)
    timings = []
    # Every boot is staged first, then all of them run at once (each has its own folder, BMC
    # and ports), and they are judged in the order of the boards and of BOOTS.
    staged = {}
    try:
        for key, names in boots.items():
            expected = {name: resolve_expected(by_name[name]["com"], SOURCE_DIR, args.build_dir)
                        for name in names}
            staged[key] = (expected, stage(works[key], args.build_dir,
                                           [by_name[name] for name in names], args.gdb,
                                           key[0]))
            machine_devices(works[key], machines[key])  # a device the runner refuses, now
        if args.gdb:
            key = next(iter(boots))
            driver = board_image_dir(args.build_dir, key[0]) / "Quorvel.efi"
            ran = {key: run_qemu_for_gdb(works[key], staged[key][1], driver, key[1], tools,
                                         machines[key])}
        else:
            ran = run_boots({key: (works[key], esp, key[1], machines[key])
                             for key, (_, esp) in staged.items()}, args.timeout, tools)
    except RunError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    for key, names in boots.items():
        board, boot = key
        work = works[key]
        expected = staged[key][0]
        exit_code, elapsed, outcome = ran[key]
        timings.append((key, elapsed, work))

        debugcon = work / "debugcon.txt"
        parsed = parse_debugcon(debugcon.read_text(encoding="ascii", errors="replace")
                                if debugcon.exists() else "")
        parsed["setup"] = [explain_offsets(line, symbols[board]) for line in parsed["setup"]]
        for entry in parsed["scenarios"].values():
            if "breakpoints" in entry["info"]:
                entry["info"]["breakpoints"] = [explain_offsets(v, symbols[board])
                                                for v in entry["info"]["breakpoints"]]
        boot_problems, com = judge(work, names, expected, exit_code, parsed, machines[key],
                                   {name: by_name[name].get("pci_com") for name in names})
        state = load_bmc_state(work, boot, outcome)
        boot_problems += judge_bmc(work, boot, names, by_name, parsed, state, outcome)
        if len(boots) > 1:
            boot_problems = [p if any(p.startswith(n + ":") for n in names)
                             else f"[{boot_label(key)}] {p}" for p in boot_problems]
        problems += boot_problems
        for name in names:
            if name in parsed["scenarios"]:
                results[name] = (parsed["scenarios"][name], com, state)

    if args.trace_pci:
        lines, found = pci_trace_report(
            selected, by_name, {name: works[key] for key, names in boots.items()
                                for name in names}, args.trace_pci)
        problems += found
        for line in lines:
            print(line)

    compared = []  # (name, {skipped observation: (world, reason)})
    if args.compare:
        for name in selected:
            if "simulation" not in by_name[name]["worlds"] or name not in results:
                continue
            entry, com, _ = results[name]
            board = by_name[name]["board"]
            limits = comparison_limits(by_name[name], scenario_blob.board_machine(board))
            try:
                simulated = differential.simulation_observations(
                    differential.run_simulation(args.quorvel_sim, by_name[name]["path"],
                                                board))
            except differential.SimulationError as error:
                problems.append(f"{name}: the simulation gave no report: {error}")
                continue
            found, skipped = differential.compare(
                name, simulated, differential.firmware_observations(entry, com, name), limits)
            problems += found
            compared.append((name, {observation: limits[observation] for observation in skipped}))

    if args.report:
        seen = {}
        for name in selected:
            if name in results:
                entry, com, state = results[name]
                bad = any(p.startswith(name + ":") for p in problems)
                passed = entry.get("verdict") == "PASS" and not bad
                text = report(name, by_name[name]["summary"], entry, com, state, passed,
                              by_name[name]["board"])
                print(fold_repeats(text, name, seen))
                print()
    for name in selected:
        entry = results.get(name, ({},))[0]
        verdict = entry.get("verdict") or "missing"
        bad = [p for p in problems if p.startswith(name + ":")]
        passed = verdict == "PASS" and not bad
        # The report already opened each scenario with its verdict; a failure is named again.
        if not args.report or not passed or name not in results:
            print(f"{'PASS' if passed else 'FAIL'}  {name}{board_note(by_name[name]['board'])}")
    for key, elapsed, work in timings:
        machine = {IPMI_SIM_BMC: f"KCS + ipmi_sim (OpenIPMI {OPENIPMI_VERSION}), "
                                 "read back with ipmitool",
                   SIMULATOR_BMC: "KCS + our BMC simulator",
                   None: "KCS, no BMC"}[BOOTS[key[1]]["bmc"]]
        print(f"QEMU boot '{boot_label(key)}' ({machine}) ran {elapsed:.1f} s; captures in {work}")
        ports = [path.name for port, path in machine_devices(work, machines[key])[1]
                 if port not in ("com1", "com2")]
        if not machines[key]["legacySerial"]:
            print(f"  board {key[0]} has no ISA COM1/COM2 (qemu.legacySerial = false): the "
                  "scenarios' serial text is judged only on a UART that decodes at 0x3F8 or "
                  f"0x2F8; serial captures: {', '.join(ports) or 'none'}")
        elif ports:
            print(f"  board {key[0]}'s own UARTs captured in {', '.join(ports)}")
    if args.compare:
        skips = sum(len(skipped) for _, skipped in compared)
        print(f"Compared with quorvel-sim: {len(compared)} scenarios of both worlds, "
              f"{len(compared) * len(scenario_blob.OBSERVATIONS) - skips} observations, "
              f"{skips} skipped as known limits")
        for name, skipped in compared:
            for observation, (world, reason) in skipped.items():
                print(f"  {name}: {observation} skipped, a limit of the {world}: {reason}")
    if problems:
        print("Problems:")
        for problem in problems:
            print(f"  {problem}")
        key, _, work = timings[0]
        serial = [path.name for _, path in machine_devices(work, machines[key])[1]]
        if len(timings) > 1:
            work = root / "<boot>"
        text = work / ("com2.txt" if "com2.txt" in serial else (serial or ["com2.txt"])[0])
        print(f"Next: read {work / 'debugcon.txt'} (the harness's checks), "
              f"{text} (the driver's serial text) and {work / 'bmc.log'} or "
              f"{work / 'ipmi_sim.log'} and {work / 'ipmi_sim-record.jsonl'} (what the BMC saw).")
        return 1
    count = f"{len(selected)} scenario" + ("s" if len(selected) != 1 else "")
    print(f"{'All ' if len(selected) > 1 else ''}{count} passed in real firmware (OVMF).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
