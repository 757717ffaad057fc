#!/usr/bin/env python3
"""The runners and a scenario's board, without firmware: the scenario reader takes a board of
Boards/ and refuses a bad one or settings of the scenario's own with the reason; the LoadImage
runner makes one boot per board and kind of machine, puts the board's devices on QEMU's command
line and leaves the ISA COM ports out where the board has none, judging the captures the harness
marked; the platform runner packs the board's driver and keys its image cache by the board and
the bytes of every FFS file; the comparison runs quorvel-sim on the same board."""

import copy
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import differential  # noqa: E402
import platform_run  # noqa: E402
import qemu_run  # noqa: E402
import scenario_blob  # noqa: E402


def scenario(**fields):
    """A firmware scenario the harness can stage (typical-boot), with fields replaced."""
    doc = copy.deepcopy(scenario_blob.load_folder()["typical-boot"])
    doc.update(fields)
    return doc


class ScenarioBoard(unittest.TestCase):
    CASES = [
        # (what, fields, a word of the refusal or None, the board taken)
        ("no board: the reference", {}, None, "reference"),
        ("a board of Boards/", {"board": "flow-control"}, None, "flow-control"),
        ("a board that is not there", {"board": "no-such-board"},
         "board: board no-such-board: no Boards/no-such-board.toml", None),
        ("not a board name", {"board": "Flow_Control"}, "expected a board name", None),
        ("a file, not a name", {"board": "Boards/flow-control.toml"},
         "expected the name of a board of Boards/", None),
        ("not text", {"board": 3}, "expected the name of a board of Boards/", None),
        ("settings of its own", {"settings": {"SerialFifoControl": "0x01"}},
         "settings: the firmware world boots an image built with its board's settings", None),
        ("settings beside a board", {"board": "no-fifo", "settings": {}}, "settings:", None),
    ]

    def test_the_harness_reader(self):
        for what, fields, refusal, board in self.CASES:
            with self.subTest(what):
                doc = scenario(**fields)
                if refusal is None:
                    self.assertEqual(scenario_blob.harness_description(doc)["board"], board)
                    continue
                with self.assertRaises(scenario_blob.ScenarioProblem) as caught:
                    scenario_blob.harness_description(doc)
                self.assertIn(refusal, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith(doc["path"] + ": "))

    def test_the_platform_reader(self):
        base = copy.deepcopy(scenario_blob.load_folder()["platform-immediate"])
        for what, fields, refusal, board in self.CASES:
            with self.subTest(what):
                doc = dict(base, **fields)
                if refusal is None:
                    described = scenario_blob.platform_description(doc)
                    self.assertEqual(described["board"], board)
                    self.assertEqual(described["dxe"], base["platform"]["dxe"])
                    continue
                with self.assertRaises(scenario_blob.ScenarioProblem) as caught:
                    scenario_blob.platform_description(doc)
                self.assertIn(refusal, str(caught.exception))

    def test_a_refused_board_is_a_bad_scenario_not_a_traceback(self):
        with tempfile.TemporaryDirectory() as folder:
            # The file as written by hand: "path" is the loader's, not a field of the file.
            doc = scenario(board="no-such-board", name="s")
            del doc["path"]
            (Path(folder) / "s.json").write_text(json.dumps(doc))
            with self.assertRaises(qemu_run.RunError) as caught:
                qemu_run.load_scenarios(folder)
            self.assertIn("bad scenario", str(caught.exception))
            self.assertIn("s.json: board:", str(caught.exception))


