#!/usr/bin/python3
"""What the real quillon does with a real SQLite database through unixODBC: the
whole template expanded before its statements run, the statement cut and kinds
as the driver sees them, the rows as the driver hands them over, the errors of
the database, and the read-only choice. The road test that every database runs
is tests/faults/test_backends.py's."""

import unittest

import plant
import texts
from texts import MSG_DB_CONNECTED, MSG_READ_ONLY_NOT_KEPT, MSG_TM_CONNECTED, statement_line

# A table of result rows without column types, so that each value keeps the type
# (and the text) that the test gives it.
CMD_TABLE = "CREATE TABLE cmd(n INTEGER PRIMARY KEY, kind, a1, a2, a3, v, extra)"


class ExpansionTest(plant.PlantTestCase):

    def test_whole_template_expanded_before_statements_run(self):
        # The point that the SELECT writes is evaluated before the SELECT runs, so
        # within one cycle the INSERT still finds it unknown.
        w = self.world
        w.db_exec("CREATE TABLE back(v)")
        tm = w.start_tmserver({"T.P1": "7"})
        w.write_template("SELECT '#TT', 1, 2, 3, %T.P1% * 2;"
                         "INSERT INTO back(v) VALUES ('%TT(1,2,3)%')")
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertEqual(w.db_rows("SELECT v FROM back"), [("ERR",)])
        self.assertEqual(tm.requests()[1:], ["EVAL T.P1 -> 1 7", "EVAL TT(1,2,3) -> 0",
                                             "ANALOG 1 2 3 14 N/A -> 1"])


class StatementTest(plant.PlantTestCase):

    def test_statement_cut_and_kinds(self):
        w = self.world
        w.db_exec("CREATE TABLE t(s)", "INSERT INTO t(s) VALUES ('x')")
        tm = w.start_tmserver()
        w.write_template(
            ";\n INSERT INTO t(s) VALUES ('a;b');;\n  \t\n;"
            "\r\n  select s FROM t ;"
            "WITH q AS (SELECT '#TT' AS k, 1, 2, 3, 4) SELECT * FROM q;"
            "(SELECT '#TT', 1, 2, 3, 5);"
            "SeLeCt '#TT', 1, 2, 3, 6;"
            "{ CALL nothing };"
            "  ;  ")
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertAllLinesTagged(run.stderr)
        executed = texts.EXECUTED_RE.findall(run.stderr)
        self.assertEqual(executed, [
            "INSERT INTO t(s) VALUES ('a",
            "b')",
            "select s FROM t",
            "WITH q AS (SELECT '#TT' AS k, 1, 2, 3, 4) SELECT * FROM q",
            "(SELECT '#TT', 1, 2, 3, 5)",
            "SeLeCt '#TT', 1, 2, 3, 6",
            "{ CALL nothing }",
        ])
        # Both halves of the cut literal are refused by the database, and so are
        # the parenthesised SELECT and the call escape with a blank (SQLite has neither).
        self.assertEqual(run.stderr.count(texts.EXEC_ERROR), 4, run.stderr)
        self.assertEqual(w.db_rows("SELECT s FROM t"), [("x",)])
        # The lower-case select is a query: its row is echoed, and with one column
        # it has no valid address and is only echoed. WITH and a parenthesised
        # SELECT are executed directly: their rows are not read.
        self.assertEqual(run.stdout, "\nx \n\n#TT 1 2 3 6 \n*")
        self.assertEqual(tm.writes(), ["ANALOG 1 2 3 6 N/A -> 1"])
        self.assertNotIn("\t1\t2\t3\t4", run.stderr)
        self.assertNotIn("\t1\t2\t3\t5", run.stderr)

    def test_database_message_with_format_characters_is_plain_text(self):
        w = self.world
        w.db_exec("CREATE TABLE guarded(v)",
                  "CREATE TRIGGER no_write BEFORE INSERT ON guarded "
                  "BEGIN SELECT RAISE(ABORT, 'refused %s%n%d 100%'); END")
        w.start_tmserver()
        w.write_template("INSERT INTO guarded(v) VALUES (1); SELECT 'after'")
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertIn(texts.EXEC_ERROR, run.stderr)
        self.assertIn("refused %s%n%d 100%", run.stderr)
        # The batch goes on after the failed statement.
        self.assertIn(statement_line("SELECT 'after'"), run.stderr)
        self.assertEqual(run.stdout, "\nafter \n")


