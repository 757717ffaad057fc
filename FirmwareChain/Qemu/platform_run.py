#!/usr/bin/env python3
"""Boots the platform image: Debian's OVMF with our modules in its flash, run in QEMU.

Unlike qemu_run.py, where the boot harness loads Quorvel.efi with LoadImage after the DXE phase
and stages the world around it, here the firmware does everything itself: the PEI core runs our
PEI module (FirmwareChain/QuorvelPei), which makes the system UUID HOB (and the debug mask HOB) from
QEMU fw_cfg files, and the DXE core dispatches Quorvel from the DXE volume in the order its
dependency expression sets. The boot harness on the FAT drive only looks, in its observe mode,
once the boot manager starts it. For each scenario (the files of Scenarios/ with a "platform"
part; the image's facts in platform_scenarios.json) this script:
  - makes the image variant with FirmwareChain/PlatformImage/platform-image (the FFS files with the
    scenario's dependency expressions, then the recompressed image), cached under
    <build-dir>/platform-cache/ by a hash of every input; the driver is the image of the
    scenario's board (its "board", the reference board without one): the firmware preset's
    <build-dir>/boards/BOARD/Quorvel.ffs, or, with the scenario's own dependency expression,
    an FFS file made from <build-dir>/boards/BOARD/Quorvel.efi;
  - boots it (q35, TCG, 256 MiB, COM1 and COM2 and the debug console to files, isa-debug-exit,
    its own copy of OVMF_VARS_4M.fd, the board's QEMU devices; no COM1 and COM2 on a board
    without legacy serial ports), after a manufacturing boot on the same copy where the
    scenario asks for one; boots of different scenarios run at the same time;
  - judges what the harness observed, the driver's bytes on both COM ports, and what the BMC
    holds: where the scenario has one on QEMU's external link, OpenIPMI's ipmi_sim with our
    module (FirmwareChain/Bmc/IpmiSim), started before QEMU and stopped with the boot, and read back
    over its LAN with ipmitool.
Exit 0: every scenario passed; 1: a failure (also one to set the run up); 2: a usage error;
77: QEMU, OVMF, the image tool, ipmi_sim or ipmitool is missing (1 under CI); 130: interrupted.
"""

import argparse
import concurrent.futures
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
SCENARIOS_FILE = HERE / "platform_scenarios.json"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE_DIR / "FirmwareChain" / "PlatformImage"))
from platform_image import ImageError, pe  # noqa: E402  (the one reader of image headers)
import qemu_run  # noqa: E402  (the LoadImage runner: expected-text placeholders, GUID format)
import scenario_blob  # noqa: E402  (the shared scenario folder)

# The same QEMU and OVMF as the LoadImage runner's.
OVMF_CODE = qemu_run.OVMF_CODE
OVMF_VARS = qemu_run.OVMF_VARS
QEMU = qemu_run.QEMU
IMAGE_TOOL = SOURCE_DIR / "FirmwareChain" / "PlatformImage" / "platform-image"
DEFAULT_IPMI_SIM_MODULE = qemu_run.DEFAULT_IPMI_SIM_MODULE
# The BMC on QEMU's link per scenario ("bmc" in platform_scenarios.json).
IPMI_SIM_BMC = "ipmi-sim"   # OpenIPMI's ipmi_sim with our module, on ipmi-bmc-extern
QEMU_BMC = "qemu"           # QEMU's built-in ipmi-bmc-sim, which rejects our OEM command

# Our modules: the module description (name, FILE_GUID, default dependency expression) and the
# image the firmware preset builds from it.
MODULES = {
    "Quorvel": ("Product/Driver/Quorvel/Quorvel.module", "Quorvel.efi"),
    "KcsTransport": ("FirmwareChain/KcsTransport/KcsTransport.module", "KcsTransport.efi"),
    "QuorvelPei": ("FirmwareChain/QuorvelPei/QuorvelPei.module", "QuorvelPei.efi"),
}

FW_CFG_UUID = "opt/quorvel/system-uuid"
FW_CFG_MASK = "opt/quorvel/debug-mask"
DEBUGCON_PORT = 0x402
EXIT_PORT = 0xF4
EXIT_PASS = (0x10 << 1) | 1
EXIT_FAIL = (0x11 << 1) | 1

# What the driver itself writes: its DEBUG lines and its assertion lines. Everything else on the
# ports is the firmware's (its terminal output, its exception dump).
DRIVER_LINE = re.compile(rb"ASSERT_EFI_ERROR \([^\r\n]*\r\n|ASSERT \[Quorvel\] [^\r\n]*\r\n"
                         rb"|\[IPMI\] [^\r\n]*\r\n")
# The firmware's exception dump ends with the line naming the image the fault came from.
EXCEPTION_TYPE = re.compile(rb"!!!! X64 Exception Type - ([0-9A-F]+)\(([^)]*)\)")
EXCEPTION_IMAGE = re.compile(rb"!!!! Find image based on IP\((0x[0-9A-Fa-f]+)\)[^\r\n]*"
                             rb"ImageBase=([0-9A-Fa-f]+), EntryPoint=([0-9A-Fa-f]+)\) !!!!")
EXCEPTION_RIP = re.compile(rb"RIP  - ([0-9A-F]{16})")


class SetupError(Exception):
    """The run cannot be made (a module file, an image or a tool is missing)."""


class Interrupted(Exception):
    """Ctrl-C or SIGTERM: every child is being stopped."""


# ---- Children ------------------------------------------------------------------------------


