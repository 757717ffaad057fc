#!/usr/bin/env python3
"""The platform runner's judging, without firmware: one observer report and serial capture of a
good boot, and one fault at a time put into it. Each fault must fail exactly the checks that
name it, and nothing else; the good boot must pass. The boots themselves are e2e.platform."""

import contextlib
import copy
import io
import json
import os
import struct
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.dont_write_bytecode = True
import platform_run  # noqa: E402

LAYOUT = platform_run.load_scenarios()
SCENARIOS = {s["name"]: s for s in LAYOUT["scenarios"]}
MODULES = {name: platform_run.read_module(name) for name in platform_run.MODULES}
QUORVEL = MODULES["Quorvel"]["guid"]
KCS = MODULES["KcsTransport"]["guid"]
DXE = LAYOUT["dxe_volume"]
VARIABLE_DRIVER = LAYOUT["variable_driver_file"]
UUID = "3D 2C 1B 5A 5F 4E 71 60 82 93 A4 B5 C6 D7 E8 F9"


def image(index, file_guid, parent="firmware", volume=None):
    return (f"OBSERVE image index={index} handle=0x{0x1000 + index:X} base=0x{0x100000 * index:X} "
            f"size=0x1F20 code-type=3 parent={parent} device=0x9000 file=[04/06:{file_guid}] "
            f"volume=[04/07:{volume or DXE}]")


# What the observer reports after a good boot with KcsTransport and ipmi_sim (to-bmc).
GOOD_LOG = "\n".join([
    "HARNESS: start",
    "MODE observe",
    "OBSERVE variable MfgSystemUuid status=0x800000000000000E",
    "OBSERVE hob-list address=0xF4E7018",
    f"OBSERVE hob system-uuid address=0xF4E9460 length=40 data={UUID}",
    "OBSERVE hob debug-mask address=0xF4E9488 length=32 data=00 00 00 80 00 00 00 00",
    "OBSERVE hob-walk hobs=73 ended=1 system-uuid=1 debug-mask=1",
    "OBSERVE chipset lpc-decode=0x340B1010",
    "OBSERVE mask-protocol status=0x0 handles=1",
    "OBSERVE mask-handle handle=0x1003 interface=0xEA48E80 revision=0x10000 get-status=0x0 "
    f"mask=0x80000000 base=0x300000 size=0x1F20 code-type=3 parent=firmware device=0x9000 "
    f"file=[04/06:{QUORVEL}] volume=[04/07:{DXE}]",
    "OBSERVE protocol ipmi-transport status=0x0 handles=1",
    f"OBSERVE protocol-handle ipmi-transport handle=0x1002 base=0x200000 size=0xD40 "
    f"code-type=3 parent=firmware device=0x9000 file=[04/06:{KCS}] volume=[04/07:{DXE}]",
    "OBSERVE protocol variable-write status=0x0 handles=1",
    "OBSERVE protocol-handle variable-write handle=0x7000 loaded-image=0x8000000000000003",
    "OBSERVE images status=0x0 count=5",
    image(0, "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"),
    image(1, VARIABLE_DRIVER),
    image(2, KCS),
    image(3, QUORVEL),
    "OBSERVE image index=4 handle=0x1004 base=0xDECE000 size=0x5400 code-type=1 "
    "parent=firmware device=0x8000 file=[04/04:\\EFI\\BOOT\\BOOTX64.EFI] volume=[02/01:D041]",
    "OBSERVE end",
    "HARNESS: PASS",
]) + "\n"

CONSOLE = b"\x1b[2J\x1b[01;01HBdsDxe: loading Boot0001\r\n"
# What ipmi_sim showed: our module's record (the driver's request from the guest, then
# ipmitool's read-back over the LAN) and ipmitool's answer.
SET_GUID = {"label": "", "channel": 15, "seq": 0, "netfn": 0x30, "lun": 0, "cmd": 0x41,
            "data": UUID.replace(" ", "").lower(), "answered": True, "completion_code": 0,
            "response_data": "", "note": "set system GUID", "at_ms": 2847.8}