class Grouping(unittest.TestCase):
    def test_one_boot_per_board_and_machine(self):
        by_name = {
            "a": {"board": "reference", "boot": "bmc"},
            "b": {"board": "no-fifo", "boot": "ipmi-sim"},
            "c": {"board": "reference", "boot": "ipmi-sim"},
            "d": {"board": "flow-control", "boot": "bmc-absent"},
            "e": {"board": "no-fifo", "boot": "ipmi-sim"},
            "f": {"board": "flow-control", "boot": "ipmi-sim"},
        }
        boots = qemu_run.group_boots(list(by_name), by_name)
        # The reference first, then the boards by name; within a board the machines in the
        # order ipmi-sim, bmc, bmc-absent; the scenarios of a boot in the order given.
        self.assertEqual(list(boots.items()), [
            (("reference", "ipmi-sim"), ["c"]), (("reference", "bmc"), ["a"]),
            (("flow-control", "ipmi-sim"), ["f"]), (("flow-control", "bmc-absent"), ["d"]),
            (("no-fifo", "ipmi-sim"), ["b", "e"])])
        root = Path("/runs/x")
        self.assertEqual([str(qemu_run.boot_work(root, key)) for key in boots], [
            "/runs/x/ipmi-sim", "/runs/x/bmc", "/runs/x/flow-control/ipmi-sim",
            "/runs/x/flow-control/bmc-absent", "/runs/x/no-fifo/ipmi-sim"])
        self.assertEqual([qemu_run.boot_label(key) for key in boots][1:3],
                         ["bmc", "flow-control/ipmi-sim"])
        self.assertEqual(qemu_run.other_boards(by_name.values()), ["flow-control", "no-fifo"])

    def test_an_unknown_machine_is_refused(self):
        with self.assertRaises(qemu_run.RunError) as caught:
            qemu_run.group_boots(["a"], {"a": {"board": "reference", "boot": "kvm"}})
        self.assertIn("scenario a asks for boot 'kvm'", str(caught.exception))


def option_values(command, option):
    return [command[i + 1] for i, word in enumerate(command) if word == option]