class Children:
    """Every process the run starts, each in its own process group, so that an interruption
    stops QEMU and the image tool at once (ipmi_sim is qemu_run's child: stopped with it)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = threading.Event()

    def start(self, command, **options):
        with self.lock:
            if self.stopping.is_set():
                raise Interrupted()
            process = subprocess.Popen(command, start_new_session=True, **options)
            self.running.add(process)
            return process

    def run(self, command, **options):
        """Runs a command to its end; returns (exit code, output)."""
        process = self.start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
        try:
            output, _ = process.communicate()
        finally:
            self.forget(process)
        if self.stopping.is_set():
            raise Interrupted()
        return process.returncode, output.decode(errors="replace")

    def forget(self, process):
        with self.lock:
            self.running.discard(process)

    def stop(self, process, grace=2.0):
        qemu_run.end_process(process, grace)
        self.forget(process)

    def stop_all(self):
        self.stopping.set()
        with self.lock:
            processes = list(self.running)
        for process in processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for process in processes:
            try:
                process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass


CHILDREN = Children()


# ---- Scenarios and modules -----------------------------------------------------------------


def load_scenarios(path=SCENARIOS_FILE, problems=None):
    """The image's facts and its scenarios: from a file that lists them under "scenarios", or
    else the files of the shared folder Scenarios/ with a "platform" part, by name, read by
    quorvel-sim's reader (scenario_blob.read_folder). With a list for `problems`, each bad
    scenario adds its line there and the rest are read; without one, SetupError for the
    first."""
    with open(path, encoding="utf-8") as handle:
        layout = json.load(handle)
    refused = []
    if "scenarios" not in layout:
        try:
            folder, refused = scenario_blob.read_folder()
        except scenario_blob.ScenarioProblem as problem:
            raise SetupError(f"bad scenario: {scenario_blob.shown(problem, 400)}") from None
        layout["scenarios"] = []
        for doc in folder.values():
            if "platform" not in doc:
                continue
            try:
                layout["scenarios"].append(
                    scenario_blob.checked_part(scenario_blob.platform_description, doc))
            except scenario_blob.ScenarioProblem as problem:
                refused.append(str(problem))
    kept = []
    for scenario in layout["scenarios"]:
        try:
            scenario["board"] = scenario_blob.scenario_board(scenario)
            kept.append(scenario)
        except scenario_blob.ScenarioProblem as problem:
            refused.append(f"{scenario.get('name', '?')}: {problem}")
    layout["scenarios"] = kept
    if refused and problems is None:
        raise SetupError(f"bad scenario {scenario_blob.shown(refused[0], 400)}")
    if problems is not None:
        problems.extend(refused)
    return layout


def read_module(name):
    """BASE_NAME, MODULE_TYPE and FILE_GUID from the module description."""
    path = SOURCE_DIR / MODULES[name][0]
    if not path.exists():
        raise SetupError(f"{path.relative_to(SOURCE_DIR)} is missing")
    defines = {}
    section = None
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip()
        elif section == "Defines" and "=" in line:
            key, value = line.split("=", 1)
            defines[key.strip()] = value.strip()
    if "FILE_GUID" not in defines:
        raise SetupError(f"{path.relative_to(SOURCE_DIR)} has no FILE_GUID in [Defines]")
    return {"path": path, "name": defines.get("BASE_NAME", name),
            "guid": defines["FILE_GUID"].upper()}


def guid_bytes(text):
    """8-4-4-4-12 text -> the 16 bytes in stored order (first three fields little endian)."""
    parts = text.split("-")
    if [len(p) for p in parts] != [8, 4, 4, 4, 12]:
        raise SetupError(f"bad GUID {text!r}")
    return (struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16))
            + bytes.fromhex(parts[3] + parts[4]))


def pe_entry_offset(path):
    try:
        return pe.read_file(path).entry_rva
    except ImageError as error:
        raise SetupError(str(error)) from None


# ---- The image variants --------------------------------------------------------------------


def tool_digest():
    """A hash of the image tool's own files: a change to it makes every cached image stale."""
    digest = hashlib.sha256()
    root = IMAGE_TOOL.parent
    for path in sorted(root.rglob("*.py")) + [IMAGE_TOOL]:
        if "Test" in path.relative_to(root).parts or "__pycache__" in path.parts:
            continue
        digest.update(str(path.relative_to(root)).encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()


MADE_FFS = {}  # (module, depex, board) -> the FFS file made in this run
REFERENCE = scenario_blob.REFERENCE_BOARD


def board_ffs(build_dir, board):
    """The firmware preset's FFS file of the board's driver."""
    path = qemu_run.board_image_dir(build_dir, board) / "Quorvel.ffs"
    if not path.exists():
        efi = path.with_suffix(".efi")
        raise SetupError(f"{path} is missing: build the firmware preset, or make it: "
                         f"FirmwareChain/PlatformImage/platform-image ffs --module "
                         f"{MODULES['Quorvel'][0]} --pe {efi} -o {path}")
    return path


def make_ffs(cache, build_dir, name, depex, board=REFERENCE):
    """The FFS file of one module with the given dependency expression (None: the module's own),
    made fresh once per run: packaging costs milliseconds, only recompression is worth caching.
    The driver is the board's image: with its own dependency expression the board's FFS file
    as the firmware preset made it."""
    if name != "Quorvel":
        board = None  # the other modules are the same on every board
    if (name, depex, board) in MADE_FFS:
        return MADE_FFS[name, depex, board]
    if board is not None and depex is None:
        MADE_FFS[name, depex, board] = board_ffs(build_dir, board)
        return MADE_FFS[name, depex, board]
    module = read_module(name)
    image = (build_dir / MODULES[name][1] if board is None
             else qemu_run.board_image_dir(build_dir, board) / MODULES[name][1])
    if not image.exists():
        raise SetupError(f"{image} is missing: build the firmware preset first")
    label = hashlib.sha256(f"{name}\0{depex}\0{board}".encode()).hexdigest()[:12]
    out = cache / "ffs" / f"{name}-{label}.ffs"
    out.parent.mkdir(parents=True, exist_ok=True)
    command = [sys.executable, str(IMAGE_TOOL), "ffs", "--module", str(module["path"]),
               "--pe", str(image), "-o", str(out)]
    if depex is not None:
        command += ["--depex", depex]
    if board is not None:
        # The driver's file carries its board's settings, as the firmware preset's does.
        settings = qemu_run.board_image_dir(build_dir, board) / "settings.ffs.bin"
        if not settings.exists():
            raise SetupError(f"{settings} is missing: build the firmware preset first")
        command += ["--settings", str(settings)]
    code, output = CHILDREN.run(command)
    if code != 0:
        raise SetupError(f"platform-image ffs for {name} failed: {output.strip()}")
    MADE_FFS[name, depex, board] = out
    return out


def stock_digest():
    if not hasattr(stock_digest, "value"):
        stock_digest.value = hashlib.sha256(OVMF_CODE.read_bytes()).digest()
    return stock_digest.value


def image_variant(cache, build_dir, scenario, digest):
    """The inputs of the scenario's platform image and the cache path they hash to: the tool,
    the stock image, the board, and each FFS file's bytes in its place."""
    board = scenario.get("board", REFERENCE)
    dxe = [make_ffs(cache, build_dir, f["module"], f.get("depex"), board)
           for f in scenario.get("dxe", [])]
    pei = [make_ffs(cache, build_dir, f["module"], f.get("depex"), board)
           for f in scenario.get("pei", [])]
    apriori = [read_module(name)["guid"] for name in scenario.get("apriori_pei", [])]
    key = hashlib.sha256()
    key.update(digest.encode())
    key.update(stock_digest())
    key.update(b"board\0" + board.encode() + b"\0")
    for kind, files in (("dxe", dxe), ("pei", pei)):
        for path in files:
            key.update(kind.encode() + hashlib.sha256(path.read_bytes()).digest())
    for guid in apriori:
        key.update(b"apriori-pei" + guid.encode())
    command = [sys.executable, str(IMAGE_TOOL), "build", "--input", str(OVMF_CODE)]
    for path in dxe:
        command += ["--dxe", str(path)]
    for path in pei:
        command += ["--pei", str(path)]
    for guid in apriori:
        command += ["--apriori-pei", guid]
    return cache / f"platform-{key.hexdigest()[:16]}.fd", command


def prune_cache(cache, keep=12):
    """Drops all but the most recently used image variants: every change to a module or to
    the tool makes new ones."""
    images = sorted(cache.glob("platform-*.fd"), key=lambda p: p.stat().st_mtime, reverse=True)
    for path in images[keep:]:
        path.unlink(missing_ok=True)


def build_image(path, command):
    """Builds one image variant unless the cache holds it; returns (seconds, from cache, lzma
    line of the tool)."""
    if path.exists():
        os.utime(path)  # recently used: kept by the pruning
        return 0.0, True, ""
    started = time.monotonic()
    partial = path.with_name(f"{path.name}.{os.getpid()}.{threading.get_ident()}.part")
    code, output = CHILDREN.run(command + ["-o", str(partial)])
    if code != 0 or not partial.exists():
        partial.unlink(missing_ok=True)
        raise SetupError(f"platform-image build failed: {output.strip()}")
    os.replace(partial, path)
    lzma = next((line for line in output.splitlines() if line.startswith("lzma stream")), "")
    return time.monotonic() - started, False, lzma


# ---- One boot ------------------------------------------------------------------------------


def stage(work, build_dir, mode):
    """The FAT drive: only the boot harness and its settings. No Quorvel.efi: in these runs the
    firmware holds the driver, and the harness could not load it even by mistake."""
    harness = build_dir / "BootHarness.efi"
    if not harness.exists():
        raise SetupError(f"{harness} is missing: build the firmware preset first")
    esp = work / f"esp-{mode}"
    if esp.exists():
        shutil.rmtree(esp)
    (esp / "EFI" / "BOOT").mkdir(parents=True)
    shutil.copyfile(harness, esp / "EFI" / "BOOT" / "BOOTX64.EFI")
    (esp / "Harness.cfg").write_text(f"mode {mode}\n", encoding="ascii")
    return esp


def fw_cfg_files(work, scenario):
    options = []
    files = scenario.get("fw_cfg", {})
    if "system-uuid" in files:
        path = work / "system-uuid.bin"
        path.write_bytes(guid_bytes(files["system-uuid"]))
        options += ["-fw_cfg", f"name={FW_CFG_UUID},file={path}"]
    if "debug-mask" in files:
        path = work / "debug-mask.bin"
        path.write_bytes(struct.pack("<I", int(files["debug-mask"], 16)))
        options += ["-fw_cfg", f"name={FW_CFG_MASK},file={path}"]
    return options


# ---- The console UART's PCI path: the fw_cfg file for our PEI module, the QEMU devices ----

FW_CFG_SERIAL_PCI_PATH = "opt/quorvel/serial-pci-path"
# The file our PEI module reads (FirmwareChain/QuorvelPei/SerialPciPath.h): version, entries,
# the I/O window's base and limit in 4 KB units, then device and function of each entry.
SERIAL_PCI_PATH_VERSION = 1
SERIAL_PCI_PATH_MAX_ENTRIES = 16
SERIAL_PCI_PATH_MAX_BYTES = 4 + 2 * SERIAL_PCI_PATH_MAX_ENTRIES


def board_path(board):
    """The board's PCI path to its console UART: [(device, function)], bridges first."""
    entries = scenario_blob.load_board(board)["settings"]["SerialPciDevicePath"]["value"]
    return [(entry["Device"], entry["Function"]) for entry in entries]


def io_window_units(window, where):
    """["0x0000", "0x0FFF"] as 4 KB units (0, 0): the base on a 4 KB boundary, the limit at the
    end of one, both in the 16-bit I/O space, the base not above the limit."""
    if (not isinstance(window, list) or len(window) != 2
            or not all(isinstance(v, str) for v in window)):
        raise SetupError(f"{where}: expected [\"0xBASE\", \"0xLIMIT\"], got {json.dumps(window)}")
    try:
        low, high = (int(v, 16) for v in window)
    except ValueError:
        raise SetupError(f"{where}: expected hex numbers, got {json.dumps(window)}") from None
    if low & 0xFFF or high & 0xFFF != 0xFFF or not low <= high <= 0xFFFF:
        raise SetupError(f"{where}: {window[0]}-{window[1]}: expected a base on a 4 KB boundary "
                         "and a limit ending one, in 0x0000-0xFFFF, the base below the limit")
    return low >> 12, high >> 12


def serial_pci_path_bytes(board, request):
    """The bytes of the path file a scenario asks for: "board" (the board's path, the window
    the 4 KB holding SerialBaseAddress), {"ioWindow": [base, limit]} (the board's path, that
    window) or {"hex": "01 03 ..."} (the file as given, one our module is meant to refuse)."""
    where = "fw_cfg.serial-pci-path"
    if isinstance(request, dict) and set(request) == {"hex"}:
        try:
            data = bytes.fromhex(request["hex"])
        except (TypeError, ValueError):
            raise SetupError(f"{where}.hex: expected hex bytes, got {json.dumps(request['hex'])}"
                             ) from None
        if len(data) > 256:
            raise SetupError(f"{where}.hex: {len(data)} bytes: expected at most 256")
        return data
    if request == "board":
        base = scenario_blob.load_board(board)["settings"]["SerialBaseAddress"]["value"]
        low = high = base >> 12
    elif isinstance(request, dict) and set(request) == {"ioWindow"}:
        low, high = io_window_units(request["ioWindow"], f"{where}.ioWindow")
    else:
        raise SetupError(f'{where}: expected "board", {{"ioWindow": [base, limit]}} or '
                         f'{{"hex": "..."}}, got {json.dumps(request)}')
    if low > 0xF:
        raise SetupError(f"{where}: the window must lie in the 16-bit I/O space")
    path = board_path(board)
    if not 1 <= len(path) <= SERIAL_PCI_PATH_MAX_ENTRIES:
        raise SetupError(f"{where}: board {board} has no PCI path to its UART "
                         "([[SerialPciDevicePath]] entries)")
    data = bytes([SERIAL_PCI_PATH_VERSION, len(path), low, high])
    for device, function in path:
        data += bytes([device, function])
    return data


def serial_pci_path_options(work, scenario):
    """QEMU's fw_cfg option for the path file, when the scenario asks for one."""
    request = scenario.get("fw_cfg", {}).get("serial-pci-path")
    if request is None:
        return []
    path = work / "serial-pci-path.bin"
    path.write_bytes(serial_pci_path_bytes(scenario.get("board", REFERENCE), request))
    return ["-fw_cfg", f"name={FW_CFG_SERIAL_PCI_PATH},file={path}"]


# What a bridge model needs before QEMU starts it: a chassis (and port) number of its own.
def qemu_command(work, image, vars_copy, esp, scenario, prefix, timeout, vm_port=None):
    # The board's machine as the LoadImage runner builds it: its devices, and its path's devices
    # placed where the path names them.
    serial, _ = qemu_run.machine_devices(
        work, scenario_blob.board_machine(scenario.get("board", REFERENCE)), prefix)
    command = [
        "timeout", "--kill-after=3", str(int(timeout) + 5),
        QEMU, "-machine", "q35", "-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none",
        "-no-reboot", "-net", "none",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={image}",
        "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
        "-drive", f"file=fat:rw:{esp},format=raw,media=disk",
        *serial,  # COM1 and COM2, then the board's devices
        "-debugcon", f"file:{work / (prefix + 'debugcon.txt')}",
        "-global", f"isa-debugcon.iobase={DEBUGCON_PORT:#x}",
        "-device", f"isa-debug-exit,iobase={EXIT_PORT:#x},iosize=0x04",
    ]
    command += fw_cfg_files(work, scenario)
    command += serial_pci_path_options(work, scenario)
    bmc = scenario.get("bmc", "none")
    if bmc == IPMI_SIM_BMC:
        # QEMU connects to ipmi_sim's VM port, and again should the link drop.
        command += [*qemu_run.bmc_chardev(work, vm_port),
                    "-device", "ipmi-bmc-extern,id=bmc0,chardev=bmc",
                    "-device", "isa-ipmi-kcs,bmc=bmc0"]
    elif bmc == QEMU_BMC:
        command += ["-device", "ipmi-bmc-sim,id=bmc0", "-device", "isa-ipmi-kcs,bmc=bmc0"]
    return command


def start_ipmi_sim(work, args):
    """ipmi_sim for the boot, listening on its VM port before QEMU starts (QEMU's link needs a
    peer to connect to); its configuration, log and our module's record in the boot folder."""
    if CHILDREN.stopping.is_set():
        raise Interrupted()
    bmc = qemu_run.IpmiSimBmc(work, args.ipmi_sim_module, args.ipmi_sim, args.ipmitool)
    bmc.start()
    if CHILDREN.stopping.is_set():
        bmc.stop()
        raise Interrupted()
    return bmc


def finish_ipmi_sim(bmc):
    """After the boot: what the GUID reads as over the LAN (ipmitool), then ipmi_sim stopped.
    Returns the read-back, the ports, and ipmi_sim's exit status if it left during the boot."""
    try:
        read = bmc.read_back()
    finally:
        bmc.stop()
    return {"read_back": read, "ports": [bmc.vm_port, bmc.lan_port],
            "exited_early": bmc.exited_early}


def halted(com1, com2, want):
    """The firmware finished an exception dump on COM1 (after the driver's text on both ports,
    when there is one): the processor sits in a dead loop from here on."""
    if want and (want not in com1 or want not in com2):
        return False
    return EXCEPTION_IMAGE.search(com1[com1.find(want):] if want else com1) is not None


def boot(work, image, vars_copy, scenario, mode, args, want_text):
    """One QEMU boot; returns what it left behind. A boot that halts in the firmware's exception
    handler is ended as soon as its dump is complete; one whose scenario expects the halt also
    after 3 quiet seconds past the driver's text."""
    prefix = "" if mode == "observe" else f"{mode}-"
    esp = stage(work, args.build_dir, mode)
    for name in ("com1.txt", "com2.txt", "debugcon.txt"):
        (work / (prefix + name)).unlink(missing_ok=True)
    ipmi_sim = None
    if scenario.get("bmc") == IPMI_SIM_BMC:
        ipmi_sim = start_ipmi_sim(work, args)
    try:
        command = qemu_command(work, image, vars_copy, esp, scenario, prefix, args.timeout,
                               ipmi_sim.vm_port if ipmi_sim else None)
        (work / f"{prefix}qemu-command.txt").write_text(" ".join(command) + "\n",
                                                        encoding="utf-8")
        started = time.monotonic()
        log = open(work / f"{prefix}qemu.log", "wb")
        qemu = CHILDREN.start(command, stdout=log, stderr=subprocess.STDOUT)
    except BaseException:
        if ipmi_sim is not None:
            ipmi_sim.stop()
        raise
    ended = "exit"
    halts = scenario.get("expect", {}).get("halts", False) and mode == "observe"
    last_size, last_change = -1, started
    try:
        while qemu.poll() is None:
            if CHILDREN.stopping.is_set():
                raise Interrupted()
            now = time.monotonic()
            if now - started > args.timeout:
                ended = "timeout"
                break
            com1 = read_bytes(work / (prefix + "com1.txt"))
            com2 = read_bytes(work / (prefix + "com2.txt"))
            size = len(com1) + len(com2)
            if size != last_size:
                last_size, last_change = size, now
            if halted(com1, com2, want_text if halts else b""):
                time.sleep(0.3)  # the dump's last bytes
                ended = "halt-seen"
                break
            if (halts and want_text and want_text in com1 and want_text in com2
                    and now - last_change > 3):
                ended = "quiet-after-driver"
                break
            time.sleep(0.05)
    except BaseException:
        if ipmi_sim is not None:
            ipmi_sim.stop()
        raise
    finally:
        if qemu.poll() is None:
            CHILDREN.stop(qemu)
        log.close()
    elapsed = time.monotonic() - started
    bmc = finish_ipmi_sim(ipmi_sim) if ipmi_sim is not None else None
    return {
        "mode": mode,
        "exit": qemu.returncode,
        "ended": ended,
        "seconds": elapsed,
        "com1": read_bytes(work / (prefix + "com1.txt")),
        "com2": read_bytes(work / (prefix + "com2.txt")),
        "captures": machine_captures(work, scenario, prefix),
        "debugcon": read_bytes(work / (prefix + "debugcon.txt")).decode("ascii", "replace"),
        "bmc": bmc,
    }


def machine_captures(work, scenario, prefix):
    """Every serial capture of the board's machine after the boot, by port name (com1, com2,
    serial1, ...)."""
    _, captures = qemu_run.machine_devices(
        work, scenario_blob.board_machine(scenario.get("board", REFERENCE)), prefix)
    return {port: read_bytes(path) for port, path in captures}


def read_bytes(path):
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return b""


# ---- What the observer saw -----------------------------------------------------------------

FIELD = re.compile(r"(\S+?)=(\[[^\]]*\]|\S+)")


def parse_fields(text):
    fields = {}
    if " data=" in f" {text}":
        text, _, data = f" {text}".partition(" data=")
        fields["data"] = bytes.fromhex(data.replace(" ", "").replace("...", ""))
    for key, value in FIELD.findall(text):
        fields[key] = value[1:-1] if value.startswith("[") else value
    return fields


def parse_observer(text):
    seen = {"mode": None, "variable": None, "hobs": [], "hob_walk": None, "mask_protocol": None,
            "mask_handles": [], "images": [], "end": False, "harness": None,
            "manufacture": {}, "chipset": {}, "protocols": {}}
    for line in text.splitlines():
        if line.startswith("MODE "):
            seen["mode"] = line[5:].strip()
        elif line.startswith("OBSERVE variable "):
            seen["variable"] = parse_fields(line.split(" ", 3)[3])
        elif line.startswith("OBSERVE hob "):
            kind, _, rest = line[len("OBSERVE hob "):].partition(" ")
            seen["hobs"].append(dict(parse_fields(rest), kind=kind))
        elif line.startswith("OBSERVE hob-walk "):
            seen["hob_walk"] = parse_fields(line[len("OBSERVE hob-walk "):])
        elif line.startswith("OBSERVE mask-protocol "):
            seen["mask_protocol"] = parse_fields(line[len("OBSERVE mask-protocol "):])
        elif line.startswith("OBSERVE mask-handle "):
            seen["mask_handles"].append(parse_fields(line[len("OBSERVE mask-handle "):]))
        elif line.startswith("OBSERVE image "):
            seen["images"].append(parse_fields(line[len("OBSERVE image "):]))
        elif line.startswith("OBSERVE protocol "):
            name, _, rest = line[len("OBSERVE protocol "):].partition(" ")
            seen["protocols"][name] = dict(parse_fields(rest), handles_seen=[])
        elif line.startswith("OBSERVE protocol-handle "):
            name, _, rest = line[len("OBSERVE protocol-handle "):].partition(" ")
            seen["protocols"].setdefault(name, {"handles_seen": []})["handles_seen"].append(
                parse_fields(rest))
        elif line.startswith("OBSERVE chipset "):
            seen["chipset"] = parse_fields(line[len("OBSERVE chipset "):])
        elif line == "OBSERVE end":
            seen["end"] = True
        elif line.startswith("MANUFACTURE "):
            kind, _, rest = line[len("MANUFACTURE "):].partition(" ")
            seen["manufacture"][kind] = parse_fields(rest)
        elif line.startswith("HARNESS: ") and line != "HARNESS: start":
            seen["harness"] = line[9:]
    return seen


def fv_file(image):
    """The firmware-volume file GUID an image was dispatched from, or None."""
    match = re.fullmatch(r"04/06:([0-9A-F-]{36})", image.get("file", ""))
    return match.group(1) if match else None


def fv_volume(image):
    match = re.search(r"04/07:([0-9A-F-]{36})", image.get("volume", ""))
    return match.group(1) if match else None


def firmware_start(data):
    """Where the firmware's own output on a port begins: its console's first escape sequence or
    its exception dump."""
    starts = [at for at in (data.find(b"\x1b"), data.find(b"!!!! ")) if at >= 0]
    return min(starts) if starts else len(data)


def driver_bytes(data):
    return b"".join(m.group(0) for m in DRIVER_LINE.finditer(data))


# ---- Judging -------------------------------------------------------------------------------


class Verdict:
    def __init__(self, name, board=REFERENCE):
        self.name = name
        self.board = board
        self.checks = []  # (what, passed, detail)
        self.facts = []   # (label, text) for the report
        self.summary = []  # short phrases for the verdict line

    def check(self, what, passed, detail=""):
        self.checks.append((what, bool(passed), detail))
        return passed

    def fact(self, label, text):
        self.facts.append((label, text))

    @property
    def passed(self):
        return all(passed for _, passed, _ in self.checks)


def escape(data, limit=None):
    text = data.decode("ascii", "backslashreplace")
    text = text.replace("\r", "\\r").replace("\n", "\\n").replace("\x1b", "\\e")
    if limit is not None and len(text) > limit:
        text = text[:limit] + "..."
    return text


def quote(data, limit=None):
    return f"'{escape(data, limit)}'"


def judge_serial(verdict, result, want):
    """The driver's bytes on each port, told apart from the firmware's own output around them."""
    got = {port: driver_bytes(result[port]) for port in ("com1", "com2")}
    verdict.check("com1 and com2 carry the same driver bytes", got["com1"] == got["com2"],
                  f"COM1 {quote(got['com1'])}, COM2 {quote(got['com2'])}")
    for port in ("com1", "com2"):
        data = result[port]
        verdict.check(f"{port}: driver bytes", got[port] == want,
                      f"found {quote(got[port])}, expected {quote(want)}")
        # The DXE phase writes nothing to the ports before the boot manager's console starts
        # (with an escape sequence) or an exception dump does: every byte before that is the
        # driver's, so a stray byte that the line pattern would miss shows here.
        early = data[:firmware_start(data)]
        verdict.check(f"{port}: nothing but the driver's text before the firmware's output",
                      early == want, f"{quote(early)}")
        if want:
            at = data.find(want)
            if at >= 0:
                after = data[at + len(want):]
                verdict.fact(f"{port.upper()} driver text", (
                    f"{quote(want)} at byte {at} of {len(data)}: the firmware wrote {at} bytes "
                    f"before it and {len(after)} after it"))
                if at:
                    verdict.fact("", f"  firmware before: {quote(data[max(0, at - 60):at])}")
                if after:
                    verdict.fact("", f"  firmware after:  {quote(after, 120)}")
        else:
            verdict.fact(f"{port.upper()}", f"no driver text; {len(data)} bytes of the firmware's "
                                            "console output")


def judge_ports(verdict, result, ports):
    """The driver's bytes on each capture the scenario names ("ports": {capture: text}), where a
    PCI UART answers at one of the console's bases ahead of the ISA port and the two ports no
    longer carry the same text. Before the firmware's own output every byte is the driver's."""
    captures = result.get("captures", {})
    for port, text in ports.items():
        want = qemu_run.resolve_expected(text, SOURCE_DIR).encode("ascii")
        if port not in captures:
            verdict.check(f"{port}: captured", False, f"the machine has captures "
                          f"{', '.join(sorted(captures)) or 'none'}")
            continue
        data = captures[port]
        got = driver_bytes(data)
        verdict.check(f"{port}: driver bytes", got == want,
                      f"found {quote(got)}, expected {quote(want)}")
        early = data[:firmware_start(data)]
        verdict.check(f"{port}: nothing but the driver's text before the firmware's output",
                      early == want, f"{quote(early)}")
        after = data[len(early):]
        verdict.fact(f"{port.upper()}", (
            f"driver text {quote(want)} first, then {len(after)} bytes of the firmware's"
            if want else f"no driver text; {len(data)} bytes of the firmware's") + (
            f": {quote(after, 80)}" if after else ""))


PEI_PATH_LINE = re.compile(r"QuorvelPei serial-pci-path=(\S+)([^\n]*)")


def parse_pei_path_line(debugcon):
    """Our PEI module's report of the path (SerialPciPath.h): the outcome, its fields, and
    each bridge as it read back after programming. None when there is no such line."""
    lines = PEI_PATH_LINE.findall(debugcon)
    if len(lines) != 1:
        return None if not lines else {"outcome": "reported more than once", "bridges": []}
    outcome, rest = lines[0]
    line = {"outcome": outcome, "bridges": [], "line": f"serial-pci-path={outcome}{rest}"}
    for word in rest.split():
        key, _, value = word.partition("=")
        if key == "bridge":
            where, *fields = value.split(",")
            bridge = {"at": where}
            for field in fields:
                name, _, number = field.partition("=")
                bridge[name] = number
            line["bridges"].append(bridge)
        else:
            line[key] = value
    return line


def judge_serial_pci_path(verdict, observe, scenario):
    """What the PEI module left on the bridges, from its read-back after programming, against
    the file the runner gave it: bridge N on bus N at its path entry, secondary bus N+1, the
    last bus as subordinate, the window of the file; and the UART answering at the end. A file
    the module must refuse: the line names the reason, and no bridge was written."""
    data = serial_pci_path_bytes(scenario.get("board", REFERENCE),
                                 scenario["fw_cfg"]["serial-pci-path"])
    want = scenario.get("expect", {}).get("serial_pci_path", {"outcome": "programmed"})
    line = parse_pei_path_line(observe["debugcon"])
    if line is None:
        verdict.check("the PEI module reported the serial PCI path", False,
                      "no 'QuorvelPei serial-pci-path=' line on the debug console")
        return
    verdict.fact("PEI: serial PCI path", line.get("line", line["outcome"]))
    verdict.check(f"the PEI module's outcome: {want['outcome']}",
                  line["outcome"] == want["outcome"]
                  and all(line.get(k) == str(v) for k, v in want.items() if k != "outcome"),
                  f"reported {line.get('line', line['outcome'])}")
    if want["outcome"] != "programmed":
        verdict.check("no bridge programmed", not line["bridges"],
                      f"{len(line['bridges'])} bridges reported")
        return
    path = [(data[4 + 2 * i], data[5 + 2 * i]) for i in range(data[1])]
    bridges = len(path) - 1
    expected = [{"at": f"{bus:02x}:{device:02x}.{function:x}", "secondary": f"{bus + 1:02x}",
                 "subordinate": f"{bridges:02x}", "io": f"{data[2] << 4:02x}-{data[3] << 4:02x}"}
                for bus, (device, function) in enumerate(path[:-1])]
    # Bits 3:0 of the I/O registers are the bridge's addressing capability, not the window.
    got = [dict(b, io="-".join(f"{int(v, 16) & 0xF0:02x}" for v in b.get("io", "0-0").split("-")))
           for b in line["bridges"]]
    verdict.check("each bridge reads back the bus numbers and window the file asks for",
                  got == expected, f"read back {got}, expected {expected}")
    device, function = path[-1]
    uart = f"{bridges:02x}:{device:02x}.{function:x}"
    verdict.check(f"the UART answers at {uart} behind them",
                  line.get("uart", "").split(",")[0] == uart,
                  f"uart={line.get('uart', 'not seen')}")
    if line["outcome"] == "programmed":
        verdict.summary.append(f"PEI gave {bridges} bridges buses 1-{bridges} and window "
                               f"{line.get('window', '?')}")


def judge_dispatch(verdict, seen, modules, layout):
    """Quorvel came from the DXE volume through the DXE core, once, and nobody loaded a file
    of that name."""
    quorvel = modules["Quorvel"]["guid"]
    images = seen["images"]
    mine = [image for image in images if fv_file(image) == quorvel]
    verdict.check("exactly one image from Quorvel's FV file", len(mine) == 1,
                  f"{len(mine)} images with file {quorvel}")
    by_file = [image for image in images if "quorvel" in image.get("file", "").lower()
               and image.get("file", "").startswith("04/04")]
    verdict.check("no image loaded from a file named Quorvel", not by_file,
                  "; ".join(image.get("file", "") for image in by_file))
    harness_loaded = [image for image in images if image.get("parent") == "harness"]
    verdict.check("the harness loaded no image", not harness_loaded,
                  f"{len(harness_loaded)} images with the harness as parent")
    handles = seen["mask_handles"]
    verdict.check("one handle carries the debug mask protocol", len(handles) == 1,
                  f"{len(handles)} handles")
    dispatched = False
    for handle in handles:
        on_image = fv_file(handle) == quorvel
        verdict.check("the mask protocol sits on Quorvel's image handle", on_image,
                      f"handle {handle.get('handle')} file [{handle.get('file', 'no loaded image')}]")
        volume = fv_volume(handle)
        verdict.check("its device is the DXE volume", volume == layout["dxe_volume"],
                      f"volume [{handle.get('volume')}]")
        dispatched = dispatched or (on_image and volume == layout["dxe_volume"])
        # Subsystem 11: the loader places the image in boot-services code.
        verdict.check("the image is in boot-services code", handle.get("code-type") == "3",
                      f"code type {handle.get('code-type')}")
        kinds = {"1": "loader code", "3": "boot-services code", "5": "runtime-services code"}
        verdict.fact("Loaded image", (
            f"file path [{handle.get('file')}] on device [{handle.get('volume')}], base "
            f"{handle.get('base')}, {int(handle.get('size', '0'), 16)} bytes, code type "
            f"{handle.get('code-type')} ({kinds.get(handle.get('code-type'), '?')}), "
            f"parent: the {handle.get('parent')}"))
    index = {}
    for position, image in enumerate(images):
        guid = fv_file(image)
        for name, module in modules.items():
            if guid == module["guid"]:
                index.setdefault(name, position)
        if guid == layout["variable_driver_file"]:
            index.setdefault("variable-driver", position)
    if "Quorvel" in index:
        verdict.fact("Load order", ", ".join(
            f"{name} #{position}" for name, position in sorted(index.items(), key=lambda i: i[1]))
            + f" of {len(images)} images")
    return dispatched, index


def judge_scenario(scenario, layout, modules, results, state, want_text, build_dir):
    name = scenario["name"]
    expect = scenario.get("expect", {})
    verdict = Verdict(name)
    observe = results["observe"]
    uuid = guid_bytes(scenario["fw_cfg"]["system-uuid"]) if "system-uuid" in scenario.get(
        "fw_cfg", {}) else None

    for mode, result in results.items():
        if result["ended"] == "timeout":
            verdict.check(f"the {mode} boot ended before the time-out", False,
                          f"stopped after {result['seconds']:.1f} s")
    if "manufacture" in results:
        made = results["manufacture"]
        seen = parse_observer(made["debugcon"])
        setv = seen["manufacture"].get("set-variable", {})
        verdict.check("manufacturing boot wrote MfgSystemUuid", setv.get("status") == "0x0"
                      and seen["manufacture"].get("read-back", {}).get("size") == "16",
                      f"status {setv.get('status', 'none')}, read back "
                      f"{seen['manufacture'].get('read-back', {}).get('size', '?')} bytes")
        verdict.check("manufacturing boot ended through the harness", made["exit"] == EXIT_PASS,
                      f"QEMU exit {made['exit']} ({made['ended']})")
        verdict.fact("Manufacturing boot", f"SetVariable(MfgSystemUuid, attributes 0x7, 16 bytes) "
                     f"-> {setv.get('status', 'not reached')}, "
                     f"read back {seen['manufacture'].get('read-back', {}).get('size', '?')} bytes "
                     f"({made['seconds']:.1f} s)")

    if "ports" in expect:
        judge_ports(verdict, observe, expect["ports"])
    else:
        judge_serial(verdict, observe, want_text)
    if "serial-pci-path" in scenario.get("fw_cfg", {}):
        judge_serial_pci_path(verdict, observe, scenario)
    seen = parse_observer(observe["debugcon"])

    if expect.get("halts"):
        return judge_halt(verdict, observe, seen, want_text, modules, build_dir)

    if observe["ended"] == "halt-seen":
        describe_halt(verdict, observe, b"", build_dir)
    verdict.check("the observer's report is complete", seen["end"] and seen["harness"] == "PASS",
                  f"QEMU exit {observe['exit']} ({observe['ended']}), harness "
                  f"{seen['harness'] or 'never ran'}")
    dispatched, index = judge_dispatch(verdict, seen, modules, layout)
    for before, after in expect.get("order", []):
        verdict.check(f"{before} loaded before {after}",
                      before in index and after in index and index[before] < index[after],
                      f"{before} #{index.get(before)}, {after} #{index.get(after)}")

    # The HOBs the PEI module made.
    uuid_hobs = [h for h in seen["hobs"] if h["kind"] == "system-uuid"]
    mask_hobs = [h for h in seen["hobs"] if h["kind"] == "debug-mask"]
    if uuid is not None:
        verdict.check("one system UUID HOB holding the fw_cfg bytes",
                      len(uuid_hobs) == 1 and uuid_hobs[0].get("data", b"")[:16] == uuid,
                      "; ".join(h.get("data", b"").hex(" ") for h in uuid_hobs) or "no HOB")
    else:
        verdict.check("no system UUID HOB", not uuid_hobs, f"{len(uuid_hobs)} HOBs")
    for hob in uuid_hobs:
        verdict.fact("System UUID HOB", f"{qemu_run.format_guid(hob['data'])}  "
                     f"[{hob['data'].hex(' ').upper()}] ({hob['length']}-byte HOB at "
                     f"{hob['address']})")
    mask_file = scenario.get("fw_cfg", {}).get("debug-mask")
    if mask_file is not None:
        want_mask = struct.pack("<I", int(mask_file, 16))
        verdict.check("one mask HOB holding the fw_cfg mask",
                      len(mask_hobs) == 1 and mask_hobs[0].get("data", b"")[:4] == want_mask,
                      "; ".join(h.get("data", b"").hex(" ") for h in mask_hobs) or "no HOB")
    else:
        verdict.check("no mask HOB", not mask_hobs, f"{len(mask_hobs)} HOBs")
    for hob in mask_hobs:
        verdict.fact("Mask HOB", f"[{hob['data'].hex(' ').upper()}] ({hob['length']}-byte HOB)")

    # The driver's own instance answers for the mask, wherever another one sits.
    handles = sorted(seen["mask_handles"],
                     key=lambda handle: fv_file(handle) != modules["Quorvel"]["guid"])
    got_mask = handles[0].get("mask") if handles else None
    if "mask" in expect:
        verdict.check("Get returns the mask", got_mask is not None
                      and handles[0].get("get-status") == "0x0"
                      and int(got_mask, 16) == int(expect["mask"], 16),
                      f"Get gave {got_mask} ({handles[0].get('get-status') if handles else '-'}),"
                      f" expected {expect['mask']}")
    if handles:
        verdict.fact("Debug mask protocol", f"on handle {handles[0].get('handle')}, revision "
                     f"{handles[0].get('revision')}, Get -> {got_mask}")

    # Who else is there: the IPMI transport (on KcsTransport's image handle where the volume
    # holds it, nowhere otherwise) and the variable driver's one announcement of writes.
    transport = seen["protocols"].get("ipmi-transport", {}).get("handles_seen", [])
    with_kcs = any(f["module"] == "KcsTransport" for f in scenario.get("dxe", []))
    if with_kcs:
        kcs = modules["KcsTransport"]["guid"]
        verdict.check("the IPMI transport sits on KcsTransport's image handle",
                      len(transport) == 1 and fv_file(transport[0]) == kcs,
                      "; ".join(f"[{h.get('file', 'no loaded image')}]" for h in transport)
                      or "no handle")
    else:
        verdict.check("no IPMI transport in this firmware", not transport,
                      f"{len(transport)} handles")
    verdict.fact("IPMI transport", "; ".join(
        f"on handle {h.get('handle')}, image [{h.get('file', 'none')}]" for h in transport)
        or "none: the hand-off finds no transport and sends nothing")
    announced = seen["protocols"].get("variable-write", {}).get("handles_seen", [])
    verdict.check("variable writes announced once", len(announced) == 1,
                  f"{len(announced)} handles with the Variable Write Architectural Protocol")
    verdict.fact("Variable writes", "; ".join(
        f"announced on handle {h.get('handle')} "
        + (f"(image [{h['file']}])" if "file" in h else "(a handle of its own, not an image's)")
        for h in announced) or "never announced")

    decode = seen["chipset"].get("lpc-decode")
    want_decode = int(layout["lpc_decode_programmed"], 16)
    verdict.check("the LPC decode dword as the driver's serial bring-up programs it",
                  decode is not None and int(decode, 16) == want_decode,
                  f"00:1f.0 +0x80 holds {decode}, the bring-up writes 0x{want_decode:08X}")
    if decode is not None:
        verdict.fact("LPC decode 1f.0+80", f"{decode} at boot-manager time (the driver's "
                     f"bring-up writes 0x{want_decode:08X}; the stock firmware leaves 0x30000)")

    variable = seen["variable"] or {"status": "not observed"}
    present = variable.get("status") == "0x0"
    if "variable" in expect:
        verdict.check(f"MfgSystemUuid {expect['variable']} after the boot",
                      present == (expect["variable"] == "present"),
                      f"GetVariable {variable.get('status')}")
    if seen["variable"] is None:
        verdict.fact("MfgSystemUuid", "not observed")
    elif present:
        verdict.fact("MfgSystemUuid", f"present, {variable.get('size', '?')} bytes")
    else:
        verdict.fact("MfgSystemUuid", "absent: GetVariable gave "
                     + qemu_run.status_name(int(variable["status"], 16)))

    if expect.get("bmc_holds_uuid"):
        judge_ipmi_sim(verdict, state, uuid)

    # The verdict line's phrases.
    if dispatched:
        verdict.summary.append(f"dispatched from FV {layout['dxe_volume'][:8]}… as file "
                               f"{modules['Quorvel']['guid'][:8]}… (image #{index.get('Quorvel')}"
                               f" of {len(seen['images'])})")
    for before, after in expect.get("order", []):
        if before in index and after in index:
            verdict.summary.append(f"{before} #{index[before]} before {after} #{index[after]}")
    if "manufacture" in results and not present:
        verdict.summary.append("MfgSystemUuid deleted by the notification"
                               if index.get("Quorvel", 0) < index.get("variable-driver", 0)
                               else "MfgSystemUuid deleted at entry")
    if got_mask is not None:
        verdict.summary.append(f"mask {got_mask} on the image handle")
    if uuid_hobs:
        verdict.summary.append("UUID HOB from fw_cfg")
    if expect.get("bmc_holds_uuid") and state and "bytes" in state["read_back"]:
        verdict.summary.append("ipmitool reads the GUID back from ipmi_sim")
    if "ports" in expect:
        carry = [port for port, text in expect["ports"].items() if text]
        verdict.summary.append(f"driver text {quote(want_text)} on {', '.join(carry)}" if carry
                               else f"no driver text on {', '.join(expect['ports'])}")
    else:
        verdict.summary.append(f"driver text {quote(want_text)} on COM1/COM2" if want_text
                               else "no driver text on COM1/COM2")
    return verdict


def judge_ipmi_sim(verdict, state, uuid):
    """ipmi_sim's side: the driver's one request as our module recorded it, and the GUID as
    ipmitool reads it back over the LAN once the boot is over, against the fw_cfg bytes (the
    HOB's, checked above). Nothing else in this firmware speaks IPMI and the observer does
    not, so the driver's request is the only one the module serves from the guest; the LAN
    read-back arrives on another channel."""
    if state is None:
        verdict.check("ipmi_sim left our module's record", False, "no ipmi_sim-record.jsonl")
        return
    read = state["read_back"]
    lan = [e for e in state["exchanges"] if e.get("cmd") == qemu_run.CMD_READ_SYSTEM_GUID
           and e.get("netfn") == qemu_run.NETFN_OEM]
    guest = [e for e in state["exchanges"] if e not in lan]
    sets = [e for e in guest if (e.get("netfn"), e.get("cmd")) == (0x30, 0x41)]
    verdict.check("the BMC got one OEM Set System GUID request", len(sets) == 1,
                  f"{len(sets)} requests")
    verdict.check("no other request reached the BMC", len(guest) == len(sets),
                  f"{len(guest)} exchanges from the guest in all")
    for e in sets:
        verdict.check("the request carried the fw_cfg GUID and was answered 0x00",
                      bytes.fromhex(e.get("data", "")) == uuid and e.get("lun") == 0
                      and e.get("completion_code") == 0,
                      f"LUN {e.get('lun')} [{e.get('data')}] answered "
                      f"{e.get('completion_code', 0):#04x}")
    got = bytes.fromhex(read["bytes"].replace(" ", "")) if "bytes" in read else None
    verdict.check("ipmitool reads the fw_cfg GUID back byte for byte", got == uuid,
                  f"ipmitool read [{got.hex(' ')}], fw_cfg gave [{uuid.hex(' ')}]"
                  if got is not None else f"ipmitool: {read.get('error', 'not run')}")
    verdict.check("ipmi_sim ran through the boot", state.get("exited_early") is None,
                  f"ipmi_sim exited with {state.get('exited_early')} during the boot")
    verdict.fact("BMC", f"{ipmi_sim_name()} on QEMU's ipmi-bmc-extern (VM port "
                 f"{(state.get('ports') or ['?'])[0]}), our module on NetFn 0x30")
    for e in sets:
        verdict.fact("", f"the driver's request: seq {e.get('seq')}, NetFn 0x30 Cmd 0x41 "
                     f"[{e.get('data', '').upper()}], answered 0x{e.get('completion_code', 0):02X},"
                     f" {e.get('at_ms', 0):.1f} ms after ipmi_sim loaded the module "
                     "(the module's record)")
    if got is not None:
        verdict.fact("Read back", f"{ipmitool_name()}: [{got.hex(' ').upper()}] = "
                     f"{qemu_run.format_guid(got)} in {read.get('seconds', 0):.2f} s")
        verdict.fact("", f"  {read.get('command', '')}")


VERSIONS = {}
# The BMC programs of this run (--ipmi-sim, --ipmitool).
PROGRAMS = {"ipmi_sim": qemu_run.IPMI_SIM, "ipmitool": qemu_run.IPMITOOL}


def program_version(program, option, pattern):
    """The version a program reports, asked once per run (ipmi_sim -v, ipmitool -V)."""
    if program not in VERSIONS:
        try:
            shown = subprocess.run([program, option], capture_output=True, text=True,
                                   timeout=10, stdin=subprocess.DEVNULL, check=False)
            match = re.search(pattern, shown.stdout + shown.stderr)
            VERSIONS[program] = match.group(1) if match else "of unknown version"
        except (OSError, subprocess.TimeoutExpired):
            VERSIONS[program] = "of unknown version"
    return VERSIONS[program]


def ipmi_sim_name():
    version = program_version(PROGRAMS["ipmi_sim"], "-v", r"version (\S+)")
    return (f"ipmi_sim {version} (OpenIPMI {qemu_run.OPENIPMI_VERSION}) with our module "
            "quorvel-ipmi-sim.so")


def ipmitool_name():
    version = program_version(PROGRAMS["ipmitool"], "-V", r"version (\S+)")
    return f"ipmitool {version} lanplus -C 3"


def describe_halt(verdict, observe, want_text, build_dir):
    """The firmware's exception dump on COM1 after the driver's text (or anywhere, without
    one): which exception, and where in Quorvel's image it came from. Returns (type match,
    image match)."""
    com1 = observe["com1"]
    at = com1.find(want_text) if want_text else 0
    after = com1[at + len(want_text):] if at >= 0 else b""
    kind = EXCEPTION_TYPE.search(after)
    found = EXCEPTION_IMAGE.search(after)
    rip = EXCEPTION_RIP.search(after)
    if kind is None:
        return None, None
    entry = pe_entry_offset(build_dir / MODULES["Quorvel"][1])
    where = "?"
    if found:
        ip, base, entry_at = (int(found.group(1), 16), int(found.group(2), 16),
                              int(found.group(3), 16))
        symbols = qemu_run.load_symbols(build_dir / "Quorvel.map")
        where = (qemu_run.symbolize(symbols, ip - base) if entry_at - base == entry and symbols
                 else f"image+{ip - base:#x}")
        where += f" in the image at {base:#x} (entry point at +{entry_at - base:#x}; Quorvel.efi's "
        where += f"is at +{entry:#x})"
    verdict.fact("Exception", f"{escape(kind.group(0))} at RIP "
                 f"{rip.group(1).decode() if rip else '?'} = {where}")
    verdict.fact("COM1 after the text", f"{len(after)} bytes: the firmware's exception dump "
                 f"({len(after.splitlines())} lines), then nothing: the processor sits in the "
                 "handler's dead loop")
    verdict.fact("", f"  first lines: {quote(b''.join(after.splitlines(True)[:3]), 240)}")
    second = com_after(observe["com2"], want_text)
    verdict.fact("COM2 after the text", f"{len(second)} bytes"
                 + (f": {quote(second, 120)}" if second else " (the dump goes to COM1 only)"))
    return kind, found


def judge_halt(verdict, observe, seen, want_text, modules, build_dir):
    """The driver's breakpoint in a release firmware: the exception dump names the image the
    breakpoint came from; the boot goes no further, so the observer never runs."""
    kind, found = describe_halt(verdict, observe, want_text, build_dir)
    verdict.check("the firmware reports the breakpoint after the driver's text",
                  kind is not None and kind.group(1) == b"03",
                  escape(kind.group(0)) if kind else "no exception dump on COM1")
    verdict.check("the run ended as soon as the firmware halted", observe["ended"] in
                  ("halt-seen", "quiet-after-driver"), f"ended by {observe['ended']}")
    verdict.check("the boot never reached the harness", seen["harness"] is None,
                  f"harness {seen['harness']}")
    entry = pe_entry_offset(build_dir / MODULES["Quorvel"][1])
    if found:
        base, entry_at = int(found.group(2), 16), int(found.group(3), 16)
        verdict.check("the breakpoint's image is Quorvel (its entry point offset)",
                      entry_at - base == entry, f"entry at image+{entry_at - base:#x}, "
                      f"Quorvel.efi's entry at +{entry:#x}")
    verdict.fact("End of the run", f"stopped by the runner {observe['seconds']:.1f} s after start "
                 f"({observe['ended']}), without waiting for the time-out")
    verdict.summary.append(f"assertion text on COM1 and COM2, then "
                           f"{escape(kind.group(2)) if kind else 'no'} exception dump on COM1 "
                           "and a dead loop; run ended when the dump was complete")
    if found:
        verdict.summary.append(f"the dump names Quorvel's image (entry point at +{entry:#x})")
    return verdict


def com_after(data, want):
    at = data.find(want) if want else -1
    return data[at + len(want):] if at >= 0 else b""


# ---- The report ----------------------------------------------------------------------------


def report(scenario, verdict, results):
    out = [verdict_line(verdict)]
    out.append(f"  {scenario['summary']}")
    for label, text in verdict.facts:
        out.append(f"  {label:<24}{text}")
    for mode, result in results.items():
        how = {"exit": f"QEMU exit {result['exit']:#x}", "timeout": "TIMED OUT, stopped",
               "halt-seen": "stopped once the firmware halted",
               "quiet-after-driver": "stopped 3 s after the driver's text"}[result["ended"]]
        out.append(f"  {'Boot (' + mode + ')':<24}{result['seconds']:.1f} s, {how}")
    failed = [c for c in verdict.checks if not c[1]]
    out.append(f"  {'Checks':<24}{len(verdict.checks) - len(failed)} passed, {len(failed)} failed")
    for what, _, detail in failed:
        out.append(f"    FAIL {what}: {detail}")
    return "\n".join(out)


def verdict_line(verdict):
    """PASS or FAIL, the scenario, its board when it is not the reference, and what it did or
    which checks failed."""
    name = verdict.name if verdict.board == REFERENCE else f"{verdict.name} (board {verdict.board})"
    if verdict.passed:
        return f"PASS {name}: " + ", ".join(verdict.summary)
    failed = [what for what, passed, _ in verdict.checks if not passed]
    return f"FAIL {name}: " + "; ".join(failed)


# ---- The run -------------------------------------------------------------------------------


def run_scenario(scenario, layout, modules, image_build, image, args, work_root):
    """Waits for the scenario's image, boots it (after the manufacturing boot where asked) and
    judges it."""
    name = scenario["name"]
    work = work_root / name
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    image_build.result()  # raises what the build raised
    want = qemu_run.resolve_expected(scenario.get("expect", {}).get("com", ""), SOURCE_DIR)
    want_text = want.encode("ascii")
    vars_copy = work / "OVMF_VARS_4M.fd"
    shutil.copyfile(OVMF_VARS, vars_copy)
    results = {}
    if scenario.get("manufacture"):
        results["manufacture"] = boot(work, image, vars_copy, scenario, "manufacture", args, b"")
    results["observe"] = boot(work, image, vars_copy, scenario, "observe", args, want_text)
    state = None
    if scenario.get("bmc") == IPMI_SIM_BMC:
        state = load_ipmi_sim_state(work, results["observe"].get("bmc"))
    try:
        verdict = judge_scenario(scenario, layout, modules, results, state, want_text,
                                 qemu_run.board_image_dir(args.build_dir, scenario["board"]))
    except (KeyError, ValueError, IndexError, TypeError) as error:
        # A capture or a scenario entry of a shape the judging did not expect: a failure of
        # this scenario, told as one, not a traceback that hides the others' results.
        verdict = Verdict(name)
        verdict.check("the runner could judge the boot", False, f"{type(error).__name__}: {error}")
    verdict.board = scenario["board"]
    return verdict, results, work


def load_ipmi_sim_state(work, outcome):
    """What ipmi_sim showed: our module's record of every exchange it served (one JSON object a
    line), ipmitool's read-back after the boot, and whether ipmi_sim left during the boot.
    None when the record is missing or unreadable."""
    path = work / "ipmi_sim-record.jsonl"
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
        exchanges = [json.loads(line) for line in lines if line.strip()]
    except (OSError, json.JSONDecodeError):
        return None
    outcome = outcome or {}
    return {"exchanges": exchanges, "read_back": outcome.get("read_back") or {},
            "exited_early": outcome.get("exited_early"), "ports": outcome.get("ports")}


def missing_tools():
    missing = qemu_run.missing_tools()
    if not IMAGE_TOOL.exists():
        missing.append(f"{IMAGE_TOOL.relative_to(SOURCE_DIR)} (the platform image tool)")
    return missing


def build_firmware(build_dir):
    """Configures and builds the firmware preset in build_dir, one build at a time per folder
    (the LoadImage end-to-end run takes the same lock)."""
    build_dir.mkdir(parents=True, exist_ok=True)
    with open(build_dir / ".e2e.lock", "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"waiting for another run's build of {build_dir}")
            fcntl.flock(lock, fcntl.LOCK_EX)
        if not (build_dir / "build.ninja").exists():
            code, output = CHILDREN.run(["cmake", "--preset", "firmware", "-B", str(build_dir)],
                                        cwd=SOURCE_DIR)
            if code != 0:
                raise SetupError(f"configuring {build_dir} failed:\n{output[-3000:]}")
        code, output = CHILDREN.run(["cmake", "--build", str(build_dir)], cwd=SOURCE_DIR)
        if code != 0:
            errors = [line for line in output.splitlines() if "error" in line.lower()]
            raise SetupError(f"building {build_dir} failed:\n" + "\n".join(errors[:40]))


def run_all(selected, variants, layout, modules, args, work_root, jobs):
    """Builds the missing image variants and boots every scenario, both in parallel: a boot
    starts as soon as its image is there. Returns {name: (verdict, boots, work folder)}."""
    # Recompression is processor-bound: one at a time per processor. A boot is not, much of
    # it is the firmware waiting on timers, so every scenario boots at once unless --jobs says
    # otherwise (on 2 processors: 18 s for all of them against 27 s two at a time).
    # No "with" blocks: leaving one waits for every thread, and an interruption must not wait.
    images = concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)))
    boots = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    builds = {}
    for path, command in variants.values():
        if path not in builds:
            builds[path] = images.submit(build_image, path, command)
    runs = {}
    for scenario in selected:
        path = variants[scenario["name"]][0]
        runs[scenario["name"]] = boots.submit(run_scenario, scenario, layout, modules,
                                              builds[path], path, args, work_root)
    pending = set(runs.values()) | set(builds.values())
    while pending:
        _, pending = concurrent.futures.wait(pending, timeout=0.2)
    for path, future in builds.items():
        seconds, cached, lzma = future.result()
        label = "from the cache" if cached else f"built in {seconds:.1f} s"
        users = [n for n, (p, _) in variants.items() if p == path]
        print(f"image {path.name} ({', '.join(users)}): {label}" + (f"; {lzma}" if lzma else ""))
    verdicts = {name: future.result() for name, future in runs.items()}
    images.shutdown()
    boots.shutdown()
    prune_cache(args.build_dir / "platform-cache")
    return verdicts