READ_GUID = {"label": "", "channel": 1, "seq": 1, "netfn": 0x30, "lun": 0, "cmd": 0x42,
             "data": "", "answered": True, "completion_code": 0,
             "response_data": UUID.replace(" ", "").lower(), "note": "read system GUID back",
             "at_ms": 9120.4}
STATE = {"exchanges": [SET_GUID, READ_GUID],
         "read_back": {"command": "ipmitool -I lanplus -C 3 ... raw 0x30 0x42",
                       "bytes": UUID.lower(), "seconds": 0.05},
         "exited_early": None, "ports": [40001, 40002]}


def boot_result(log=GOOD_LOG, com1=CONSOLE, com2=CONSOLE, ended="exit", exit_code=0x21):
    return {"mode": "observe", "exit": exit_code, "ended": ended, "seconds": 4.0,
            "com1": com1, "com2": com2, "debugcon": log, "bmc": None}


def failed_checks(verdict):
    return {what for what, passed, _ in verdict.checks if not passed}


def judge(scenario, results, state=None, want=b"", build_dir=None):
    return platform_run.judge_scenario(scenario, LAYOUT, MODULES, results, state, want,
                                       build_dir or Path("/nonexistent"))


class Faults(unittest.TestCase):
    """to-bmc: every check a good boot passes, then one fault each."""

    FAILURE = b"[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n"
    CASES = [
        # (fault, change to the log, com1, com2, BMC state change, checks that must fail)
        ("none", [], CONSOLE, CONSOLE, None, set()),
        ("the driver loaded from the FAT drive by the harness",
         [(f"file=[04/06:{QUORVEL}] volume=[04/07:{DXE}]",
           "file=[04/04:\\Quorvel.efi] volume=[02/01:D041]"),
          ("index=3 handle=0x1003 base=0x300000 size=0x1F20 code-type=3 parent=firmware",
           "index=3 handle=0x1003 base=0x300000 size=0x1F20 code-type=3 parent=harness")],
         CONSOLE, CONSOLE, None,
         {"exactly one image from Quorvel's FV file", "no image loaded from a file named Quorvel",
          "the harness loaded no image", "the mask protocol sits on Quorvel's image handle",
          "its device is the DXE volume", "KcsTransport loaded before Quorvel"}),
        ("the driver dispatched from another volume",
         [(f"file=[04/06:{QUORVEL}] volume=[04/07:{DXE}]",
           f"file=[04/06:{QUORVEL}] volume=[04/07:6938079B-B503-4E3D-9D24-B28337A25806]")],
         CONSOLE, CONSOLE, None, {"its device is the DXE volume"}),
        ("the mask protocol on a second handle too",
         [("OBSERVE mask-protocol status=0x0 handles=1",
           "OBSERVE mask-protocol status=0x0 handles=2\nOBSERVE mask-handle handle=0x5555 "
           "interface-status=0x0 file=[04/06:00000000-0000-0000-0000-000000000000]")],
         CONSOLE, CONSOLE, None,
         {"one handle carries the debug mask protocol",
          "the mask protocol sits on Quorvel's image handle", "its device is the DXE volume",
          "the image is in boot-services code"}),
        ("the UUID HOB's first field byte-swapped",
         [(f"data={UUID}", "data=5A 1B 2C 3D " + UUID[12:])],
         CONSOLE, CONSOLE, None, {"one system UUID HOB holding the fw_cfg bytes"}),
        ("the mask settled elsewhere",
         [("mask=0x80000000", "mask=0x0")], CONSOLE, CONSOLE, None, {"Get returns the mask"}),
        ("the variable survived",
         [("OBSERVE variable MfgSystemUuid status=0x800000000000000E",
           "OBSERVE variable MfgSystemUuid status=0x0 size=16 attributes=0x7 data=A0 A1")],
         CONSOLE, CONSOLE, None, {"MfgSystemUuid absent after the boot"}),
        ("KcsTransport dispatched after the driver",
         [(image(2, KCS), image(2, "00000000-0000-0000-0000-000000000001")),
          (image(3, QUORVEL), image(3, QUORVEL) + "\n" + image(9, KCS))],
         CONSOLE, CONSOLE, None, {"KcsTransport loaded before Quorvel"}),
        ("the serial bring-up never ran",
         [("lpc-decode=0x340B1010", "lpc-decode=0x30000")], CONSOLE, CONSOLE, None,
         {"the LPC decode dword as the driver's serial bring-up programs it"}),
        ("the failure line on COM1 only", [], FAILURE + CONSOLE, CONSOLE, None,
         {"com1 and com2 carry the same driver bytes", "com1: driver bytes",
          "com1: nothing but the driver's text before the firmware's output"}),
        ("a stray byte from the driver before the console", [], b"?" + CONSOLE, b"?" + CONSOLE,
         None,
         {"com1: nothing but the driver's text before the firmware's output",
          "com2: nothing but the driver's text before the firmware's output"}),
        ("ipmitool reads other bytes back", [], CONSOLE, CONSOLE,
         {"read_back": dict(STATE["read_back"], bytes=" ".join(["00"] * 16))},
         {"ipmitool reads the fw_cfg GUID back byte for byte"}),
        ("ipmitool reads the first field byte-swapped, as mc guid's text would show it", [],
         CONSOLE, CONSOLE,
         {"read_back": dict(STATE["read_back"], bytes="5a 1b 2c 3d" + UUID.lower()[11:])},
         {"ipmitool reads the fw_cfg GUID back byte for byte"}),
        ("ipmitool could not reach ipmi_sim", [], CONSOLE, CONSOLE,
         {"read_back": {"command": "ipmitool ...", "error": "Error: Unable to establish IPMI "
                        "v2 / RMCP+ session"}},
         {"ipmitool reads the fw_cfg GUID back byte for byte"}),
        ("the request's data cut to 15 bytes and refused", [], CONSOLE, CONSOLE,
         {"exchanges": [dict(SET_GUID, data=SET_GUID["data"][:30], completion_code=0xC7),
                        READ_GUID]},
         {"the request carried the fw_cfg GUID and was answered 0x00"}),
        ("a second request reached the BMC", [], CONSOLE, CONSOLE,
         {"exchanges": [SET_GUID, dict(SET_GUID, cmd=0x37, netfn=6, seq=1), READ_GUID]},
         {"no other request reached the BMC"}),
        ("the driver's request sent twice", [], CONSOLE, CONSOLE,
         {"exchanges": [SET_GUID, dict(SET_GUID, seq=1), READ_GUID]},
         {"the BMC got one OEM Set System GUID request"}),
        ("ipmi_sim left during the boot", [], CONSOLE, CONSOLE, {"exited_early": -6},
         {"ipmi_sim ran through the boot"}),
        ("the report cut short", [("OBSERVE end\nHARNESS: PASS\n", "")], CONSOLE, CONSOLE,
         None, {"the observer's report is complete"}),
    ]

    def test_no_record_from_ipmi_sim_fails_the_bmc_check(self):
        verdict = judge(SCENARIOS["platform-to-bmc"], {"observe": boot_result()}, None)
        self.assertEqual(failed_checks(verdict), {"ipmi_sim left our module's record"})

    def test_each_fault_fails_its_checks_and_no_other(self):
        scenario = SCENARIOS["platform-to-bmc"]
        for fault, edits, com1, com2, state_change, want_failed in self.CASES:
            with self.subTest(fault=fault):
                log = GOOD_LOG
                for old, new in edits:
                    self.assertIn(old, log, "the fixture lost the text this case changes")
                    log = log.replace(old, new)
                state = copy.deepcopy(STATE)
                state.update(state_change or {})
                verdict = judge(scenario, {"observe": boot_result(log, com1, com2)}, state)
                self.assertEqual(failed_checks(verdict), want_failed)
                self.assertEqual(verdict.passed, not want_failed)