class Machine(unittest.TestCase):
    WORK = Path("/w")

    def test_the_reference_machine_has_com1_and_com2_and_nothing_else(self):
        command = qemu_run.qemu_command(self.WORK, Path("/esp"), False, "bmc-absent",
                                        machine=scenario_blob.board_machine("reference"))
        self.assertEqual(option_values(command, "-serial"),
                         ["file:/w/com1.txt", "file:/w/com2.txt"])
        self.assertEqual(option_values(command, "-chardev")[:-1], [])  # only the BMC link
        self.assertEqual(option_values(command, "-device"), [
            "isa-debug-exit,iobase=0xf4,iosize=0x04", "ipmi-bmc-extern,id=bmc0,chardev=bmc",
            "isa-ipmi-kcs,bmc=bmc0"])

    def test_a_board_with_pci_uarts_and_no_legacy_serial(self):
        machine = {"legacySerial": False,
                   "devices": ["pcie-root-port,id=rp1,bus=pcie.0,addr=1c.0",
                               "pci-serial,bus=rp1", "pci-serial-2x,addr=5.0"]}
        command = qemu_run.qemu_command(self.WORK, Path("/esp"), False, "bmc-absent",
                                        machine=machine)
        self.assertEqual(option_values(command, "-serial"), [])
        devices = option_values(command, "-device")
        self.assertEqual(devices[:3], [
            "pcie-root-port,id=rp1,bus=pcie.0,addr=1c.0",
            "pci-serial,bus=rp1,chardev=board-serial1",
            "pci-serial-2x,addr=5.0,chardev1=board-serial2,chardev2=board-serial3"])
        self.assertEqual(option_values(command, "-chardev")[:3], [
            "file,id=board-serial1,path=/w/serial1.txt", "file,id=board-serial2,path=/w/serial2.txt",
            "file,id=board-serial3,path=/w/serial3.txt"])
        # The debug console, which carries the harness's verdicts, is there on every board.
        self.assertEqual(option_values(command, "-debugcon"), ["file:/w/debugcon.txt"])

    def test_legacy_ports_and_a_board_uart_together_with_a_prefix(self):
        arguments, captures = qemu_run.machine_devices(
            self.WORK, {"legacySerial": True, "devices": ["pci-serial"]}, "observe-")
        self.assertEqual(arguments, [
            "-serial", "file:/w/observe-com1.txt", "-serial", "file:/w/observe-com2.txt",
            "-chardev", "file,id=board-serial1,path=/w/observe-serial1.txt",
            "-device", "pci-serial,chardev=board-serial1"])
        self.assertEqual([port for port, _ in captures], ["com1", "com2", "serial1"])

    def test_a_device_that_names_a_chardev_is_refused(self):
        for device in ("pci-serial,chardev=mine", "pci-serial-2x,chardev2=x"):
            with self.subTest(device), self.assertRaises(qemu_run.RunError) as caught:
                qemu_run.machine_devices(self.WORK, {"legacySerial": False, "devices": [device]})
            self.assertIn("a board names no chardev", str(caught.exception))

    def test_the_board_path_devices_follow_the_qemu_table(self):
        board = scenario_blob.load_board("reference")
        saved = copy.deepcopy(board)
        try:
            board["qemu"] = {"legacySerial": False, "devices": ["pci-serial-4x"]}
            board["settings"]["SerialPciDevicePath"]["value"] = [
                {"Device": 28, "Function": 0, "PowerControlOffset": 0,
                 "Qemu": "pcie-root-port,id=rp"},
                {"Device": 0, "Function": 0, "PowerControlOffset": 0x44}]
            self.assertEqual(scenario_blob.board_machine("reference"), {
                "legacySerial": False, "devices": ["pci-serial-4x"],
                "path": [{"device": 28, "function": 0, "qemu": "pcie-root-port,id=rp"},
                         {"device": 0, "function": 0, "qemu": None}]})
        finally:
            board.clear()
            board.update(saved)

    def test_the_path_places_its_devices(self):
        # Each entry on the bus of the one before it, at its Device.Function, with chassis
        # numbers unique on the machine; the PCI UART's port captured like any board UART's.
        path = [{"device": 4, "function": 0, "qemu": "pcie-root-port"},
                {"device": 0, "function": 0, "qemu": "pcie-pci-bridge"},
                {"device": 2, "function": 0, "qemu": "pci-bridge"},
                {"device": 3, "function": 1, "qemu": "pci-serial"}]
        arguments, captures = qemu_run.machine_devices(
            self.WORK, {"legacySerial": True, "devices": [], "path": path})
        self.assertEqual(option_values(arguments, "-device"), [
            "pcie-root-port,id=path1,bus=pcie.0,addr=4.0,chassis=1,port=1",
            "pcie-pci-bridge,id=path2,bus=path1,addr=0.0",
            "pci-bridge,id=path3,bus=path2,addr=2.0,chassis_nr=2",
            "pci-serial,id=path4,bus=path3,addr=3.1,chardev=board-serial1"])
        self.assertEqual([port for port, _ in captures], ["com1", "com2", "serial1"])
        # A board path of real boards: the pci-bridge's own chassis number is kept.
        own = [{"device": 4, "function": 0, "qemu": "pci-bridge,chassis_nr=7"},
               {"device": 3, "function": 0, "qemu": "pci-serial"}]
        self.assertEqual(qemu_run.path_devices(own)[0],
                         "pci-bridge,id=path1,bus=pcie.0,addr=4.0,chassis_nr=7")

    def test_a_path_the_runner_cannot_place_is_refused(self):
        serial = {"device": 3, "function": 0, "qemu": "pci-serial"}
        cases = [
            ("sets its own bus", [{"device": 4, "function": 0, "qemu": "pci-bridge,bus=pcie.0"},
                                  serial], "sets bus"),
            ("sets its own addr", [{"device": 4, "function": 0, "qemu": "pci-bridge,addr=4"},
                                   serial], "sets addr"),
            ("sets its own id", [{"device": 4, "function": 0, "qemu": "pci-bridge,id=b"},
                                 serial], "sets id"),
            ("a UART before the end", [{"device": 4, "function": 0, "qemu": "pci-serial"},
                                       serial], "is a bridge"),
            ("a bridge at the end", [{"device": 4, "function": 0, "qemu": "pci-bridge"}],
             "is the UART"),
            ("not device 0 behind a root port",
             [{"device": 4, "function": 0, "qemu": "pcie-root-port"}, serial],
             "device 0 only"),
            ("a device behind an empty place",
             [{"device": 4, "function": 0, "qemu": None}, serial], "nothing is on bus"),
        ]
        for what, path, words in cases:
            with self.subTest(what), self.assertRaises(qemu_run.RunError) as caught:
                qemu_run.path_devices(path)
            self.assertIn(words, str(caught.exception))

    def test_every_pci_board_gives_a_machine_qemu_takes(self):
        # Each bridge of the boards' paths on the bus of the one before it, the UART last.
        for name in ("pci-one-bridge", "pci-two-bridges", "pci-three-bridges", "pci-bus0"):
            with self.subTest(name):
                devices = qemu_run.path_devices(scenario_blob.board_machine(name)["path"])
                buses = [dict(p.split("=") for p in d.split(",")[1:])["bus"] for d in devices]
                self.assertEqual(buses, ["pcie.0"] + [f"path{n}" for n in
                                                      range(1, len(devices))])
                self.assertTrue(devices[-1].startswith("pci-serial,"))


