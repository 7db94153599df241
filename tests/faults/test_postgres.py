#!/usr/bin/python3
"""The real gateway against a real PostgreSQL server through psqlODBC: TM values
into the database and rows back into the TM server, in code page 1251, and the
lost link made for real: a backend terminated before a statement or while rows
are read, and the whole server stopped for a few cycles."""

import signal
import time
import unittest

import faultlib
from faultlib import FaultTestCase, PgServer, Trigger, collapse, events, unique, wait_until
import harness

END = harness.MSG_END_STOP


class PostgresRoadTest(FaultTestCase):

    def setUp(self):
        super().setUp()
        self.pg = PgServer.shared()
        self.app = unique("road")
        self.world.add_pg_dsn("QFPG", self.pg, self.app)

    def test_values_in_and_rows_out_in_code_page_1251(self):
        hist, cmd = unique("hist"), unique("cmd")
        self.pg.psql("CREATE TABLE %s(n serial, name text, v text);"
                     "CREATE TABLE %s(n int, kind text, a1 text, a2 int, a3 int, v text);"
                     "INSERT INTO %s VALUES (1, '#TT', '1', 2, 3, '2.5'), (2, '#TC', '4', 5, 6, '2.7'),"
                     " (3, '#TT', '65537', 2, 3, '1.1'), (4, 'Насос', '1', 2, 3, '3,5'),"
                     " (5, '#TT', '08', 2, 3, '9')" % (hist, cmd, cmd))
        tm = self.world.start_tmserver({"T.P1": "42.5", "T.P2": "-7"})
        self.world.write_template(
            "INSERT INTO %s(name, v) VALUES ('Задвижка', %%T.P1%%);\n"
            "INSERT INTO %s(name, v) VALUES ('нет', '%%T.NOPE%%');\n"
            "INSERT INTO %s(name, v) VALUES ('P2', %%T.P2%% * 2);\n"
            "SELECT kind, a1, a2, a3, v FROM %s ORDER BY n;\n" % (hist, hist, hist, cmd))
        run = self.world.run_quillon(["PIPE", "-p0", "-dDSN=QFPG"])
        self.assertExitOk(run)
        self.assertAllLinesTagged(run.stderr)
        self.assertNotIn("<3>", run.stderr)

        self.assertEqual(self.pg.psql("SELECT name, v FROM %s ORDER BY n" % hist),
                         [("Задвижка", "42.5"), ("нет", "ERR"), ("P2", "-14")])
        self.assertEqual(tm.writes(), ["ANALOG 1 2 3 2.5 N/A -> 1", "STATUS 4 5 6 2 0 N/A -> 1",
                                       "ANALOG 1 2 3 1.10000002 N/A -> 1", "ANALOG 0 2 3 9 N/A -> 1"])
        self.assertChannelsInOrder(run.stderr, [
            "<7>INSERT INTO %s(name, v) VALUES ('Задвижка', 42.5)\n" % hist,
            "<7>#TT\t1\t2\t3\t2.5 OK\n", "<7>#TC\t4\t5\t6\t2.7 OK\n", "<7>#TT\t65537\t2\t3\t1.1 OK\n",
            "<7>Насос\t1\t2\t3\t3 !!Ошибка!!\n", harness.MSG_END_ONCE])
        self.assertIn("\nНасос 1 2 3 3,5 \n", run.stdout)
        self.assertEqual(self.pg.sessions(self.app), [])


class PostgresLostLinkTest(FaultTestCase):
    """pg_terminate_backend on the gateway's own session of the shared server."""

    def setUp(self):
        super().setUp()
        self.pg = PgServer.shared()
        self.app = unique("lost")
        self.table = unique("beat")
        self.pg.psql("CREATE TABLE %s(n serial, cycle int, v text)" % self.table)

    def test_terminated_between_cycles_before_the_statement(self):
        # The first statement of the second cycle meets the dead session: it is
        # reported, the database closed and reopened, and the statement runs once more.
        t = self.table
        insert = "INSERT INTO %s(cycle, v) VALUES (%%T.CYCLE%%, 'x')" % t
        select = "SELECT '#TT', 1, 2, 3, count(*) FROM %s" % t
        cases = [
            ("before INSERT", insert + ";\n" + select,
             r"X:INSERT ERR CLOSE REOPEN X:INSERT X:SELECT OK", 2, ["1", "2"]),
            ("before SELECT", select + ";\n" + insert,
             r"X:SELECT ERR CLOSE REOPEN X:SELECT OK X:INSERT", 2, ["1", "2"]),
        ]
        for name, template, second_cycle, analogs, cycles in cases:
            with self.subTest(name):
                self.pg.psql("TRUNCATE %s" % t)
                w = self.world
                app = unique("lost")
                w.add_pg_dsn("QFPG", self.pg, app)
                tm = w.start_tmserver({"T.CYCLE": "1"}, pipe=name.replace(" ", "_"))
                w.write_template(template, pipe=tm.pipe)
                p = w.start_quillon([tm.pipe, "-p1", "-dDSN=QFPG"])
                p.wait_for(lambda q: q.stderr.count(" OK\n") == 1, 30, "the first cycle")
                wait_until(lambda: self.pg.psql("SELECT count(*) FROM %s" % t) == [("1",)], 5, "cycle 1's row")
                tm.write_points({"T.CYCLE": "2"})
                tm.proc.send_signal(signal.SIGHUP)
                tm.wait_for_log("RELOAD 1 points")
                self.pg.terminate(app)
                p.wait_for(lambda q: q.stderr.count(" OK\n") == 2, 30, "the second cycle")
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(60), 0)
                words = " ".join(events(p.stderr))
                first_cycle = second_cycle.replace("ERR CLOSE REOPEN ", "").split(" ", 1)[1]
                self.assertRegex(words, r"^START %s %s END$" % (first_cycle, second_cycle), p.stderr)
                # The dead session: 57P01 from the server, or 08S01 from the driver.
                self.assertRegex(p.stderr, r"<3>SQLSTATE (57P01|08S01)", p.stderr)
                self.assertEqual([r[0] for r in self.pg.psql("SELECT cycle FROM %s ORDER BY n" % t)], cycles)
                self.assertEqual(len([l for l in tm.writes() if l.startswith("ANALOG")]), analogs)
                self.assertEqual(self.pg.sessions(app), [])

    def test_terminated_while_rows_are_read(self):
        # Rows come 100 at a time; the session is cut once the first row has reached
        # the TM server. The statement runs again from its first row: the rows read
        # before the loss reach the TM server twice, the whole result once complete.
        w = self.world
        rows = 20000
        w.add_pg_dsn("QFPG", self.pg, self.app, UseDeclareFetch=1, Fetch=100)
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
        w.add_pg_dsn("QFPG", self.pg, app)
        tm = w.start_tmserver({"T.P1": "5"})
        w.write_template("INSERT INTO beat(v) VALUES (%T.P1%);\nSELECT '#TT', 1, 2, 3, count(*) FROM beat")
        p = w.start_quillon(["PIPE", "-p1", "-dDSN=QFPG"])
        p.wait_for(lambda q: q.stderr.count(" OK\n") == 2, 30, "two cycles")
        harness.start_at_mid_second()
        self.pg.stop()
        stopped = time.time()
        p.wait_for(lambda q: q.stderr.count("<3>ReopenERR: ") >= 3, 30, "three cycles without the server")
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
        self.assertIn("<6>Closing database\n<6>Re-opening database\n<7>Executing SQL: \n", p.stderr)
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
