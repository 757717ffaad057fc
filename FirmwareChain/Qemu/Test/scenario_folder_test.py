#!/usr/bin/env python3
"""The shared scenario folder and what the runners do with it, without firmware: every file
has a name, its worlds and the reason one is left out, and each world's tools find it (the
simulation, the harness's runner, the platform image's); the
compiler refuses what the harness cannot stage, naming the field; the blob's header and records
are where the harness reads them; and the differential run finds a planted difference in each
observation, printing both sides, and skips exactly what a known limit names.
  scenario_folder_test.py QUORVEL_SIM"""

import copy
import json
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import differential  # noqa: E402
import qemu_run  # noqa: E402
import scenario_blob  # noqa: E402

QUORVEL_SIM = None  # from the command line


class OneFolder(unittest.TestCase):
    def setUp(self):
        self.folder = scenario_blob.load_folder()

    def test_every_file_names_its_worlds_and_why_one_is_left_out(self):
        self.assertTrue(self.folder)
        lower = {}
        for name, doc in self.folder.items():
            with self.subTest(name):
                self.assertNotIn(name.lower(), lower, "two names that differ only by case")
                lower[name.lower()] = name
                self.assertIn("worlds", doc)
                worlds = doc["worlds"]
                self.assertTrue(worlds and set(worlds) <= set(scenario_blob.WORLDS))
                self.assertEqual(len(worlds), len(set(worlds)))
                if len(worlds) == 1:
                    self.assertTrue(doc.get("worldsReason"), "one world, and no reason")
                self.assertTrue(doc.get("summary"))
                if "firmware" in worlds:
                    # The harness's part or the platform image's, one of them.
                    self.assertNotEqual("firmware" in doc, "platform" in doc)
                    if "firmware" in doc:
                        scenario_blob.harness_description(doc)  # raises on what it cannot stage
                else:
                    self.assertNotIn("firmware", doc, "a harness part nobody runs")
                    self.assertNotIn("platform", doc, "a platform part nobody runs")
                scenario_blob.known_limits(doc)

    def test_each_world_lists_exactly_its_scenarios(self):
        simulated = {n for n, d in self.folder.items() if "simulation" in d["worlds"]}
        booted = {n for n, d in self.folder.items() if "firmware" in d}
        flashed = {n for n, d in self.folder.items() if "platform" in d}
        sim_list = subprocess.run([QUORVEL_SIM, "--list"], capture_output=True, text=True,
                                  check=True).stdout
        self.assertEqual({line.split()[0] for line in sim_list.splitlines() if line}, simulated)
        run_list = subprocess.run([sys.executable, str(HERE.parent / "qemu_run.py"), "--list"],
                                  capture_output=True, text=True, check=True).stdout
        self.assertEqual({line.split()[0] for line in run_list.splitlines() if line}, booted)
        platform_list = subprocess.run(
            [sys.executable, str(HERE.parent / "platform_run.py"), "--list"],
            capture_output=True, text=True, check=True).stdout
        self.assertEqual({line.split()[0] for line in platform_list.splitlines() if line},
                         flashed)
        for name in ("deferred", "immediate", "to-bmc", "bmc-error", "mask-from-pei", "no-mask",
                     "no-uuid"):
            self.assertIn(f"platform-{name}", flashed)
        # The scenarios the harness ran from its own table before, under their one name.
        for name in ("typical-boot", "bmc-failure", "bmc-warning", "mask-without-error-level",
                     "mask-hob-zero", "cmos-mask", "variable-8-bytes", "variable-17-bytes",
                     "missing-uuid-hob", "first-constructor-fails", "baud-57600", "baud-9600",
                     "uart-already-set-up", "kcs-guid-to-bmc", "kcs-bmc-invalid-command",
                     "kcs-bmc-busy", "kcs-bmc-never-answers", "kcs-no-device", "kcs-no-bmc",
                     "deferred-variable-write"):
            self.assertIn(name, booted)

    def test_a_firmware_only_scenario_is_refused_by_the_simulation_with_its_reason(self):
        name = next(n for n, d in self.folder.items() if d["worlds"] == ["firmware"])
        done = subprocess.run([QUORVEL_SIM, name], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("worlds", done.stderr)
        self.assertIn(self.folder[name]["worldsReason"][:20], done.stderr)

    def test_the_harness_runs_the_deferred_scenarios_last(self):
        order = [d["name"] for d in scenario_blob.firmware_scenarios()]
        deferred = [d["name"] for d in scenario_blob.firmware_scenarios()
                    if not d["flags"] & scenario_blob.FLAG_WRITE_AT_ENTRY]
        self.assertTrue(deferred)
        self.assertEqual(order[-len(deferred):], deferred)


TYPICAL = {
    "name": "t", "summary": "s", "worlds": ["simulation", "firmware"],
    "hobs": {"systemUuid": "12345678-9ABC-DEF0-8899-AABBCCDDEEFF", "debugMask": "0x80000000"},
    "cmos": {"0x6F": "0x02"}, "ipmi": {"status": "EFI_SUCCESS"}, "variable": {"size": 16},
    "uarts": [{"preprogram": {"lcr": "0x1B", "divisor": 3, "fcr": 0, "mcr": 3}}],
    "firmware": {"com": "", "expect": {"request": True, "variableGone": True,
                                       "mask": "0x80000000", "divisor": 2, "mcr": 0,
                                       "breakpoints": 0}},
}


def edited(path, value):
    doc = copy.deepcopy(TYPICAL)
    *parents, last = path.split(".")
    at = doc
    for key in parents:
        at = at[int(key)] if isinstance(at, list) else at[key]
    if value is DELETE:
        del at[last]
    else:
        at[last] = value
    return doc


DELETE = object()


class Compiler(unittest.TestCase):
    def test_the_typical_description(self):
        d = scenario_blob.harness_description(copy.deepcopy(TYPICAL))
        self.assertEqual(d["uuid"], bytes.fromhex("78563412bc9af0de8899aabbccddeeff"))
        self.assertEqual((d["cmos_baud"], d["cmos_mask"], d["hob_mask"]), (2, 0, 0x80000000))
        # COM2 not given: the 16550's reset values, as the simulated one has.
        self.assertEqual(d["uarts"][0], {"lcr": 0x1B, "divisor": 3, "fcr": 0, "mcr": 3})
        self.assertEqual(d["uarts"][1], {"lcr": 0, "divisor": 0, "fcr": 0, "mcr": 0})
        flags = d["flags"]
        for bit in (scenario_blob.FLAG_UUID_HOB, scenario_blob.FLAG_MASK_HOB,
                    scenario_blob.FLAG_WRITE_AT_ENTRY, scenario_blob.FLAG_WANT_REQUEST,
                    scenario_blob.FLAG_WANT_VARIABLE_GONE):
            self.assertTrue(flags & bit, hex(bit))
        self.assertFalse(flags & scenario_blob.FLAG_KCS)

    REFUSED = [
        # (what, field path, value, words in the message)
        ("hardware q35 lacks", "superIo", "absent", "superIo"),
        ("a module setting", "settings", {"DebugPropertyMask": "0x2F"}, "settings"),
        ("a CMOS byte the harness leaves", "cmos", {"0x70": "1"}, "cmos.0x70"),
        ("a CMOS value above a byte", "cmos", {"0x6F": "0x100"}, "cmos.0x6F"),
        ("a variable above 64 bytes", "variable", {"size": 65}, "variable.size"),
        ("variable attributes", "variable", {"size": 16, "attributes": 3}, "attributes"),
        ("variable data", "variable", {"data": "00"}, "variable.data"),
        ("a null transport", "ipmi", "null-interface", "ipmi"),
        ("an unknown status", "ipmi", {"status": "EFI_NOPE"}, "ipmi.status"),
        ("a short UUID", "hobs", {"systemUuid": {"value": "x", "dataBytes": 8}}, "systemUuid"),
        ("a UUID that is no GUID", "hobs", {"systemUuid": "12345678"}, "systemUuid"),
        ("CMOS as a list", "cmos", ["0x6F"], "cmos"),
        ("a failure without the occupant", "failures",
         [scenario_blob.OCCUPIED_MASK_FAILURE], "failures"),
        ("another failure", "failures",
         [{"service": "CreateEvent", "status": "EFI_OUT_OF_RESOURCES"}], "failures"),
        ("later installs with writes ready", "variableWriteProtocol",
         {"atEntry": True, "installLater": 1}, "installLater"),
        ("five later installs", "variableWriteProtocol",
         {"atEntry": False, "installLater": 5}, "installLater"),
        ("a stuck UART", "uarts", [{"stuck": True}], "uarts[0].stuck"),
        ("no serial text", "firmware.com", DELETE, "firmware.com"),
        ("a check left out", "firmware.expect.mcr", DELETE, "mcr"),
        ("a check that is not a flag", "firmware.expect.request", 1, "request"),
        ("an unknown harness field", "firmware.wait", 1, "firmware.wait"),
        ("an unknown BMC fault", "firmware.kcs", {"fault": "smoke"}, "fault"),
        ("options too long", "firmware.kcs", {"options": "x" * 32}, "options"),
        ("a chain that returns other than the simulated transport", "firmware.kcs",
         {"wantStatus": "EFI_TIMEOUT"}, "ipmi.status"),
        ("a name the console cannot mark", "name", "a b", "name"),
        ("modem lines QEMU does not have", "uarts", [{"modemLines": {"cts": False}}],
         "uarts[0].modemLines.cts"),
        ("an MSR check of the change bits", "firmware.expect.msr", "0xB1", "expect.msr"),
        ("FIFOs as a number", "firmware.expect.fifo", 0, "expect.fifo"),
        ("an unknown unload step", "firmware.unload", {"step": "twice", "status": 0},
         "unload.step"),
        ("an unload without its status", "firmware.unload", {"step": "unload"}, "unload.status"),
    ]

    def test_no_unload_after_a_start_that_fails(self):
        doc = edited("firmware.unload", {"step": "unload", "status": "EFI_SUCCESS"})
        doc["firmware"]["expect"]["startStatus"] = "EFI_INCOMPATIBLE_VERSION"
        with self.assertRaises(scenario_blob.ScenarioProblem) as caught:
            scenario_blob.harness_description(doc)
        self.assertIn("firmware.unload", str(caught.exception))

    def test_what_the_harness_cannot_stage_is_refused_by_field(self):
        for what, path, value, words in self.REFUSED:
            with self.subTest(what):
                with self.assertRaises(scenario_blob.ScenarioProblem) as caught:
                    scenario_blob.harness_description(edited(path, value))
                self.assertIn(words, str(caught.exception))

    def test_the_occupant_comes_with_its_failure(self):
        doc = edited("failures", [scenario_blob.OCCUPIED_MASK_FAILURE])
        doc["firmware"]["occupyMaskProtocol"] = True
        d = scenario_blob.harness_description(doc)
        self.assertTrue(d["flags"] & scenario_blob.FLAG_OCCUPY_MASK)
        doc["failures"] = []
        with self.assertRaises(scenario_blob.ScenarioProblem):
            scenario_blob.harness_description(doc)

    def test_a_file_whose_name_field_is_not_its_name_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "one.json").write_text(json.dumps({**TYPICAL, "name": "two"}))
            with self.assertRaises(scenario_blob.ScenarioProblem) as caught:
                scenario_blob.load_folder(folder)
            self.assertIn("one.json", str(caught.exception))

    def test_the_blob_is_laid_out_as_the_harness_reads_it(self):
        first = scenario_blob.harness_description(copy.deepcopy(TYPICAL))
        second = scenario_blob.harness_description(edited("name", "second"))
        blob = scenario_blob.compile_blob([first, second])
        magic, version, header, total, count, record, crc, zero = struct.unpack_from(
            "<4sHHIHHII", blob)
        self.assertEqual((magic, version, header, record, zero), (b"QSCN", 3, 24, 272, 0))
        self.assertEqual((total, count), (len(blob), 2))
        self.assertEqual(crc, zlib.crc32(blob[:16] + bytes(4) + blob[20:]))
        at = 24 + 272
        self.assertEqual(blob[at:at + 7], b"second\0")
        self.assertEqual(struct.unpack_from("<I", blob, at + 32)[0], second["flags"])
        self.assertEqual(blob[at + 48:at + 64], second["uuid"])
        self.assertEqual(struct.unpack_from("<BBBBH", blob, at + 80), (0x1B, 0, 3, 0, 3))
        self.assertEqual(blob[at + 96], 2)   # CMOS baud
        self.assertEqual(blob[at + 97], 16)  # variable size
        self.assertEqual(struct.unpack_from("<H", blob, at + 104)[0], 2)
        # A board's checks: StartImage's and UnloadImage's statuses, LCR, IIR bits 7:6, the
        # unload step and MSR bits 7:4; the reference board's when the file names none.
        self.assertEqual(struct.unpack_from("<QQ4B4x", blob, at + 144), (0, 0, 0x03, 0xC0, 0, 0))
        board = copy.deepcopy(TYPICAL)
        board["firmware"]["expect"].update(lcr="0x1A", fifo=False, msr="0xB0")
        board["firmware"]["unload"] = {"step": "refused", "status": "EFI_INVALID_PARAMETER"}
        blob = scenario_blob.compile_blob([scenario_blob.harness_description(board)])
        self.assertEqual(struct.unpack_from("<QQ4B4x", blob, 24 + 144),
                         (0, 0x8000000000000002, 0x1A, 0, 2, 0xB0))
        self.assertTrue(struct.unpack_from("<I", blob, 24 + 32)[0] & scenario_blob.FLAG_CHECK_MSR)


