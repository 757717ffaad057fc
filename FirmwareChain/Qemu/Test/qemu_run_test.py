#!/usr/bin/env python3
"""The QEMU runner's own behaviour: the verdict line and the folded report, ipmitool's
read-back judged against what the scenarios left in ipmi_sim, the ipmi_sim version check, and
what an interruption leaves behind (stand-ins for QEMU, ipmi_sim and our BMC simulator that
only wait)."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import qemu_run  # noqa: E402


class VerdictLine(unittest.TestCase):
    CASES = [
        # (what, passed, info, com1, com2, state, expected line)
        ("a quiet typical boot", True,
         {"ipmi.calls": "1", "variable.before": "16 bytes", "variable.after": "absent",
          "mask": "0x80000000", "breakpoints": "0", "start.status": "0x0"}, b"", b"", None,
         "PASS s: 1 IPMI request, MfgSystemUuid deleted, 0 driver bytes on COM1/COM2"),
        ("the failure line on both UARTs, variable kept", True,
         {"ipmi.calls": "1", "variable.before": "17 bytes", "variable.after": "17 bytes"},
         b"x" * 64, b"x" * 64, None,
         "PASS s: 1 IPMI request, MfgSystemUuid kept (17 bytes), 64 driver bytes on COM1/COM2"),
        ("an assertion without a request, and a failed check", False,
         {"ipmi.calls": "0", "variable.before": "16 bytes", "variable.after": "absent",
          "breakpoints": "1 last-at=image+0x10", "start.status": "0x8000000000000002"},
         b"ab", b"a", None,
         "FAIL s: 0 IPMI requests, MfgSystemUuid deleted, driver bytes: 2 on COM1, 1 on COM2, "
         "1 breakpoint, StartImage EFI_INVALID_PARAMETER"),
        ("a deferred delete names the moment", True,
         {"ipmi.calls": "1", "variable.before": "16 bytes", "variable.after-start": "16 bytes",
          "variable.after-first-install": "absent", "variable.after-second-install": "absent"},
         b"", b"", None,
         "PASS s: 1 IPMI request, MfgSystemUuid deleted (after-first-install), "
         "0 driver bytes on COM1/COM2"),
        ("through KCS with no answer, and nothing at the BMC", True,
         {"kcs.driver-request": "responded=0 cc=0xFF status=0x8000000000000012",
          "variable.before": "16 bytes", "variable.after": "absent"},
         b"", b"", {"exchanges": []},
         "PASS s: 1 IPMI request through KCS (no answer; 0 reached the BMC), "
         "MfgSystemUuid deleted, 0 driver bytes on COM1/COM2"),
    ]

    def test_cases(self):
        for what, passed, info, com1, com2, state, want in self.CASES:
            with self.subTest(what):
                fixture = {"checks": [], "verdict": "PASS",
                           "info": {key: [value] for key, value in info.items()}}
                com = {"com1": {"s": com1}, "com2": {"s": com2}}
                self.assertEqual(qemu_run.verdict_line("s", passed, fixture, com, state), want)


class WhyNothing(unittest.TestCase):
    def test_the_reason_follows_the_mask(self):
        for mask, words in (("0x7FFFFFFF", "excludes DEBUG_ERROR"),
                            ("0x80000000", "no step failed"),
                            (None, "mask protocol was not found")):
            with self.subTest(mask):
                info = {"mask": [mask]} if mask else {}
                self.assertIn(words, qemu_run.why_nothing(info))


class FoldRepeats(unittest.TestCase):
    FIRST = textwrap.dedent("""\
        PASS a: one
          Scenario            first
          StartImage          EFI_SUCCESS (0x0)
          Driver's request    NetFn 0x30
                              2.0 ms spent waiting
          Checks              5 passed, 0 failed""")
    SECOND = textwrap.dedent("""\
        PASS b: two
          Scenario            second
          StartImage          EFI_SUCCESS (0x0)
          Driver's request    NetFn 0x30
                              9.0 ms spent waiting
          Checks              5 passed, 0 failed""")

    def test_an_identical_block_is_folded_and_a_changed_continuation_is_not(self):
        seen = {}
        self.assertEqual(qemu_run.fold_repeats(self.FIRST, "a", seen), self.FIRST)
        folded = qemu_run.fold_repeats(self.SECOND, "b", seen).split("\n")
        self.assertEqual(folded[:2], ["PASS b: two", "  Scenario            second"])
        self.assertNotIn("  StartImage          EFI_SUCCESS (0x0)", folded)
        self.assertIn("                      9.0 ms spent waiting", folded)
        # The counts of checks stay in every report, even when equal.
        self.assertIn("  Checks              5 passed, 0 failed", folded)
        self.assertEqual(folded[-1], "  as in a:            StartImage")


class ReadBack(unittest.TestCase):
    """After the boot ipmitool reads what ipmi_sim held when each scenario ended: the HOB's
    GUID where the driver's request stored it, what the harness gave it before where the
    request was refused."""
    HOB = "78 56 34 12 bc 9a f0 de 88 99 aa bb cc dd ee ff"
    BEFORE = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"
    BY_NAME = {
        "stored": {"bmc": {"answered": True, "completion_code": 0}},
        "refused": {"bmc": {"answered": True, "completion_code": 0xC1}},
        "no-bmc-part": {},
    }
    CASES = [
        # (what, read back per scenario, the problems expected (a word of each))
        ("each as it should be", {"stored": {"bytes": HOB}, "refused": {"bytes": BEFORE}}, []),
        ("the refused one changed the GUID after all",
         {"stored": {"bytes": HOB}, "refused": {"bytes": HOB}}, ["refused: ipmitool read"]),
        ("the stored one holds the old bytes",
         {"stored": {"bytes": BEFORE}, "refused": {"bytes": BEFORE}}, ["expected [78 56"]),
        ("one byte off", {"stored": {"bytes": HOB[:-2] + "fe"}, "refused": {"bytes": BEFORE}},
         ["stored: ipmitool read"]),
        ("ipmitool failed for one",
         {"stored": {"error": "Unable to establish IPMI v2 / RMCP+ session"},
          "refused": {"bytes": BEFORE}}, ["stored: ipmitool could not read"]),
        ("ipmitool never ran", {}, ["not run", "not run"]),
    ]

    def test_cases(self):
        names = ["stored", "refused", "no-bmc-part"]
        self.assertEqual(qemu_run.read_back_labels(names, self.BY_NAME), ["stored", "refused"])
        for what, reads, wanted in self.CASES:
            with self.subTest(what):
                parsed = {"scenarios": {
                    name: {"info": {"hob.uuid": [self.HOB], "bmc.guid-before": [self.BEFORE]}}
                    for name in names}}
                state = {"bmc": qemu_run.IPMI_SIM_BMC, "exchanges": [], "read_back": reads}
                problems = qemu_run.judge_read_back(names, self.BY_NAME, parsed, state)
                self.assertEqual(len(problems), len(wanted), problems)
                for problem, word in zip(problems, wanted):
                    self.assertIn(word, problem)


class IpmiSimVersion(unittest.TestCase):
    """Our module was checked against one OpenIPMI: another ipmi_sim is named and refused."""

    def test_another_version_is_refused_with_both_versions_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            for shown, refused in (("IPMI Simulator version 1.0.13", False),
                                   ("IPMI Simulator version 1.0.14", True),
                                   ("no version at all", True)):
                with self.subTest(shown):
                    program = Path(tmp) / "ipmi_sim"
                    program.write_text(f"#!/bin/sh\necho '{shown}'\n")
                    program.chmod(0o755)
                    problem = qemu_run.ipmi_sim_version_problem(str(program))
                    if not refused:
                        self.assertIsNone(problem)
                    else:
                        self.assertIn(qemu_run.OPENIPMI_VERSION, problem)
                        self.assertIn(qemu_run.IPMI_SIM_VERSION, problem)


# Stands in for ipmi_sim: gives its version for -v; otherwise notes its pid and listens on the
# VM port of its configuration, as the runner waits for before it starts QEMU.
FAKE_IPMI_SIM = """#!/bin/sh
[ "$1" = -v ] && {{ echo 'IPMI Simulator version 1.0.13'; exit 0; }}
echo $$ >> "{pids}"
port=$(awk '$1 == "serial" {{print $4}}' "$2")
exec {python} -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(60)' "$port"
"""

FAKE = """#!/bin/sh
# Stands in for {what}: notes its pid, {extra} and waits.
echo $$ >> "{pids}"
{body}
exec sleep 60
"""


@unittest.skipUnless(qemu_run.OVMF_CODE.exists() and qemu_run.OVMF_VARS.exists(),
                     "OVMF is not installed")
class Interruption(unittest.TestCase):
    """SIGINT to the runner alone, or SIGTERM, while QEMU and its BMC run (ipmi_sim, or our
    simulator): both end at once, the socket goes, one line "interrupted", exit 130."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="qemu-run-test-"))
        self.pids = self.tmp / "pids"
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        # The fake QEMU creates the socket file where -chardev says, as QEMU does.
        qemu = bin_dir / qemu_run.QEMU
        qemu.write_text(FAKE.format(
            what="QEMU", extra="creates its socket", pids=self.pids,
            body='for a in "$@"; do case "$a" in socket,*) p=${a#*path=}; : > "${p%%,*}";; esac; done'))
        simulator = self.tmp / "bmc-simulator"
        simulator.write_text(FAKE.format(what="the BMC simulator", extra="", pids=self.pids,
                                         body=""))
        # The fake ipmi_sim gives its version, then listens on the VM port of its configuration
        # (the runner starts QEMU only once it does); ipmitool is only looked for.
        ipmi_sim = bin_dir / "ipmi_sim"
        ipmi_sim.write_text(FAKE_IPMI_SIM.format(pids=self.pids, python=sys.executable))
        ipmitool = bin_dir / "ipmitool"
        ipmitool.write_text("#!/bin/sh\nexit 1\n")
        module = self.tmp / "quorvel-ipmi-sim.so"
        module.write_bytes(b"")
        self.module = module
        for script in (qemu, simulator, ipmi_sim, ipmitool):
            script.chmod(0o755)
        self.build = self.tmp / "build"
        self.build.mkdir()
        for image in ("BootHarness.efi", "KcsTransport.efi", "boards/reference/Quorvel.efi"):
            (self.build / image).parent.mkdir(parents=True, exist_ok=True)
            (self.build / image).write_bytes(b"MZ")
        self.simulator = simulator
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")

    def tearDown(self):
        for pid in self.children():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["rm", "-rf", str(self.tmp)], check=False)

    def children(self):
        if not self.pids.exists():
            return []
        return [int(line) for line in self.pids.read_text().split()]

    def alive(self, pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        # A zombie is gone for our purpose: it no longer runs.
        stat = Path(f"/proc/{pid}/stat")
        return stat.exists() and stat.read_text().split(") ")[-1][0] != "Z"

    def test_a_signal_ends_qemu_and_the_bmc(self):
        # kcs-guid-to-bmc boots with ipmi_sim, kcs-bmc-busy with our simulator; both together
        # are two boots at once: two QEMUs and both BMCs.
        both = ["kcs-guid-to-bmc", "kcs-bmc-busy"]
        for signum, scenarios, boots in (
                (signal.SIGINT, both[:1], ["ipmi-sim"]),
                (signal.SIGTERM, both[:1], ["ipmi-sim"]),
                (signal.SIGINT, both[1:], ["bmc"]),
                (signal.SIGTERM, both[1:], ["bmc"]),
                (signal.SIGINT, both, ["ipmi-sim", "bmc"])):
            with self.subTest(f"{signal.Signals(signum).name} {' '.join(boots)}"):
                self.pids.unlink(missing_ok=True)
                work = self.tmp / f"work-{signum}-{'-'.join(boots)}"
                runner = subprocess.Popen(
                    [sys.executable, str(HERE.parent / "qemu_run.py"), "--build-dir",
                     str(self.build), "--work-dir", str(work),
                     *[arg for name in scenarios for arg in ("--scenario", name)],
                     "--bmc-simulator", str(self.simulator), "--ipmi-sim-module",
                     str(self.module)],
                    env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    # Its own session, as from a terminal: the signal goes to it alone.
                    start_new_session=True, preexec_fn=lambda: signal.signal(
                        signal.SIGINT, signal.SIG_DFL))
                deadline = time.monotonic() + 10
                # A QEMU and a BMC for each boot.
                want = 2 * len(boots)
                while len(self.children()) < want and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(self.children()), want, "the fakes did not start")
                sent = time.monotonic()
                runner.send_signal(signum)
                out, err = runner.communicate(timeout=10)
                self.assertLess(time.monotonic() - sent, 3.0)
                self.assertEqual(runner.returncode, 130)
                self.assertEqual(err.decode(), "interrupted\n")
                time.sleep(0.2)
                self.assertEqual([pid for pid in self.children() if self.alive(pid)], [])
                for boot in boots:
                    self.assertFalse((work / boot / "bmc.sock").exists())


if __name__ == "__main__":
    unittest.main()