MARK = b"\r\n@@QUORVEL-HARNESS %s@@\r\n"


class SerialJudging(unittest.TestCase):
    """On a board without COM1 and COM2, the harness's markers reach only a board UART that
    decodes at 0x3F8 or 0x2F8: that capture is judged, one without markers only kept."""

    def judge(self, captures, machine):
        with tempfile.TemporaryDirectory() as folder:
            work = Path(folder)
            for name, data in captures.items():
                (work / name).write_bytes(data)
            parsed = {"setup": [], "harness": "PASS", "order": ["s"],
                      "scenarios": {"s": {"checks": [], "info": {}, "verdict": "PASS"}}}
            problems, com = qemu_run.judge(work, ["s"], {"s": "fail\r\n"}, qemu_run.EXIT_PASS,
                                           parsed, machine)
            return problems, com

    def test_cases(self):
        pci = {"legacySerial": False, "devices": ["pci-serial", "pci-serial"]}
        marked = MARK % b"s" + b"fw fail\r\n" + MARK % b"end"
        CASES = [
            # (what, captures, machine, a word of each problem expected)
            ("COM1 and COM2 with the text", {"com1.txt": marked,
                                             "com2.txt": MARK % b"s" + b"fail\r\n" + MARK % b"end"},
             None, []),
            ("COM2 with more than the text", {"com1.txt": marked, "com2.txt": marked}, None,
             ["COM2 holds"]),
            ("COM2 never written", {"com1.txt": marked}, None, ["com2: harness markers []"]),
            ("board UARTs, neither at the legacy bases", {"serial1.txt": b"OVMF console",
                                                          "serial2.txt": b""}, pci, []),
            ("a board UART at 0x3F8 with the text", {"serial1.txt": b"", "serial2.txt": marked},
             pci, []),
            ("a board UART at 0x3F8 without it",
             {"serial2.txt": MARK % b"s" + b"other\r\n" + MARK % b"end"}, pci,
             ["SERIAL2 holds"]),
            ("a board UART whose markers stop", {"serial1.txt": MARK % b"s"}, pci,
             ["serial1: harness markers ['s']", "SERIAL1 holds b''"]),
        ]
        for what, captures, machine, words in CASES:
            with self.subTest(what):
                problems, _ = self.judge(captures, machine)
                self.assertEqual(len(problems), len(words), problems)
                for problem, word in zip(problems, words):
                    self.assertIn(word, problem)


