#!/usr/bin/python3
"""The real gateway against a real MariaDB server through the MariaDB ODBC driver:
TM values into the database and rows back into the TM server, in code page 1251,
and the lost link of a killed session."""

import signal
import unittest

from faultlib import FaultTestCase, MariaServer, events, unique, wait_until
import harness


class MariaRoadTest(FaultTestCase):

    def setUp(self):
        super().setUp()
        self.db = MariaServer.shared()
        self.world.add_maria_dsn("QFMARIA", self.db)

    def test_values_in_and_rows_out_in_code_page_1251(self):
        hist, cmd = unique("hist"), unique("cmd")
        self.db.sql("CREATE TABLE %s(n int AUTO_INCREMENT PRIMARY KEY, name varchar(40), v varchar(40));"
                    "CREATE TABLE %s(n int, kind varchar(20), a1 varchar(20), a2 int, a3 int, v varchar(20));"
                    "INSERT INTO %s VALUES (1, '#TT', '1', 2, 3, '2.5'), (2, '#TC', '4', 5, 6, '2.7'),"
                    " (3, '#TT', '65537', 2, 3, '1.1'), (4, 'Насос', '1', 2, 3, '3,5')" % (hist, cmd, cmd))
        tm = self.world.start_tmserver({"T.P1": "42.5", "T.P2": "-7"})
        self.world.write_template(
            "INSERT INTO %s(name, v) VALUES ('Задвижка', %%T.P1%%);\n"
            "INSERT INTO %s(name, v) VALUES ('нет', '%%T.NOPE%%');\n"
            "INSERT INTO %s(name, v) VALUES ('P2', %%T.P2%% * 2);\n"
            "SELECT kind, a1, a2, a3, v FROM %s ORDER BY n;\n" % (hist, hist, hist, cmd))
        run = self.world.run_quillon(["PIPE", "-p0", "-dDSN=QFMARIA"])
        self.assertExitOk(run)
        self.assertAllLinesTagged(run.stderr)
        self.assertNotIn("<3>", run.stderr)
        self.assertEqual(self.db.sql("SELECT name, v FROM %s ORDER BY n" % hist),
                         [("Задвижка", "42.5"), ("нет", "ERR"), ("P2", "-14")])
        self.assertEqual(tm.writes(), ["ANALOG 1 2 3 2.5 N/A -> 1", "STATUS 4 5 6 2 0 N/A -> 1",
                                       "ANALOG 1 2 3 1.10000002 N/A -> 1"])
        self.assertChannelsInOrder(run.stderr, [
            "<7>INSERT INTO %s(name, v) VALUES ('Задвижка', 42.5)\n" % hist,
            "<7>#TT\t1\t2\t3\t2.5 OK\n", "<7>#TC\t4\t5\t6\t2.7 OK\n", "<7>#TT\t65537\t2\t3\t1.1 OK\n",
            "<7>Насос\t1\t2\t3\t3 !!Ошибка!!\n", harness.MSG_END_ONCE])
        self.assertIn("\nНасос 1 2 3 3,5 \n", run.stdout)

    def test_killed_session_is_reopened(self):
        # KILL of the gateway's connection between two cycles: the next statement
        # meets the lost link, the database is reopened and the statement runs once more.
        beat = unique("beat")
        self.db.sql("CREATE TABLE %s(n int AUTO_INCREMENT PRIMARY KEY, v int)" % beat)
        tm = self.world.start_tmserver({"T.P1": "1"})
        self.world.write_template("INSERT INTO %s(v) VALUES (%%T.P1%%);\n"
                                  "SELECT '#TT', 1, 2, 3, count(*) FROM %s" % (beat, beat))
        p = self.world.start_quillon(["PIPE", "-p1", "-dDSN=QFMARIA"])
        p.wait_for(lambda q: q.stderr.count(" OK\n") == 1, 30, "the first cycle")
        ids = self.db.sql("SELECT id FROM information_schema.processlist WHERE user = 'quillon_test'")
        self.assertEqual(len(ids), 1, ids)
        self.db.sql("KILL CONNECTION %s" % ids[0][0])
        p.wait_for(lambda q: q.stderr.count(" OK\n") == 2, 30, "the second cycle")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(60), 0)
        self.assertRegex(" ".join(events(p.stderr)),
                         r"^START X:INSERT X:SELECT OK X:INSERT ERR CLOSE REOPEN X:INSERT X:SELECT OK END$",
                         p.stderr)
        self.assertEqual(self.db.sql("SELECT v FROM %s ORDER BY n" % beat), [("1",), ("1",)])
        self.assertEqual([l.split()[4] for l in tm.writes()], ["1", "2"])
        wait_until(lambda: self.db.sql("SELECT count(*) FROM information_schema.processlist "
                                       "WHERE user = 'quillon_test'") == [("0",)], 5, "the session to end")


if __name__ == "__main__":
    unittest.main()