class Manufacturing(unittest.TestCase):
    CASES = [
        # (what the manufacturing boot reported, exit, checks that must fail)
        ("status=0x0", "16", 0x21, set()),
        ("status=0x8000000000000009", "0", 0x23,
         {"manufacturing boot wrote MfgSystemUuid",
          "manufacturing boot ended through the harness"}),
    ]

    def test_the_manufacturing_boot_is_judged_too(self):
        scenario = copy.deepcopy(SCENARIOS["platform-deferred"])
        log = GOOD_LOG.replace("OBSERVE protocol ipmi-transport status=0x0 handles=1\n", "")
        log = "\n".join(line for line in log.splitlines()
                        if not line.startswith("OBSERVE protocol-handle ipmi-transport"))
        # Deferred: no transport, and the driver before the variable driver.
        log = log.replace(image(1, VARIABLE_DRIVER), image(1, QUORVEL)).replace(
            image(3, QUORVEL), image(3, VARIABLE_DRIVER)) + "\n"
        for status, size, exit_code, want_failed in self.CASES:
            with self.subTest(status=status):
                made = boot_result(
                    "HARNESS: start\nMODE manufacture\n"
                    f"MANUFACTURE set-variable name=MfgSystemUuid attributes=0x7 size=16 {status}\n"
                    f"MANUFACTURE read-back size={size}\nHARNESS: PASS\n", b"", b"",
                    exit_code=exit_code)
                made["mode"] = "manufacture"
                verdict = judge(scenario, {"manufacture": made, "observe": boot_result(log)})
                self.assertEqual(failed_checks(verdict), want_failed)