class PlatformImageKey(unittest.TestCase):
    """The cached platform image is found by a hash of its inputs: a scenario on another board
    gets another image even where the FFS bytes agree, and changed bytes make another one."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="board-key-"))
        self.saved = platform_run.make_ffs, getattr(platform_run.stock_digest, "value", None)
        self.bytes = {}

        def fake_make_ffs(cache, build_dir, name, depex, board="reference"):
            path = self.tmp / f"{name}-{board}.ffs"
            path.write_bytes(self.bytes.get((name, board), b"same"))
            return path

        platform_run.make_ffs = fake_make_ffs
        platform_run.stock_digest.value = b"stock"

    def tearDown(self):
        platform_run.make_ffs, value = self.saved
        if value is None:
            del platform_run.stock_digest.value
        else:
            platform_run.stock_digest.value = value
        for path in self.tmp.iterdir():
            path.unlink()
        self.tmp.rmdir()

    def key(self, board):
        scenario = {"name": "s", "board": board, "dxe": [{"module": "Quorvel"}]}
        return platform_run.image_variant(self.tmp, self.tmp, scenario, "tool")[0]

    def test_the_board_and_the_bytes_make_the_key(self):
        first = self.key("reference")
        self.assertEqual(self.key("reference"), first)
        self.assertNotEqual(self.key("flow-control"), first)
        self.bytes["Quorvel", "reference"] = b"changed"
        self.assertNotEqual(self.key("reference"), first)


class PlatformDriverFile(unittest.TestCase):
    def test_the_boards_own_ffs_file_or_the_command_that_makes_it(self):
        with tempfile.TemporaryDirectory() as folder:
            build = Path(folder)
            platform_run.MADE_FFS.clear()
            with self.assertRaises(platform_run.SetupError) as caught:
                platform_run.make_ffs(build / "cache", build, "Quorvel", None, "no-fifo")
            self.assertIn(f"{build}/boards/no-fifo/Quorvel.ffs is missing", str(caught.exception))
            self.assertIn(f"platform-image ffs --module Product/Driver/Quorvel/Quorvel.module "
                          f"--pe {build}/boards/no-fifo/Quorvel.efi -o ", str(caught.exception))
            made = build / "boards" / "no-fifo" / "Quorvel.ffs"
            made.parent.mkdir(parents=True)
            made.write_bytes(b"ffs")
            self.assertEqual(platform_run.make_ffs(build / "cache", build, "Quorvel", None,
                                                   "no-fifo"), made)
            platform_run.MADE_FFS.clear()


class Comparison(unittest.TestCase):
    def test_quorvel_sim_runs_the_scenarios_board(self):
        with tempfile.TemporaryDirectory() as folder:
            stub = Path(folder) / "quorvel-sim"
            # Stands in for quorvel-sim: its report is the command line it was given.
            stub.write_text(f"#!{sys.executable}\nimport json, sys\n"
                            "print(json.dumps(sys.argv[1:]))\n")
            stub.chmod(0o755)
            for board, want in ((None, ["s.json", "--json"]),
                                ("reference", ["s.json", "--json"]),
                                ("flow-control", ["s.json", "--json", "--board", "flow-control"])):
                with self.subTest(board):
                    self.assertEqual(differential.run_simulation(stub, "s.json", board), want)

    def test_a_board_without_com_ports_skips_what_they_would_show(self):
        description = {"board": "pci", "known_limits": {"ipmi.requests": ("firmware", "kcs")}}
        legacy = qemu_run.comparison_limits(description, {"legacySerial": True, "devices": []})
        self.assertEqual(legacy, {"ipmi.requests": ("firmware", "kcs")})
        limits = qemu_run.comparison_limits(description, {"legacySerial": False, "devices": []})
        self.assertEqual(sorted(limits), ["com1.bytes", "com1.registers", "com2.bytes",
                                          "com2.registers", "ipmi.requests"])
        self.assertIn("board pci's QEMU machine has no ISA COM1/COM2", limits["com1.bytes"][1])


class Naming(unittest.TestCase):
    ENTRY = {"checks": [], "verdict": "PASS", "info": {"ipmi.calls": ["1"]}}
    COM = {"com1": {}, "com2": {}}

    def test_the_verdict_line_names_a_board_other_than_the_reference(self):
        line = qemu_run.verdict_line("s", True, self.ENTRY, self.COM, None, "no-fifo")
        self.assertTrue(line.startswith("PASS s (board no-fifo): 1 IPMI request"), line)
        line = qemu_run.verdict_line("s", True, self.ENTRY, self.COM, None, "reference")
        self.assertTrue(line.startswith("PASS s: 1 IPMI request"), line)
        verdict = platform_run.Verdict("p", "flow-control")
        verdict.check("dispatched", False)
        self.assertEqual(platform_run.verdict_line(verdict), "FAIL p (board flow-control): "
                         "dispatched")


if __name__ == "__main__":
    os.environ.pop("CI", None)
    unittest.main()
