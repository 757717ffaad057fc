#!/usr/bin/env python3
"""The platform runner's side of the console UART's PCI path, without firmware: the bytes of
opt/quorvel/serial-pci-path for a board, the requests it refuses, the QEMU devices placed on the
path, the capture chardevs beside the ISA ports, and the judging of the PEI module's report."""

import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.dont_write_bytecode = True
import platform_run  # noqa: E402
import qemu_run  # noqa: E402
import scenario_blob  # noqa: E402

BOARD = "pci-bridges-from-pei"
LINE = ("QuorvelPei serial-pci-path=programmed window=0000-0fff"
        " bridge=00:1c.0,secondary=01,subordinate=02,io=01-01"
        " bridge=01:00.0,secondary=02,subordinate=02,io=00-00 uart=02:03.0,id=1b36:0002\n")


class PathFile(unittest.TestCase):
    def test_the_boards_path_and_the_4_kb_holding_its_base(self):
        # Root port 1c.0, bridge 00.0, UART 03.0; SerialBaseAddress 0x3F8 lies in unit 0.
        self.assertEqual(platform_run.serial_pci_path_bytes(BOARD, "board"),
                         bytes([1, 3, 0, 0, 0x1C, 0, 0, 0, 3, 0]))

    def test_a_window_of_the_scenarios_own(self):
        self.assertEqual(
            platform_run.serial_pci_path_bytes(BOARD, {"ioWindow": ["0x2000", "0x3FFF"]}),
            bytes([1, 3, 2, 3, 0x1C, 0, 0, 0, 3, 0]))

    def test_bytes_as_given_for_a_file_the_module_must_refuse(self):
        self.assertEqual(platform_run.serial_pci_path_bytes(BOARD, {"hex": "01 01 00 00 20 00"}),
                         bytes([1, 1, 0, 0, 0x20, 0]))

    def test_requests_refused_with_the_field_named(self):
        cases = [
            ("reference", "board", "board reference has no PCI path"),
            (BOARD, "mine", "expected \"board\""),
            (BOARD, {"ioWindow": ["0x2000", "0x3FFF"], "hex": ""}, "expected \"board\""),
            (BOARD, {"ioWindow": ["0x2001", "0x2FFF"]}, "0x2001-0x2FFF: expected a base"),
            (BOARD, {"ioWindow": ["0x2000", "0x2FFE"]}, "expected a base on a 4 KB boundary"),
            (BOARD, {"ioWindow": ["0x3000", "0x2FFF"]}, "the base below the limit"),
            (BOARD, {"ioWindow": ["0x10000", "0x10FFF"]}, "in 0x0000-0xFFFF"),
            (BOARD, {"ioWindow": ["0x0", "zz"]}, "expected hex numbers"),
            (BOARD, {"ioWindow": "0x0-0xFFF"}, "expected [\"0xBASE\", \"0xLIMIT\"]"),
            (BOARD, {"hex": "0g"}, "fw_cfg.serial-pci-path.hex: expected hex bytes"),
            (BOARD, {"hex": "00" * 257}, "257 bytes: expected at most 256"),
        ]
        for board, request, message in cases:
            with self.subTest(request=request):
                with self.assertRaises(platform_run.SetupError) as caught:
                    platform_run.serial_pci_path_bytes(board, request)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)

    def test_qemu_gets_the_file_under_its_name(self):
        with tempfile.TemporaryDirectory() as folder:
            work = Path(folder)
            options = platform_run.serial_pci_path_options(
                work, {"board": BOARD, "fw_cfg": {"serial-pci-path": "board"}})
            self.assertEqual(options, ["-fw_cfg", f"name=opt/quorvel/serial-pci-path,"
                                                  f"file={work / 'serial-pci-path.bin'}"])
            self.assertEqual((work / "serial-pci-path.bin").read_bytes()[:4], bytes([1, 3, 0, 0]))
            self.assertEqual(platform_run.serial_pci_path_options(
                work, {"board": BOARD, "fw_cfg": {}}), [])


class Machine(unittest.TestCase):
    def test_each_path_device_sits_on_the_bus_of_the_one_before(self):
        arguments, captures = qemu_run.machine_devices(
            Path("/w"), scenario_blob.board_machine(BOARD), "")
        devices = [arguments[i + 1] for i, word in enumerate(arguments) if word == "-device"]
        self.assertEqual(devices, [
            "pcie-root-port,id=path1,bus=pcie.0,addr=1c.0,chassis=1,port=1",
            "pci-bridge,id=path2,bus=path1,addr=0.0,chassis_nr=2",
            "pci-serial,id=path3,bus=path2,addr=3.0,chardev=board-serial1"])
        # The ISA ports keep the chardev names QEMU gives them; the PCI UART's capture has its own.
        self.assertEqual([port for port, _ in captures], ["com1", "com2", "serial1"])


class Judging(unittest.TestCase):
    SCENARIO = {"board": BOARD, "fw_cfg": {"serial-pci-path": "board"},
                "expect": {"serial_pci_path": {"outcome": "programmed"}}}

    def failed(self, debugcon, scenario=None):
        verdict = platform_run.Verdict("x")
        platform_run.judge_serial_pci_path(verdict, {"debugcon": debugcon},
                                           scenario or self.SCENARIO)
        return {what for what, passed, _ in verdict.checks if not passed}

    def test_what_the_module_reports_against_the_file(self):
        bridges = "each bridge reads back the bus numbers and window the file asks for"
        cases = [
            ("as programmed", "HARNESS: start\n" + LINE, set()),
            ("no line", "HARNESS: start\n", {"the PEI module reported the serial PCI path"}),
            ("the line twice", LINE + LINE, {"the PEI module's outcome: programmed",
                                             "each bridge reads back the bus numbers and window "
                                             "the file asks for",
                                             "the UART answers at 02:03.0 behind them"}),
            ("nested the other way", LINE.replace("subordinate=02,io=01", "subordinate=01,io=01"),
             {bridges}),
            ("the inner bridge on the wrong bus", LINE.replace("bridge=01:00.0", "bridge=02:00.0"),
             {bridges}),
            ("another window", LINE.replace("io=00-00", "io=10-10"), {bridges}),
            ("one bridge only", LINE.replace(
                " bridge=01:00.0,secondary=02,subordinate=02,io=00-00", ""), {bridges}),
            ("the UART unseen", LINE.replace(" uart=02:03.0,id=1b36:0002", ""),
             {"the UART answers at 02:03.0 behind them"}),
            ("stopped", LINE.replace("=programmed", "=stopped reason=no-device entry=2"),
             {"the PEI module's outcome: programmed"}),
        ]
        for name, debugcon, want in cases:
            with self.subTest(name):
                self.assertEqual(self.failed(debugcon), want)

    def test_a_refused_file(self):
        scenario = {"board": BOARD, "fw_cfg": {"serial-pci-path": {"hex": "01 01 00 00 20 00"}},
                    "expect": {"serial_pci_path": {"outcome": "refused", "reason": "device",
                                                   "entry": 0}}}
        refused = "QuorvelPei serial-pci-path=refused reason=device entry=0\n"
        self.assertEqual(self.failed(refused, scenario), set())
        self.assertEqual(self.failed(refused.replace("entry=0", "entry=1"), scenario),
                         {"the PEI module's outcome: refused"})
        self.assertEqual(self.failed(LINE, scenario),
                         {"the PEI module's outcome: refused", "no bridge programmed"})


if __name__ == "__main__":
    unittest.main()