class Halt(unittest.TestCase):
    ASSERT = (b"ASSERT [Quorvel] Product/Driver/Quorvel/Quorvel.cpp(18): "
              b"GuidHob != ((void *) 0)\r\n")
    DUMP = (b"!!!! X64 Exception Type - 03(#BP - Breakpoint)  CPU Apic ID - 00000000 !!!!\r\n"
            b"RIP  - 000000000EA06844, CS  - 0000000000000038\r\n"
            b"!!!! Find image based on IP(0xEA06844) (No PDB)  (ImageBase=000000000EA05000, "
            b"EntryPoint=000000000EA05B94) !!!!\r\n")

    def test_the_dump_is_seen_only_once_complete_and_after_the_text_on_both_ports(self):
        cases = [
            # (com1, com2, want) -> halted
            (self.ASSERT + self.DUMP, self.ASSERT, self.ASSERT, True),
            (self.ASSERT + self.DUMP[:120], self.ASSERT, self.ASSERT, False),
            (self.ASSERT + self.DUMP, b"", self.ASSERT, False),
            (self.DUMP + self.ASSERT, self.ASSERT, self.ASSERT, False),
            (self.DUMP, b"", b"", True),
            (CONSOLE, CONSOLE, b"", False),
        ]
        for com1, com2, want, halted in cases:
            with self.subTest(com1=com1[:40], com2=com2[:20], halted=halted):
                self.assertEqual(platform_run.halted(com1, com2, want), halted)

    def test_the_breakpoint_is_traced_to_the_driver_image(self):
        scenario = SCENARIOS["platform-no-uuid"]
        want = platform_run.qemu_run.resolve_expected(scenario["expect"]["com"],
                                                      platform_run.SOURCE_DIR).encode()
        self.assertEqual(want, self.ASSERT, "the fixture's assertion line follows the source")
        for entry, want_failed in ((0xB94, set()),
                                   (0x1000, {"the breakpoint's image is Quorvel (its entry "
                                             "point offset)"})):
            with self.subTest(entry=hex(entry)), tempfile.TemporaryDirectory() as folder:
                # The smallest PE32+ header that says where the entry point is.
                pe = bytearray(0x200)
                pe[0:2] = b"MZ"
                struct.pack_into("<I", pe, 0x3C, 0x80)
                pe[0x80:0x84] = b"PE\0\0"
                struct.pack_into("<H", pe, 0x80 + 4 + 16, 0xF0)  # SizeOfOptionalHeader
                struct.pack_into("<H", pe, 0x80 + 24, 0x20B)
                struct.pack_into("<I", pe, 0x80 + 24 + 16, entry)
                struct.pack_into("<I", pe, 0x80 + 24 + 32, 32)  # SectionAlignment
                (Path(folder) / "Quorvel.efi").write_bytes(bytes(pe))
                result = boot_result("", self.ASSERT + self.DUMP, self.ASSERT, ended="halt-seen")
                verdict = judge(scenario, {"observe": result}, want=want, build_dir=Path(folder))
                self.assertEqual(failed_checks(verdict), want_failed)


