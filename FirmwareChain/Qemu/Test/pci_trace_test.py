#!/usr/bin/env python3
"""The runner's reading of QEMU's trace (--trace-pci), without firmware: the lines QEMU 7.2
writes for pci_cfg_read, pci_cfg_write and serial_write, the driver's bytes found between the
harness's markers, the walk's accesses counted per burst and per console write, and what is
left out (the harness's staging, the console's set-up, other devices, the marker read)."""

import shutil
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.dont_write_bytecode = True
import qemu_run  # noqa: E402

BRIDGE, UART = (0, 4, 0), (1, 3, 0)


def cfg(place, offset, write=False, name="pci-bridge", value=0):
    bus, device, function = place
    event, arrow = ("pci_cfg_write", "<-") if write else ("pci_cfg_read", "->")
    return f"{event} {name} {bus:02x}:{device:02x}.{function} @0x{offset:x} {arrow} 0x{value:x}"


def reg(register, value):
    return f"serial_write write addr 0x{register:02x} val 0x{value:02x}"


def text(data):
    return [reg(0, byte) for byte in data]


def marker(name):
    return text(b"\r\n@@QUORVEL-HARNESS " + name.encode() + b"@@\r\n")


# One walk of a path of one bridge and the UART, 5 accesses (what the driver does is not the
# point here: the parser counts whatever reaches the path's devices).
WALK = [cfg(BRIDGE, 0x19), cfg(BRIDGE, 0x1C), cfg(UART, 0x10, name="pci-serial"),
        cfg(UART, 0x04, name="pci-serial"), cfg(UART, 0x04, True, name="pci-serial")]
CONSOLE_MARKER = cfg((0, 0, 0), 0xFC, name="mch")
# What comes between the harness's marker line and the driver's first byte: the UART reset,
# the harness staging the path, the console's first walk and its programming of the UART,
# the divisor latch's low byte written at register 0 with DLAB set.
SET_UP = ([reg(3, 0), reg(1, 0)] + [cfg(BRIDGE, 0x1C, True)] * 3 + WALK
          + [reg(3, 0x80), reg(1, 0), reg(0, 0x01), reg(3, 0x03), reg(2, 0x07), reg(4, 0)])


def figures(lines, name="s1"):
    events = qemu_run.read_pci_trace(line + "\n" for line in lines)
    return qemu_run.pci_write_figures(events, name, [BRIDGE, UART])


class DriverWrites(unittest.TestCase):
    def test_one_console_write_of_two_bursts(self):
        lines = (marker("s1") + SET_UP + WALK + [CONSOLE_MARKER] + WALK + text(b"A" * 16)
                 + WALK + text(b"BC") + marker("s2") + WALK + text(b"next"))
        got = figures(lines)
        self.assertEqual(got["text"], "A" * 16 + "BC")
        self.assertEqual(got["bursts"], [{"bytes": 16, "path": 5}, {"bytes": 2, "path": 5}])
        # The opening walk, then one per burst; the marker read is counted apart.
        self.assertEqual(got["writes"], [{"bytes": 18, "bursts": 2, "path": 15, "marker": 1}])
        self.assertEqual(got["other"], 0)
        # Left out: the harness's staging, the console's first walk, the next scenario's walk.
        self.assertEqual(got["outside"], 3 + 5 + 5)

    def test_writes_back_to_back_are_told_apart_by_their_marker_reads(self):
        lines = (marker("s1") + SET_UP + WALK + [CONSOLE_MARKER] + WALK + text(b"line\r\n")
                 + WALK + [CONSOLE_MARKER] + WALK + text(b"x" * 16) + WALK + text(b"y"))
        got = figures(lines)
        self.assertEqual([w["path"] for w in got["writes"]], [10, 15])
        self.assertEqual([(w["bytes"], w["bursts"]) for w in got["writes"]], [(6, 1), (17, 2)])
        self.assertEqual([b["path"] for b in got["bursts"]], [5, 5, 5])

    def test_accesses_to_other_devices_during_a_write_are_left_out(self):
        lpc = cfg((0, 0x1F, 0), 0x40, name="ICH9-LPC")
        mch_elsewhere = cfg((0, 0, 0), 0x60, name="mch")
        lines = (marker("s1") + SET_UP + WALK + [CONSOLE_MARKER, lpc] + WALK
                 + text(b"ab") + [mch_elsewhere] + text(b"c"))
        got = figures(lines)
        self.assertEqual(got["bursts"], [{"bytes": 3, "path": 5}])
        self.assertEqual(got["other"], 2)

    def test_a_byte_of_the_divisor_latch_is_not_text(self):
        lines = (marker("s1") + SET_UP + WALK + [CONSOLE_MARKER] + WALK + text(b"a")
                 + [reg(3, 0x83), reg(0, 0x0C), reg(3, 0x03)] + text(b"b"))
        self.assertEqual(figures(lines)["text"], "ab")

    def test_a_scenario_whose_driver_wrote_nothing(self):
        got = figures(marker("s1") + SET_UP + marker("s2") + text(b"x"))
        self.assertEqual((got["text"], got["bursts"], got["writes"]), ("", [], []))

    def test_refusals_name_what_is_missing(self):
        cases = [
            ("marker of another scenario", marker("s2") + SET_UP + WALK + text(b"a"),
             "s1: the harness's marker line is not on the PCI UART's trace"),
            ("bytes before any console write", marker("s1") + SET_UP + WALK + text(b"a"),
             "before any read of the console's marker at 00:00.0 @0xFC"),
        ]
        for label, lines, message in cases:
            with self.subTest(label), self.assertRaises(qemu_run.RunError) as raised:
                figures(lines)
            self.assertIn(message, str(raised.exception))