def interrupted():
    CHILDREN.stop_all()
    qemu_run.end_children()  # ipmi_sim
    print("interrupted", flush=True)
    os._exit(130)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=SOURCE_DIR / "build" / "firmware",
                        help="the firmware preset's build (Quorvel.efi, KcsTransport.efi, "
                             "QuorvelPei.efi, BootHarness.efi); default build/firmware")
    parser.add_argument("--work-dir", type=Path, default=None,
                        help="captures, one folder per scenario (default <build-dir>/platform-run)")
    parser.add_argument("--scenario", action="append", default=[],
                        help="run this scenario (repeatable, or 'all'); default: every scenario")
    parser.add_argument("--list", action="store_true", help="list the scenarios and exit")
    parser.add_argument("--report", action="store_true", help="print a readable report")
    parser.add_argument("--timeout", type=float, default=90, help="seconds per boot (default 90)")
    parser.add_argument("--jobs", type=int, default=0,
                        help="scenarios booting at the same time (default: all of them)")
    parser.add_argument("--ipmi-sim-module", type=Path, default=DEFAULT_IPMI_SIM_MODULE,
                        help=f"our module for ipmi_sim (default {DEFAULT_IPMI_SIM_MODULE})")
    parser.add_argument("--ipmi-sim", default=qemu_run.IPMI_SIM, help="the ipmi_sim program")
    parser.add_argument("--ipmitool", default=qemu_run.IPMITOOL, help="the ipmitool program")
    parser.add_argument("--scenarios", type=Path, default=SCENARIOS_FILE,
                        help="the image's facts, and the scenarios when it lists them (default "
                             "FirmwareChain/Qemu/platform_scenarios.json and the platform part "
                             "of the files of Scenarios/)")
    parser.add_argument("--boards", action="store_true",
                        help="print the boards other than the reference that the selected "
                             "scenarios boot, one a line, and exit")
    parser.add_argument("--build", action="store_true",
                        help="configure and build the firmware preset in --build-dir first")
    parser.add_argument("--quorvel-sim", type=Path, default=None,
                        help="the reader of the scenario files (default $QUORVEL_SIM or "
                             f"{scenario_blob.DEFAULT_READER})")
    args = parser.parse_args(argv)

    if args.quorvel_sim:
        scenario_blob.use_reader(args.quorvel_sim)
    problems = [] if args.list else None
    try:
        layout = load_scenarios(args.scenarios, problems)
    except SetupError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    scenarios = layout["scenarios"]
    by_name = {s["name"]: s for s in scenarios}
    if args.list:
        return qemu_run.print_listing(scenarios, problems)
    wanted = [n for n in args.scenario if n != "all"]
    unknown = [n for n in wanted if n not in by_name]
    if unknown:
        print(f"unknown scenario {', '.join(unknown)}; --list shows them", file=sys.stderr)
        return 2
    selected = [s for s in scenarios if not wanted or s["name"] in wanted]
    if args.boards:
        for board in qemu_run.other_boards(selected):
            print(board)
        return 0

    missing = missing_tools()
    if missing:
        print("platform run: missing " + "; ".join(missing), file=sys.stderr)
        print("tools/packages lists what to install", file=sys.stderr)
        return 1 if os.environ.get("CI") else 77
    unknown_bmc = sorted({s.get("bmc", "none") for s in selected}
                         - {"none", IPMI_SIM_BMC, QEMU_BMC})
    if unknown_bmc:
        print(f"error: unknown bmc {', '.join(unknown_bmc)} in {args.scenarios}; known: none, "
              f"{IPMI_SIM_BMC}, {QEMU_BMC}", file=sys.stderr)
        return 2
    if any(s.get("bmc") == IPMI_SIM_BMC for s in selected):
        PROGRAMS.update(ipmi_sim=args.ipmi_sim, ipmitool=args.ipmitool)
        absent = [f"{tool} (package {package})" for tool, package in
                  ((args.ipmi_sim, "openipmi"), (args.ipmitool, "ipmitool"))
                  if shutil.which(tool) is None]
        if absent:
            print("platform run: missing " + "; ".join(absent), file=sys.stderr)
            print(qemu_run.REAL_BMC_HINT, file=sys.stderr)
            return 1 if os.environ.get("CI") else 77
        if not args.ipmi_sim_module.exists():
            print(f"error: {args.ipmi_sim_module} is missing; build it: "
                  f"{qemu_run.IPMI_SIM_MODULE_BUILD}", file=sys.stderr)
            return 1
        problem = qemu_run.ipmi_sim_version_problem(args.ipmi_sim)
        if problem:
            print(f"error: {problem}", file=sys.stderr)
            return 1

    args.build_dir = args.build_dir.resolve()
    work_root = (args.work_dir or args.build_dir / "platform-run").resolve()
    cache = args.build_dir / "platform-cache"
    cache.mkdir(parents=True, exist_ok=True)
    jobs = args.jobs if args.jobs > 0 else len(selected)
    started = time.monotonic()
    verdicts = {}
    try:
        if args.build:
            build_firmware(args.build_dir)
        modules = {name: read_module(name) for name in MODULES
                   if any(f["module"] == name for s in selected
                          for f in s.get("dxe", []) + s.get("pei", []))}
        modules.setdefault("Quorvel", read_module("Quorvel"))
        digest = tool_digest()
        variants = {}
        for scenario in selected:
            variants[scenario["name"]] = image_variant(cache, args.build_dir, scenario, digest)
        verdicts = run_all(selected, variants, layout, modules, args, work_root, jobs)
    except (KeyboardInterrupt, Interrupted):
        interrupted()
    except (SetupError, qemu_run.RunError) as error:
        CHILDREN.stop_all()
        print(f"error: {error}", file=sys.stderr)
        return 1

    failed = 0
    for scenario in selected:
        verdict, results, work = verdicts[scenario["name"]]
        if args.report:
            print()
            print(report(scenario, verdict, results))
        else:
            print(verdict_line(verdict))
        failed += 0 if verdict.passed else 1
    print()
    for scenario in selected:
        verdict, results, work = verdicts[scenario["name"]]
        times = ", ".join(f"{mode} boot {r['seconds']:.1f} s" for mode, r in results.items())
        print(f"{scenario['name']}: {times}; captures in {work}")
    total = time.monotonic() - started
    if failed:
        print(f"{failed} of {len(selected)} platform scenarios FAILED ({total:.1f} s)")
        return 1
    count = f"{len(selected)} platform scenario" + ("s" if len(selected) != 1 else "")
    print(f"{'All ' if len(selected) > 1 else ''}{count} passed in OVMF's own dispatch "
          f"({total:.1f} s)")
    return 0


def on_terminate(signum, frame):
    raise KeyboardInterrupt()


if __name__ == "__main__":
    # Also when started in the background, where SIGINT arrives ignored: Ctrl-C or a signal to
    # the process group must stop QEMU and ipmi_sim, not leave them running.
    signal.signal(signal.SIGINT, on_terminate)
    signal.signal(signal.SIGTERM, on_terminate)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        interrupted()