class Refusals(unittest.TestCase):
    """The run refuses, before building or booting anything, a BMC set-up it cannot use: each
    with its exit code and a message naming the reason."""

    def test_each_refusal(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            other = folder / "ipmi_sim-other"
            other.write_text("#!/bin/sh\necho 'IPMI Simulator version 1.0.99'\n")
            other.chmod(0o755)
            module = folder / "quorvel-ipmi-sim.so"
            module.write_bytes(b"")
            layout = copy.deepcopy(LAYOUT)
            for scenario in layout["scenarios"]:
                if scenario["name"] == "platform-to-bmc":
                    scenario["bmc"] = "simulator"  # our own BMC no longer serves these runs
            old_kind = folder / "scenarios.json"
            old_kind.write_text(json.dumps(layout))
            cases = [
                # (arguments, CI set, exit code, text in the message)
                (["--ipmi-sim", str(folder / "none")], False, 77, "missing"),
                (["--ipmi-sim", str(folder / "none")], True, 1, "openipmi"),
                (["--ipmi-sim-module", str(folder / "absent.so")], False, 1, "absent.so"),
                (["--ipmi-sim", str(other)], False, 1, "version 1.0.99"),
                (["--scenarios", str(old_kind)], False, 2, "unknown bmc simulator"),
            ]
            for arguments, ci, code, text in cases:
                with self.subTest(arguments=arguments, ci=ci):
                    argv = ["--scenario", "platform-to-bmc", "--build-dir", str(folder / "build"),
                            "--ipmitool", "true", "--ipmi-sim-module", str(module), *arguments]
                    saved = (platform_run.missing_tools, os.environ.pop("CI", None))
                    platform_run.missing_tools = lambda: []
                    if ci:
                        os.environ["CI"] = "1"
                    errors = io.StringIO()
                    try:
                        with contextlib.redirect_stderr(errors):
                            got = platform_run.main(argv)
                    finally:
                        platform_run.missing_tools = saved[0]
                        os.environ.pop("CI", None)
                        if saved[1] is not None:
                            os.environ["CI"] = saved[1]
                    self.assertEqual(got, code, errors.getvalue())
                    self.assertIn(text, errors.getvalue())
                    self.assertFalse((folder / "build").exists(), "nothing is built")


class Fields(unittest.TestCase):
    def test_observer_fields(self):
        cases = [
            ("hob length=40 data=3D 2C ...", {"length": "40", "data": bytes([0x3D, 0x2C])}),
            ("handle=0x1 file=[04/06:AB] volume=[02/01:D0 04/07:CD]",
             {"handle": "0x1", "file": "04/06:AB", "volume": "02/01:D0 04/07:CD"}),
            ("status=0x0 size=16 attributes=0x7 data=A0 A1",
             {"status": "0x0", "size": "16", "attributes": "0x7", "data": b"\xa0\xa1"}),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                got = platform_run.parse_fields(text)
                for key, value in want.items():
                    self.assertEqual(got.get(key), value)

    def test_guid_text_to_stored_bytes(self):
        self.assertEqual(platform_run.guid_bytes("5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9").hex(" "),
                         UUID.lower())
        for bad in ("5A1B2C3D-4E5F-6071-8293", "5A1B2C3D4E5F-6071-8293-A4B5C6D7E8F9-"):
            with self.subTest(bad=bad), self.assertRaises(platform_run.SetupError):
                platform_run.guid_bytes(bad)


if __name__ == "__main__":
    unittest.main()
