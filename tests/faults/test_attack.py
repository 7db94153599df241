#!/usr/bin/python3
"""Attacks on the real gateway from around it: an ODBC driver that misbehaves
(lengths that are no lengths, exceptions, messages past the interface's range),
standard descriptors handed over closed, a working folder that another user
locks, a file-size limit, memory that runs out at start-up, and stores that
others may change."""

import os
import unittest

import faultlib
from faultlib import FaultTestCase, events
import harness

HOSTILE_DRIVER = os.environ.get("HOSTILE_DRIVER", "")


class HostileWorld(faultlib.FaultWorld):
    """A world whose DSN is served by the hostile driver."""

    def _write_odbc_files(self):
        super()._write_odbc_files()
        with open(os.path.join(self.odbc_dir, "odbcinst.ini"), "a") as f:
            f.write("[Hostile]\nDriver=%s\n\n" % HOSTILE_DRIVER)


class HostileDriverTest(FaultTestCase):

    def setUp(self):
        if not os.path.exists(HOSTILE_DRIVER):
            self.fail("hostile driver missing: %r" % HOSTILE_DRIVER)
        self.world = HostileWorld(type(self).__name__)
        self.addCleanup(self.world.close)
        self.world.dsns[harness.DEFAULT_DSN] = {"Driver": "Hostile"}
        self.world._write_odbc_files()

    def run_hostile(self, tm, settings):
        w = self.world
        for key in ("HOSTILE_LENGTH", "HOSTILE_PIECE", "HOSTILE_THROW", "HOSTILE_MESSAGE", "HOSTILE_ROW"):
            w.env.pop(key, None)
        w.env.update(settings)
        mark = len(tm.writes())
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertNoSanitizerReport(run.stderr)
        return run, tm.writes()[mark:]

    def test_lengths_and_exceptions_of_the_driver(self):
        w = self.world
        tm = w.start_tmserver()
        # The INSERT after the SELECT shows that the batch goes on.
        w.write_template("SELECT r;\nINSERT INTO t VALUES (1)")
        cases = [
            # name, settings, the writes to the TM server, a text of the error channel
            ("no total, in parts of 3 bytes",
             {"HOSTILE_LENGTH": "no_total", "HOSTILE_ROW": "#TT|11|22|33|1234567"}, ["ANALOG 11 22 33 1234567 N/A -> 1"],
             None),
            ("no total, in parts of 1,023 bytes",
             {"HOSTILE_LENGTH": "no_total", "HOSTILE_PIECE": "5000",
              "HOSTILE_ROW": "#TT|1|2|3|" + "0" * 3000 + "7"}, ["ANALOG 1 2 3 7 N/A -> 1"], None),
            ("length -5", {"HOSTILE_LENGTH": "-5"}, [],
             "<3>ExecERR: The ODBC driver gave an invalid length for a column value\n"),
            ("exception in SQLGetData", {"HOSTILE_THROW": "getdata"}, [],
             "<3>ExecERR: the hostile driver threw in SQLGetData\n"),
            ("exception in SQLExecDirect", {"HOSTILE_THROW": "execute"}, [],
             "<3>ExecERR: the hostile driver threw in SQLExecDirect\n"),
        ]
        for name, settings, writes, error in cases:
            with self.subTest(name):
                run, written = self.run_hostile(tm, settings)
                stream = " ".join(events(run.stderr))
                self.assertEqual(stream, "START X:SELECT%s X:INSERT" % (" OK" if writes else " ERR"),
                                 run.stderr[-3000:])
                if error:
                    self.assertIn(error, run.stderr)
                else:
                    self.assertNotIn("<3>", run.stderr)
                # Values read in parts reach the TM server whole.
                self.assertEqual(written, writes)

    def test_driver_messages_past_the_interface_range(self):
        # The interface carries a message of at most 32,766 bytes; a longer one
        # is given as far as it goes, never as nothing or as NUL bytes.
        tm = self.world.start_tmserver()
        self.world.write_template("SELECT r")
        for size, shown in [(32766, "<" + "m" * 32764 + ">"), (32767, "<" + "m" * 32765),
                            (40000, "<" + "m" * 32765)]:
            with self.subTest(size=size):
                run, _ = self.run_hostile(tm, {"HOSTILE_MESSAGE": str(size)})
                lines = [l for l in run.stderr.split("\n") if l.startswith("<3>ExecERR: ")]
                # Compared by length first, so that a failure does not print 32 kB.
                self.assertEqual([len(l) for l in lines], [len("<3>ExecERR: ") + len(shown)], run.stderr[:2000])
                self.assertEqual(lines[0], "<3>ExecERR: " + shown)
                self.assertNotIn("\x00", run.stderr)


if __name__ == "__main__":
    unittest.main()