class RowsTest(plant.PlantTestCase):

    def run_rows(self, rows, query="SELECT kind, a1, a2, a3, v FROM cmd ORDER BY n",
                 tm_options=()):
        w = self.world
        w.db_exec(CMD_TABLE)
        conn = w.db()
        conn.executemany("INSERT INTO cmd(kind, a1, a2, a3, v, extra) VALUES (?, ?, ?, ?, ?, ?)",
                         [tuple(r) + (None,) * (6 - len(r)) for r in rows])
        conn.close()
        tm = w.start_tmserver(options=tm_options)
        w.write_template(query)
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        return run, tm

    def test_rows_as_the_driver_hands_them_over(self):
        # The conversion rules are the unit tests'; here the values come as SQLite
        # keeps them (integers, a real, texts) through the driver.
        # (kind, a1, a2, a3, value); the detail line or None; the TM write or None.
        cases = [
            ("#TC", 0, 1, 1, 5, texts.row_ok("#TC", 0, 1, 1, 5), "STATUS 0 1 1 5 0 N/A -> 1"),
            ("#TT", 1, 2, 3, 2.5, texts.row_ok("#TT", 1, 2, 3, 2.5), "ANALOG 1 2 3 2.5 N/A -> 1"),
            ("#TT", "010", "0x10", "12.7", "1e3", texts.row_ok("#TT", 8, 16, 12, 1000),
             "ANALOG 8 16 12 1000 N/A -> 1"),
            ("#tc", 1, 2, 3, 1, texts.row_refused("#tc", 1, 2, 3, 1), None),
            ("#TT", -1, 1, 1, 1, None, None),
        ]
        run, tm = self.run_rows([c[:5] for c in cases])
        details = [texts.DETAIL + t for t in run.lines_of(texts.DETAIL)
                   if t.endswith((texts.ROW_OK, texts.ERROR_MARK))]
        self.assertEqual(details, [c[5] for c in cases if c[5] is not None])
        self.assertEqual(tm.writes(), [c[6] for c in cases if c[6] is not None])
        # Every row is echoed as read, and only written rows get their "*".
        echo = "".join("\n%s %s %s %s %s \n%s" % (tuple("" if x is None else str(x) for x in c[:5])
                                                   + ("*" if c[6] else "",))
                       for c in cases)
        self.assertEqual(run.stdout, echo)

    def test_short_and_long_rows(self):
        run, tm = self.run_rows([], query=(
            "SELECT '#TT', 9, 9, 9;"
            "SELECT '#TT', 8, 8;"
            "SELECT '#TT', 7, 7, 7, 7.5, 'five', 'six';"
            "SELECT kind FROM cmd"))
        self.assertEqual(tm.writes(), ["ANALOG 9 9 9 0 N/A -> 1", "ANALOG 7 7 7 7.5 N/A -> 1"])
        self.assertIn(texts.row_ok("#TT", 9, 9, 9, 0), run.stderr)
        self.assertEqual(run.stdout, "\n#TT 9 9 9 \n*\n#TT 8 8 \n\n#TT 7 7 7 7.5 five six \n*")

    def test_refused_writes_give_error_lines(self):
        run, tm = self.run_rows([("#TT", 1, 2, 3, 2.5), ("#TC", 4, 5, 6, 1)],
                                tm_options=["--fail-writes"])
        self.assertIn(texts.row_refused("#TT", 1, 2, 3, 2.5), run.stderr)
        self.assertIn(texts.row_refused("#TC", 4, 5, 6, 1), run.stderr)
        self.assertNotIn(texts.ROW_OK, run.stderr)
        self.assertNotIn("*", run.stdout)
        self.assertEqual(len(tm.writes()), 2, "the writes were tried")
        points = tm.dump()
        self.assertNotIn("TT(1,2,3)", points)
        self.assertNotIn("TC(4,5,6)", points)

    def test_column_texts_pass_intact(self):
        big = "".join("%07d|" % i for i in range(12500))   # 100 000 characters
        run, tm = self.run_rows([("%s%n%d", 1, 2, 3, 1, big)],
                                query="SELECT kind, a1, a2, a3, v, extra FROM cmd")
        self.assertIn(texts.row_refused("%s%n%d", 1, 2, 3, 1), run.stderr)
        self.assertEqual(run.stdout, "\n%s%n%d 1 2 3 1 " + big + " \n")
        self.assertEqual(tm.writes(), [])


class ReadOnlyTest(plant.PlantTestCase):

    def test_read_only_not_kept_by_sqlite_is_reported(self):
        w = self.world
        w.db_exec("CREATE TABLE t(v)")
        w.start_tmserver()
        w.write_template("INSERT INTO t(v) VALUES (1)")
        run = w.run_quillon(["PIPE", "-p0", "-ro"])
        self.assertExitOk(run)
        self.assertTrue(run.ready)
        self.assertEqual(run.stderr.count(MSG_READ_ONLY_NOT_KEPT), 1, run.stderr)
        self.assertChannelsInOrder(run.stderr, [MSG_TM_CONNECTED, MSG_READ_ONLY_NOT_KEPT,
                                                MSG_DB_CONNECTED])
        # The warning tells the truth: the statement did write.
        self.assertEqual(w.db_rows("SELECT v FROM t"), [(1,)])

    def test_no_warning_without_read_only(self):
        w = self.world
        w.start_tmserver()
        w.write_template("SELECT 1 WHERE 1 = 0")
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertNotIn(MSG_READ_ONLY_NOT_KEPT, run.stderr)

    def test_connection_string_options_for_a_read_only_sqlite(self):
        # ReadOnly=1 is no option of the SQLite driver and changes nothing; an SQLite
        # URI with mode=ro in Database= does make the connection read-only.
        w = self.world
        w.db_exec("CREATE TABLE t(v)")
        w.start_tmserver()
        w.write_template("INSERT INTO t(v) VALUES (1)")
        cases = [
            (w.sqlite_string(extra="ReadOnly=1;"), True),
            ("Driver=SQLite3;Database=file:%s?mode=ro;Timeout=5000;" % w.db_path, False),
        ]
        for connect, writes in cases:
            with self.subTest(connect=connect):
                before = len(w.db_rows("SELECT v FROM t"))
                run = w.run_quillon(["PIPE", "-p0", "-ro", "-d" + connect])
                self.assertExitOk(run)
                self.assertTrue(run.ready, run.stderr)
                after = len(w.db_rows("SELECT v FROM t"))
                self.assertEqual(after - before, 1 if writes else 0, run.stderr)
                if not writes:
                    self.assertIn(texts.EXEC_ERROR, run.stderr)
                    self.assertIn("readonly", run.stderr)


if __name__ == "__main__":
    unittest.main()