class Comparison(unittest.TestCase):
    """bmc-failure in the simulation against the harness lines and captures it would give in
    OVMF when both worlds agree; then one observation at a time made to differ."""

    LINE = b"[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n"

    @classmethod
    def setUpClass(cls):
        path = scenario_blob.FOLDER / "bmc-failure.json"
        cls.simulated = differential.simulation_observations(
            differential.run_simulation(QUORVEL_SIM, path))

    def harness(self, **changed):
        lines = {
            "variable.before": "absent", "start.status": "0x0", "breakpoints": "0",
            "ipmi.calls": "1",
            "ipmi.request": "netfn=0x30 lun=0x0 cmd=0x41 size=16 capacity=1 data=hob",
            "ipmi.data": "1C 4B 2A 3F 6E 5D 70 4F 81 92 A3 B4 C5 D6 E7 F8",
            "variable.after": "absent", "mask.protocol": "ours=1", "mask": "0x80000000",
        }
        lines.update(changed)
        text = "BEGIN b\n" + "".join(f"INFO b {key} {value}\n" for key, value in lines.items())
        text += ("INFO b uart 0x3F8 lcr=0x3 divisor=1 mcr=0x0 iir=0xC1\n"
                 "INFO b uart 0x2F8 lcr=0x3 divisor=1 mcr=0x0 iir=0xC1\n")
        return qemu_run.parse_debugcon(text)["scenarios"]["b"]

    def found(self, entry, com=None, limits=None):
        com = com or {"com1": {"b": self.LINE}, "com2": {"b": self.LINE}}
        return differential.compare("b", self.simulated,
                                    differential.firmware_observations(entry, com, "b"),
                                    limits or {})

    def test_agreeing_worlds_pass(self):
        problems, skipped = self.found(self.harness())
        self.assertEqual(problems, [])
        self.assertEqual(skipped, [])

    PLANTED = [
        # (what, harness lines changed, COM2 bytes, the observation that must differ)
        ("a byte more on COM2", {}, LINE + b"!", "com2.bytes"),
        ("another network function", {"ipmi.request":
                                      "netfn=0x2E lun=0x0 cmd=0x41 size=16 capacity=1 data=hob"},
         None, "ipmi.requests"),
        ("one data byte", {"ipmi.data": "1C 4B 2A 3F 6E 5D 70 4F 81 92 A3 B4 C5 D6 E7 F9"}, None,
         "ipmi.requests"),
        ("a larger response buffer", {"ipmi.request":
                                      "netfn=0x30 lun=0x0 cmd=0x41 size=16 capacity=2 data=hob"},
         None, "ipmi.requests"),
        ("two requests", {"ipmi.calls": "2"}, None, "ipmi.requests"),
        ("the variable kept", {"variable.after": "16 bytes"}, None, "variable.fate"),
        ("another mask", {"mask": "0x80000001"}, None, "mask.settled"),
        ("no protocol of the driver's", {"mask.protocol": "ours=0"}, None, "mask.protocol"),
        ("another status", {"start.status": "0x8000000000000002"}, None, "start.status"),
        ("a breakpoint", {"breakpoints": "1 last-at=image+0x10"}, None, "breakpoints"),
    ]

    def test_a_planted_difference_fails_and_prints_both_sides(self):
        for what, changed, com2, observation in self.PLANTED:
            with self.subTest(what):
                com = {"com1": {"b": self.LINE}, "com2": {"b": com2 or self.LINE}}
                problems, _ = self.found(self.harness(**changed), com)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"b: {observation} differs"), problems[0])
                self.assertIn("simulation:", problems[0])
                self.assertIn("firmware:", problems[0])

    def test_uart_registers_differ_per_port(self):
        entry = self.harness()
        entry["info"]["uart"][1] = "0x2F8 lcr=0x3 divisor=1 mcr=0x3 iir=0xC1"
        problems, _ = self.found(entry)
        self.assertEqual([p.split("\n")[0] for p in problems],
                         ["b: com2.registers differs between the worlds"])
        self.assertIn('"mcr": 3', problems[0])

    def test_a_known_limit_skips_exactly_its_observation(self):
        entry = self.harness(mask="0x1", breakpoints="1")
        problems, skipped = self.found(entry, limits={"mask.settled": ("firmware", "why")})
        self.assertEqual(skipped, ["mask.settled"])
        self.assertEqual([p.split("\n")[0] for p in problems],
                         ["b: breakpoints differs between the worlds"])


if __name__ == "__main__":
    QUORVEL_SIM = sys.argv.pop(1) if len(sys.argv) > 1 else str(qemu_run.DEFAULT_QUORVEL_SIM)
    unittest.main()
