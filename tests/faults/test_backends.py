#!/usr/bin/python3
"""The real gateway against each real database through its real ODBC driver:
SQLite, PostgreSQL (the driver reading results whole, and through a cursor)
and MariaDB. One road test (TM values into the database and rows back into the
TM server, in code page 1251) and one lost-link test (the gateway's session cut
by the server between two cycles) are written once and run for each backend."""

import signal
import unittest

from backends import MariaBackend, PostgresBackend, SqliteBackend, StreamedPostgresBackend, unique
from faultlib import FaultTestCase, events
from plant import wait_until
import texts
from texts import row_ok, row_refused, statement_line


class BackendTestCase(FaultTestCase):
    """A test class per backend; the shared server of the suite's fixture."""

    backend = None

    @classmethod
    def setUpClass(cls):
        cls.backend.attach()

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()

    def setUp(self):
        super().setUp()
        self.db = self.backend(self.world)


class RoadBody:

    def test_values_in_and_rows_out_in_code_page_1251(self):
        db = self.db
        hist, cmd = unique("hist"), unique("cmd")
        db.execute("CREATE TABLE %s(n %s, name varchar(40), v varchar(40))" % (hist, db.key),
                   "CREATE TABLE %s(n int, kind varchar(20), a1 varchar(20), a2 varchar(20), a3 varchar(20), "
                   "v varchar(20))" % cmd,
                   "INSERT INTO %s VALUES (1, '#TT', '1', '2', '3', '2.5'), (2, '#TC', '4', '5', '6', '2.7'),"
                   " (3, '#TT', '65537', '2', '3', '1.1'), (4, %s, '1', '2', '3', '3,5'),"
                   " (5, '#TT', '08', '2', '3', '9')" % (cmd, db.text("Насос")))
        tm = self.world.start_tmserver({"T.P1": "42.5", "T.P2": "-7"})
        # A value longer than the driver's first part is read whole: 3,000
        # zeros, then the 7 that only a whole read reaches.
        long_row = "SELECT '#TT' AS kind, 7 AS a1, 8 AS a2, 9 AS a3, '%s7' AS v" % ("0" * 3000)
        self.world.write_template(
            "INSERT INTO %s(name, v) VALUES ('Задвижка', %%T.P1%%);\n"
            "INSERT INTO %s(name, v) VALUES ('нет', '%%T.NOPE%%');\n"
            "INSERT INTO %s(name, v) VALUES ('P2', %%T.P2%% * 2);\n"
            "INSERT INTO %s(name, v) VALUES ('NOPE', %%T.NOPE%%);\n"
            "SELECT kind, a1, a2, a3, v FROM %s ORDER BY n;\n%s;\n" % (hist, hist, hist, hist, cmd, long_row))
        run = self.world.run_quillon(["PIPE", "-p0", db.dsn])
        self.assertExitOk(run)
        self.assertAllLinesTagged(run.stderr)

        # The texts reach the database in code page 1251; a value the TM server
        # does not know is ERR, which the database refuses where it stands bare.
        self.assertEqual(db.rows("SELECT name, v FROM %s ORDER BY n" % hist),
                         [("Задвижка", "42.5"), ("нет", "ERR"), ("P2", "-14")])
        self.assertEqual(tm.evaluations(), ["T.P1", "T.NOPE", "T.P2", "T.NOPE"])
        self.assertChannelsInOrder(run.stderr, [
            statement_line("INSERT INTO %s(name, v) VALUES ('Задвижка', 42.5)" % hist),
            statement_line("INSERT INTO %s(name, v) VALUES ('NOPE', ERR)" % hist),
            texts.EXEC_ERROR,
            statement_line("SELECT kind, a1, a2, a3, v FROM %s ORDER BY n" % cmd),
            row_ok("#TT", 1, 2, 3, 2.5), row_ok("#TC", 4, 5, 6, 2.7), row_ok("#TT", 65537, 2, 3, 1.1),
            row_refused("Насос", 1, 2, 3, 3), statement_line(long_row), row_ok("#TT", 7, 8, 9, 7),
            texts.MSG_END_ONCE])
        self.assertEqual(run.stderr.count(texts.EXEC_ERROR), 1, run.stderr)
        # The driver's own message, then its state, both on the error channel.
        self.assertIn(db.missing_column, run.stderr)
        self.assertIn(texts.STATE_PREFIX, run.stderr)

        # Addresses as 16-bit numbers, the status truncated, the analog in single precision.
        self.assertEqual(tm.writes(), ["ANALOG 1 2 3 2.5 N/A -> 1", "STATUS 4 5 6 2 0 N/A -> 1",
                                       "ANALOG 1 2 3 1.10000002 N/A -> 1", "ANALOG 0 2 3 9 N/A -> 1",
                                       "ANALOG 7 8 9 7 N/A -> 1"])
        points = tm.dump()
        self.assertEqual(points.get("TT(1,2,3)"), "1.10000002")
        self.assertEqual(points.get("TC(4,5,6)"), "2")
        self.assertEqual(run.stdout, "\n#TT 1 2 3 2.5 \n*\n#TC 4 5 6 2.7 \n*\n#TT 65537 2 3 1.1 \n*"
                                     "\nНасос 1 2 3 3,5 \n\n#TT 08 2 3 9 \n*\n#TT 7 8 9 %s7 \n*" % ("0" * 3000))
        db.wait_sessions_ended()


