"""The differential run: a scenario that both worlds run, on the simulated platform (quorvel-sim
--json) and in OVMF (the harness's INFO lines and the serial captures), held to each other.

Each world's facts become the same observations, by name (scenario_blob.OBSERVATIONS):
  com1.bytes, com2.bytes        what the driver put on each UART between the harness's markers
  ipmi.requests                 the requests: network function, LUN, command, data, capacity
  variable.fate                 MfgSystemUuid before the driver and at the end
  mask.settled                  the debug mask the driver settled on (read through its protocol)
  mask.protocol                 whether the driver's own mask interface is on its image handle
  com1.registers, com2.registers  LCR, divisor, MCR and whether the FIFOs are on, afterwards
  start.status                  StartImage's status against the entry's status
  breakpoints                   how many breakpoints the driver's assertions raised
  pci.path                      on a board with a PCI path: each device where configuration
                                cycles find it afterwards (from bus 0 through each bridge's
                                secondary bus as it is then): Command, the UART's BAR0, a
                                bridge's bus numbers and I/O window (decoded to bytes: the
                                decode type bits of the I/O Base and Limit registers are not
                                compared, since QEMU's bridges have no 32-bit I/O window)
  pci.uart.bytes                what the board's PCI UART received between the harness's markers
  pci.cf8                       the address left in 0xCF8 after the driver's start
A scenario's knownLimits name the observations one world cannot show as the other does; those,
and only those, are skipped (and, on a board whose QEMU machine has no ISA COM1/COM2, the four
observations of those ports). Both worlds run the scenario's board: quorvel-sim with --board. Every other difference is a problem that prints both sides.
"""

import json
import subprocess

from scenario_blob import OBSERVATIONS, REFERENCE_BOARD

SIM_TIMEOUT = 60


class SimulationError(Exception):
    """quorvel-sim could not give its report."""


def simulation_command(program, path, board=None):
    """quorvel-sim on the scenario file, on the same board as the firmware world's image: the
    reference board (no --board) or the one named."""
    command = [str(program), str(path), "--json"]
    if board is not None and board != REFERENCE_BOARD:
        command += ["--board", board]
    return command