class TraceLines(unittest.TestCase):
    def test_lines_as_qemu_writes_them_with_and_without_a_timestamp(self):
        lines = ["1234@1700000000.123456:pci_cfg_read pci-bridge 00:04.0 @0x19 -> 0x1",
                 "pci_cfg_write pci-serial 01:03.0 @0x4 <- 0x7",
                 "serial_write write addr 0x00 val 0x5b",
                 "qemu-system-x86_64: terminating on signal 15",
                 "serial_read read addr 0x05 val 0x60"]
        self.assertEqual(qemu_run.read_pci_trace(lines),
                         [("cfg", (0, 4, 0), 0x19, False), ("cfg", (1, 3, 0), 0x4, True),
                          ("reg", 0, 0x5B)])

    def test_a_line_of_a_traced_event_it_cannot_read_is_refused_by_number(self):
        cases = [
            ("no offset", "pci_cfg_read mch 00:00.0 -> 0x0"),
            ("bus:device.function cut", "pci_cfg_write pci-bridge 00:04 @0x4 <- 0x7"),
            ("a register a 16550 does not have", "serial_write write addr 0x08 val 0x00"),
            ("a value wider than a register", "serial_write write addr 0x00 val 0x100"),
        ]
        for label, line in cases:
            with self.subTest(label), self.assertRaises(qemu_run.RunError) as raised:
                qemu_run.read_pci_trace([reg(0, 0x41), line])
            self.assertTrue(str(raised.exception).startswith("trace line 2: "), raised.exception)

    @unittest.skipIf(shutil.which(qemu_run.QEMU) is None, "QEMU is not installed")
    def test_qemu_knows_the_events_the_runner_asks_for(self):
        listed = subprocess.run([qemu_run.QEMU, "-trace", "help"], capture_output=True,
                                text=True, timeout=30).stdout.split()
        arguments = qemu_run.pci_trace_arguments(Path("/boot"))
        asked = [arguments[i + 1] for i, a in enumerate(arguments) if a == "-trace"]
        self.assertEqual(sorted(asked), ["pci_cfg_read", "pci_cfg_write", "serial_write"])
        self.assertTrue(set(asked) <= set(listed), set(asked) - set(listed))
        self.assertEqual(arguments[-2:], ["-D", "/boot/pci-trace.log"])


class WhatIsMeasured(unittest.TestCase):
    def test_places_follow_the_secondary_buses_the_scenario_gives(self):
        pci = {"entries": [(0x1C, 0, 5, 6, 0, 0, 7, 0), (0, 0, 6, 6, 0, 0, 7, 0),
                           (3, 1, 0, 0, 0, 0, 7, 0x3F9)]}
        self.assertEqual(qemu_run.path_places(pci), [(0, 0x1C, 0), (5, 0, 0), (6, 3, 1)])

    def test_only_a_pci_uart_that_carries_the_console_alone_is_measured(self):
        def scenario(board, pci_com="text"):
            return {"board": board, "pci_com": pci_com}
        by_name = {"no-com": scenario("pci-no-com"), "legacy": scenario("pci-one-bridge"),
                   "absent": scenario("pci-absent-uart"), "reference": scenario("reference"),
                   "silent": scenario("pci-no-com", "")}
        skipped = qemu_run.measured_pci_scenarios(list(by_name), by_name)
        self.assertNotIn("no-com", skipped)
        self.assertIn("ISA COM1/COM2", skipped["legacy"])
        self.assertEqual(skipped["absent"], "its board has no PCI UART")
        self.assertEqual(skipped["reference"], "its board has no PCI UART")
        self.assertEqual(skipped["silent"], "the driver writes nothing on the PCI UART")


if __name__ == "__main__":
    unittest.main()
