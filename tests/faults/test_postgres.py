#!/usr/bin/python3
"""The lost link to a real PostgreSQL server through psqlODBC, made for real in
the ways that only a server shows: a backend terminated while a cursor hands
the rows over, and the whole server stopped for a few cycles. The road test and
the cut between cycles are test_backends', for every database."""

import signal
import time
import unittest

import faultlib
from faultlib import FaultTestCase, Trigger, collapse, events
from backends import PgServer, unique
from plant import wait_until
import plant
import texts

END = texts.MSG_END_STOP


class PostgresLostLinkTest(FaultTestCase):
    """pg_terminate_backend on the gateway's own session of the shared server
    while a cursor hands the rows over (a cut between cycles is test_backends')."""

    def setUp(self):
        super().setUp()
        self.pg = PgServer.shared()
        self.app = unique("lost")
        self.table = unique("beat")
        self.pg.psql("CREATE TABLE %s(n serial, cycle int, v text)" % self.table)

    def test_terminated_while_rows_are_read(self):
        # Rows come 100 at a time; the session is cut once the first row has reached
        # the TM server. The statement runs again from its first row: the rows read
        # before the loss reach the TM server twice, the whole result once complete.
        w = self.world
        rows = 20000
        self.pg.add_dsn(w, "QFPG", self.app, UseDeclareFetch=1, Fetch=100)
        tm = w.start_tmserver()
        w.write_template("SELECT '#TT', 1, 2, 3, g FROM generate_series(1, %d) g ORDER BY g;\n"
                         "INSERT INTO %s(cycle, v) VALUES (1, 'after')" % (rows, self.table))
        cut = Trigger(lambda: any(l.startswith("ANALOG") for l in tm.log_lines()),
                      lambda: self.pg.terminate(self.app))
        cut.start()
        run = w.run_quillon(["PIPE", "-p0", "-dDSN=QFPG"], timeout=120)
        cut.check()
        self.assertExitOk(run)
        words = collapse(events(run.stderr))
        self.assertRegex(" ".join(words), r"^START X:SELECT OK\*\d+ ERR CLOSE REOPEN X:SELECT OK\*%d X:INSERT$"
                         % rows, run.stderr[-3000:])
        first = int(words[2].split("*")[1])
        self.assertLess(first, rows)
        values = [int(l.split()[4]) for l in tm.writes()]
        self.assertEqual(values, list(range(1, first + 1)) + list(range(1, rows + 1)))
        self.assertEqual(self.pg.psql("SELECT v FROM %s" % self.table), [("after",)])


class PostgresServerDownTest(FaultTestCase):
    """The whole server stopped for a few cycles and started again (a server of
    this class's own, since the others' sessions would die with it)."""

    @classmethod
    def setUpClass(cls):
        cls.pg = PgServer.private("down", 0)

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def test_server_stopped_for_cycles_then_back(self):
        w = self.world
        app = unique("down")
        self.pg.psql("CREATE TABLE beat(n serial, at int DEFAULT extract(epoch FROM now())::int, v text)")
        self.pg.add_dsn(w, "QFPG", app)
        tm = w.start_tmserver({"T.P1": "5"})
        w.write_template("INSERT INTO beat(v) VALUES (%T.P1%);\nSELECT '#TT', 1, 2, 3, count(*) FROM beat")
        p = w.start_quillon(["PIPE", "-p1", "-dDSN=QFPG"])
        p.wait_for(lambda q: q.stderr.count(" OK\n") == 2, 30, "two cycles")
        plant.start_at_mid_second()
        self.pg.stop()
        stopped = time.time()
        p.wait_for(lambda q: q.stderr.count(texts.REOPEN_ERROR) >= 3, 30, "three cycles without the server")
        resuming = time.time()
        self.pg.resume()
        p.wait_for(lambda q: q.stderr.count(" OK\n") == 4, 30, "two cycles after the server is back")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(60), 0)

        # The first statement after the stop meets the cut session, is reported, and
        # the reopening fails: the rest of that batch is dropped. Later cycles try the
        # open again with their first statement, until the server is back.
        self.assertRegex(" ".join(events(p.stderr)),
                         r"^START (X:INSERT X:SELECT OK ){2}"
                         r"X:INSERT ERR CLOSE REOPEN X:INSERT REOPENERR (X:INSERT REOPENERR ){2,}"
                         r"(X:INSERT X:SELECT OK ){2}END$", p.stderr)
        self.assertIn(texts.MSG_CLOSING + texts.MSG_REOPENING + texts.EXECUTING, p.stderr)
        # Each cycle with the server up has its row, once; none while it was down.
        # (The first open after the start may last into the next second, so two
        # rows may share their second.)
        stamps = [int(r[0]) for r in self.pg.psql("SELECT at FROM beat ORDER BY n")]
        self.assertEqual(len(stamps), 4, stamps)
        self.assertTrue(all(s < stopped or s >= int(resuming) for s in stamps), (stamps, stopped, resuming))
        self.assertEqual([l.split()[4] for l in tm.writes()], ["1", "2", "3", "4"])
        self.assertEqual(self.pg.sessions(app), [])


if __name__ == "__main__":
    unittest.main()
