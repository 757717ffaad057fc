#!/usr/bin/env python3
"""The scenario compiler at the edges of what the boot harness holds: the variable the harness
writes from its 64-byte pattern takes every size up to 64 and no more, and the record carries
the size as given.
  scenario_blob_limits_test.py"""

import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import scenario_blob  # noqa: E402


# The smallest firmware scenario the harness stages: no checks beyond what it must name.
def scenario(variable):
    return {
        "name": "edge", "summary": "s", "worlds": ["firmware"], "worldsReason": "r",
        "variable": variable,
        "firmware": {"com": "", "expect": {"request": True, "variableGone": True,
                                           "mask": "0x80000000", "divisor": 1, "mcr": 0,
                                           "breakpoints": 0}},
    }


# The record's variable-size byte: after the 32-byte name, five dwords, the 16-byte UUID, two
# qwords and both UARTs' settings (FirmwareChain/BootHarness/ScenarioBlob.h), at offset 97.
VARIABLE_SIZE_AT = 24 + 97


class VariableSize(unittest.TestCase):
    def test_sizes_up_to_64_bytes_reach_the_record(self):
        for size in (0, 1, 16, 17, 63, 64):
            with self.subTest(size=size):
                d = scenario_blob.harness_description(scenario({"size": size}))
                self.assertEqual(d["variable_size"], size)
                blob = scenario_blob.compile_blob([d])
                self.assertEqual(blob[VARIABLE_SIZE_AT], size)

    def test_a_size_the_pattern_cannot_fill_is_refused_by_field(self):
        for size in (65, 255, 0x10000):
            with self.subTest(size=size):
                with self.assertRaises(scenario_blob.ScenarioProblem) as caught:
                    scenario_blob.harness_description(scenario({"size": size}))
                self.assertIn("variable.size", str(caught.exception))
                self.assertIn(str(size), str(caught.exception))

    def test_the_size_may_be_written_in_hex(self):
        d = scenario_blob.harness_description(scenario({"size": "0x40"}))
        self.assertEqual(d["variable_size"], 64)
        with self.assertRaises(scenario_blob.ScenarioProblem):
            scenario_blob.harness_description(scenario({"size": "0x41"}))

    def test_no_variable_is_size_zero_in_the_record(self):
        d = scenario_blob.harness_description(scenario("absent"))
        self.assertEqual(scenario_blob.compile_blob([d])[VARIABLE_SIZE_AT], 0)


if __name__ == "__main__":
    unittest.main()