def run_simulation(program, path, board=None):
    """quorvel-sim's --json report of the scenario file on the board."""
    try:
        done = subprocess.run(simulation_command(program, path, board), capture_output=True,
                              timeout=SIM_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SimulationError(f"{program}: {error}") from None
    if done.returncode != 0:
        why = done.stderr.decode(errors="replace").strip().splitlines()
        raise SimulationError(f"quorvel-sim exit {done.returncode}: {why[-1] if why else ''}")
    try:
        return json.loads(done.stdout)
    except ValueError as error:
        raise SimulationError(f"quorvel-sim's report is not JSON: {error}") from None


def _hex_bytes(text):
    return bytes.fromhex(text or "")


def _variable(entry):
    return "absent" if entry is None else f"{entry['size']} bytes"


def simulation_observations(report):
    """The observations from quorvel-sim's report (format quorvel-sim-report/1)."""
    found = {}
    for index, port in enumerate(("com1", "com2")):
        uart = report["uarts"][index]
        if not uart.get("present", True):
            # A board without the ISA port: nothing there to hold to the other world.
            found[f"{port}.bytes"] = found[f"{port}.registers"] = None
            continue
        found[f"{port}.bytes"] = _hex_bytes(uart.get("hex"))
        found[f"{port}.registers"] = {
            "lcr": int(uart["lcr"], 16), "divisor": uart["divisor"], "mcr": int(uart["mcr"], 16),
            # FCR never written: the FIFOs are off, as a 16550 comes out of reset.
            "fifo": bool(uart["fcr"]) and bool(int(uart["fcr"], 16) & 1)}
    found["ipmi.requests"] = [
        {"netfn": int(r["netFunction"], 16), "lun": r["lun"], "cmd": int(r["command"], 16),
         "data": _hex_bytes(r["data"]).hex(" ").upper(), "capacity": r["responseCapacity"]}
        for r in report["ipmi"]["requests"]]
    variable = report["variable"]
    found["variable.fate"] = {"before": _variable(variable["before"]),
                              "after": _variable(variable["after"])}
    mask = report["debugMask"]
    found["mask.settled"] = int(mask["value"], 16) if mask.get("settled") else None
    found["mask.protocol"] = bool(mask["protocolInstalled"])
    found["start.status"] = int(report["outcome"]["entryStatus"]["value"], 16)
    found["breakpoints"] = len(report["breakpoints"])
    found.update(_simulated_pci(report))
    return found


def io_window(base, limit, upper):
    """A bridge's I/O window in bytes from its I/O Base and Limit registers and the dword at
    0x30 (the upper 16 bits of each, used where bits 3:0 say 32-bit decode)."""
    low = (base & 0xF0) << 8 | ((upper & 0xFFFF) << 16 if base & 0x0F == 1 else 0)
    high = (limit & 0xF0) << 8 | 0xFFF | ((upper >> 16) << 16 if limit & 0x0F == 1 else 0)
    return f"{low:#06x}-{high:#06x}" + ("" if low <= high else " (closed)")


def _path_device(at, command, bridge, fields):
    device = {"at": at, "command": f"{command:#06x}"}
    if bridge:
        device.update(secondary=fields["secondary"], subordinate=fields["subordinate"],
                      io=io_window(fields["io_base"], fields["io_limit"], fields["io_upper"]))
    else:
        device["bar0"] = f"{fields['bar0']:#010x}"
    return device


def _simulated_pci(report):
    """The PCI observations of quorvel-sim's report; None on a board without a path."""
    path = report.get("pciPath")
    if not path:
        return {"pci.path": None, "pci.uart.bytes": None, "pci.cf8": None}
    devices = []
    for item in path["devices"]:
        fields = {}
        if item["bridge"]:
            fields = {"secondary": item["secondary"], "subordinate": item["subordinate"],
                      "io_base": int(item["ioBase"], 16), "io_limit": int(item["ioLimit"], 16),
                      "io_upper": int(item["ioUpper"], 16)}
        else:
            fields = {"bar0": int(item["bar0"], 16)}
        devices.append(_path_device(item["at"], int(item["command"], 16), item["bridge"],
                                    fields))
    uarts = report["uarts"]
    return {"pci.path": devices,
            "pci.uart.bytes": _hex_bytes(uarts[2].get("hex")) if len(uarts) > 2 else None,
            "pci.cf8": int(path["cf8"], 16) if path.get("cf8") else None}


def _fields(text):
    return dict(part.split("=", 1) for part in text.split() if "=" in part)


def firmware_observations(entry, com, name):
    """The observations from the harness's lines of one scenario (parse_debugcon's entry) and
    the serial captures split at the markers ({"com1": {name: bytes}, ...})."""
    info = entry.get("info", {})

    def first(key):
        values = info.get(key)
        return values[0] if values else None

    found = {}
    for port in ("com1", "com2"):
        found[f"{port}.bytes"] = com.get(port, {}).get(name)
    for value in info.get("uart", []):
        base, _, rest = value.partition(" ")
        fields = _fields(rest)
        port = {"0x3F8": "com1", "0x2F8": "com2"}.get(base)
        if port:
            found[f"{port}.registers"] = {
                "lcr": int(fields["lcr"], 16), "divisor": int(fields["divisor"]),
                "mcr": int(fields["mcr"], 16), "fifo": int(fields["iir"], 16) & 0xC0 == 0xC0}
    calls = int(first("ipmi.calls") or 0)
    requests = []
    if calls and first("ipmi.request") is not None:
        fields = _fields(first("ipmi.request"))
        # The recording transport keeps the last request and the count.
        requests = [{"netfn": int(fields["netfn"], 16), "lun": int(fields["lun"], 16),
                     "cmd": int(fields["cmd"], 16),
                     "data": " ".join(first("ipmi.data").split()).upper(),
                     "capacity": int(fields["capacity"])}] * calls
    found["ipmi.requests"] = requests
    # The last state the harness read: after the start, or after the last later install.
    afters = [values[-1] for key, values in info.items() if key.startswith("variable.after")]
    after = afters[-1] if afters else None
    found["variable.fate"] = {"before": first("variable.before"), "after": after}
    found["mask.settled"] = int(first("mask"), 16) if first("mask") else None
    protocol = first("mask.protocol")
    found["mask.protocol"] = _fields(protocol).get("ours") == "1" if protocol else None
    status = first("start.status")
    found["start.status"] = int(status, 16) if status else None
    breakpoints = first("breakpoints")
    found["breakpoints"] = int(breakpoints.split()[0]) if breakpoints else None
    found.update(_firmware_pci(info, com, name))
    return found


def _firmware_pci(info, com, name):
    """The PCI observations of the harness's pci.device lines; None without a path."""
    lines = info.get("pci.device", [])
    if not lines:
        return {"pci.path": None, "pci.uart.bytes": None, "pci.cf8": None}
    devices = []
    for line in lines:
        fields = _fields(line)
        bridge = "secondary" in fields
        values = {}
        if bridge:
            values = {"secondary": int(fields["secondary"], 16),
                      "subordinate": int(fields["subordinate"], 16),
                      "io_base": int(fields["io-base"], 16), "io_limit": int(fields["io-limit"], 16),
                      "io_upper": int(fields["io-upper"], 16)}
        else:
            values = {"bar0": int(fields["bar0"], 16)}
        devices.append(_path_device(fields["at"].lower(), int(fields["command"], 16), bridge,
                                    values))
    ports = sorted(port for port in com if port.startswith("serial"))
    chipset = _fields(info.get("chipset", [""])[0])
    return {"pci.path": devices,
            "pci.uart.bytes": com[ports[0]].get(name) if ports else None,
            "pci.cf8": int(chipset["cf8"], 16) if "cf8" in chipset else None}


def _shown(value):
    if isinstance(value, bytes):
        return repr(value.decode("latin-1")) if value else "nothing"
    if isinstance(value, int) and not isinstance(value, bool) and value > 9:
        return f"{value:#x}"
    return json.dumps(value) if not isinstance(value, str) else value


def compare(name, simulation, firmware, limits):
    """(problems, skipped): one problem per observation that differs, each with both sides;
    skipped names the observations the scenario's known limits take out."""
    problems, skipped = [], []
    for observation in OBSERVATIONS:
        if observation in limits:
            skipped.append(observation)
            continue
        ours, theirs = simulation.get(observation), firmware.get(observation)
        if ours != theirs:
            problems.append(f"{name}: {observation} differs between the worlds\n"
                            f"      simulation: {_shown(ours)}\n"
                            f"      firmware:   {_shown(theirs)}")
    return problems, skipped
