#!/usr/bin/python3
"""The soak of soak.py, at its default length: 60 cycles at one second, with a
SELECT of 2000 rows each (500 under the sanitizers). A longer one (or one under valgrind) is run by hand:
tests/faults/soak.py --cycles 1000 [--valgrind]."""

import os
import unittest

import faultlib
import plant
import soak


class SoakTest(unittest.TestCase):

    def test_sixty_cycles_without_a_miss_or_growth(self):
        for path in (plant.QUILLON_BIN, plant.TMSERVER_BIN):
            self.assertTrue(os.access(path, os.X_OK), path)
        # A sanitized gateway is several times slower: with 2000 rows a cycle may
        # outlast its second under a parallel test run, and a slot is then rightly
        # skipped. Fewer rows keep the check of every slot meaningful there.
        rows = 500 if faultlib.sanitized(plant.QUILLON_BIN) else 2000
        ok, report = soak.soak(cycles=int(os.environ.get("FAULTS_SOAK_CYCLES", "60")), rows=rows,
                               log=lambda _: None)
        print("soak:", {k: v for k, v in report.items() if k != "stderr_tail"})
        self.assertTrue(ok, report)
        self.assertEqual(report["heartbeats"], report["cycles"])
        # 1999 rows of which all are written, the last one refused by its kind tag.
        self.assertEqual(report["writes"], report["cycles"] * (report["rows"] - 1))


class SlotRuleTest(unittest.TestCase):
    """How the soak tells a slot that the gateway missed from one that a long
    cycle, or a slow machine, let pass."""

    def test_slots_are_judged_against_the_end_of_the_cycle_before(self):
        # beats (slot, end of that cycle) -> missed, doubled, late, overlapped
        cases = [
            ("every slot", [(10, 10.3), (11, 11.3), (12, 12.4)], [], [], [], []),
            ("a slot left out after a cycle in time", [(10, 10.3), (12, 12.3)], [11], [], [], []),
            ("a cycle that outlasts the next slot", [(10, 12.2), (12, 12.6)], [], [], [], [11]),
            ("too little of the slot left to see it", [(10, 11.6), (12, 12.3)], [], [], [], [11]),
            ("half of the slot left to see it", [(10, 11.4), (12, 12.3)], [11], [], [], []),
            ("a long run of slots left out", [(10, 10.2), (14, 14.2)], [11, 12, 13], [], [], []),
            ("two cycles in one slot", [(10, 10.2), (10, 10.4)], [], [10], [], []),
            ("a first statement after its slot", [(10, 10.2), (12, 12.1), (12, 12.5)], [], [], [11], []),
            ("an unfinished cycle lets nothing count", [(10, None), (12, 12.3)], [], [], [], [11]),
        ]
        for name, beats, missed, doubled, late, overlapped in cases:
            with self.subTest(name):
                self.assertEqual(soak.judge_slots(beats), (missed, doubled, late, overlapped))


if __name__ == "__main__":
    unittest.main()