class LostLinkBody:

    def test_session_cut_between_cycles(self):
        # The first statement of the second cycle meets the dead session: it is
        # reported, the database closed and reopened, and the statement runs once more.
        db = self.db
        t = unique("beat")
        db.execute("CREATE TABLE %s(n %s, cycle int, v varchar(10))" % (t, db.key))
        insert = "INSERT INTO %s(cycle, v) VALUES (%%T.CYCLE%%, 'x')" % t
        select = "SELECT '#TT', 1, 2, 3, count(*) FROM %s" % t
        cases = [
            ("before INSERT", insert + ";\n" + select, r"X:INSERT ERR CLOSE REOPEN X:INSERT X:SELECT OK",
             ["1", "2"]),
            ("before SELECT", select + ";\n" + insert, r"X:SELECT ERR CLOSE REOPEN X:SELECT OK X:INSERT",
             ["0", "1"]),
        ]
        for name, template, second_cycle, counts in cases:
            with self.subTest(name):
                db.execute("DELETE FROM %s" % t)
                w = self.world
                tm = w.start_tmserver({"T.CYCLE": "1"}, pipe=name.replace(" ", "_"))
                w.write_template(template, pipe=tm.pipe)
                p = w.start_quillon([tm.pipe, "-p1", db.dsn])
                p.wait_for(lambda q: q.stderr.count(texts.ROW_OK) == 1, 30, "the first cycle")
                wait_until(lambda: db.rows("SELECT count(*) FROM %s" % t) == [("1",)], 5, "cycle 1's row")
                tm.write_points({"T.CYCLE": "2"})
                tm.proc.send_signal(signal.SIGHUP)
                tm.wait_for_log("RELOAD 1 points")
                db.cut_session()
                p.wait_for(lambda q: q.stderr.count(texts.ROW_OK) == 2, 30, "the second cycle")
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(60), 0)
                first_cycle = second_cycle.replace("ERR CLOSE REOPEN ", "").split(" ", 1)[1]
                self.assertRegex(" ".join(events(p.stderr)), r"^START %s %s END$" % (first_cycle, second_cycle),
                                 p.stderr)
                self.assertRegex(p.stderr, r"%s(%s)" % (texts.STATE_PREFIX, db.lost_link_states), p.stderr)
                self.assertEqual([r[0] for r in db.rows("SELECT cycle FROM %s ORDER BY n" % t)], ["1", "2"])
                self.assertEqual([l.split()[4] for l in tm.writes()], counts)
                db.wait_sessions_ended()


class SqliteTest(RoadBody, BackendTestCase):
    backend = SqliteBackend


class PostgresTest(RoadBody, LostLinkBody, BackendTestCase):
    backend = PostgresBackend


class StreamedPostgresTest(RoadBody, LostLinkBody, BackendTestCase):
    backend = StreamedPostgresBackend


class MariaTest(RoadBody, LostLinkBody, BackendTestCase):
    backend = MariaBackend


if __name__ == "__main__":
    unittest.main()
