#!/usr/bin/python3
"""Hostile input for the real gateway on SQLite: templates of 10 MB, with NUL and
8-bit bytes, with a thousand fields; column values of 10 MB; texts of the driver,
the database and the TM server that look like printf formats or terminal control
sequences; values and expressions at and past the 255-byte value buffer."""

import unittest

from faultlib import FaultTestCase
import texts

MB = 1 << 20
# A text that would do harm as a printf format or on a terminal.
NASTY = "%n%s%x%99999d \x1b[2J\x1b[31m\x1b]0;title\x07"


class HostileTemplateTest(FaultTestCase):

    def test_templates_of_ten_megabytes(self):
        w = self.world
        w.db_exec("CREATE TABLE big(v)")
        tm = w.start_tmserver()
        cases = [
            ("one INSERT of a 10 MB literal", b"INSERT INTO big(v) VALUES ('" + b"x" * (10 * MB) + b"')", 1),
            ("10 MB of blanks and ; only", b" ;\n\t" * (10 * MB // 4), 0),
        ]
        for name, template, statements in cases:
            with self.subTest(name):
                w.db_exec("DELETE FROM big")
                w.write_template(template)
                run = w.run_quillon(["PIPE", "-p0"], timeout=120)
                self.assertExitOk(run)
                self.assertNoSanitizerReport(run.stderr)
                self.assertNotIn("<3>", run.stderr)
                self.assertEqual(run.stderr.count(texts.EXECUTING), statements)
                self.assertEqual(w.db_rows("SELECT length(v) FROM big"), [(10 * MB,)] * statements)
                if statements:
                    # The statement line carries the whole statement.
                    self.assertIn("x" * (10 * MB) + "')\n", run.stderr)
        self.assertEqual(tm.evaluations(), [])

    def test_nul_cuts_the_template_and_8bit_bytes_pass(self):
        w = self.world
        w.db_exec("CREATE TABLE t(v)")
        tm = w.start_tmserver({"T.P1": "1"})
        w.write_template(b"INSERT INTO t(v) VALUES ('\xc6\xff\x80\x01');\n"
                         b"INSERT INTO t(v) VALUES ('%T.P1%')\x00;INSERT INTO t(v) VALUES ('after NUL %T.P1%')")
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertEqual(w.db_rows("SELECT hex(v) FROM t ORDER BY rowid"), [("C6FF8001",), ("31",)])
        self.assertEqual(tm.evaluations(), ["T.P1"])
        self.assertEqual(run.stderr.count(texts.EXECUTING), 2)

    def test_a_thousand_fields(self):
        w = self.world
        tm = w.start_tmserver({"T.P%d" % i: str(i) for i in range(1000)})
        w.write_template("SELECT '#TT', 1, 2, 3, " + " + ".join("%%T.P%d%%" % i for i in range(1000)))
        run = w.run_quillon(["PIPE", "-p0"], timeout=60)
        self.assertExitOk(run)
        self.assertEqual(tm.evaluations(), ["T.P%d" % i for i in range(1000)])
        self.assertEqual(tm.writes(), ["ANALOG 1 2 3 499500 N/A -> 1"])


class HostileTextTest(FaultTestCase):

    def test_column_values_of_ten_megabytes(self):
        w = self.world
        big = "v" * (10 * MB)
        w.db_exec("CREATE TABLE r(n, kind, a1, a2, a3, v, extra)")
        conn = w.db()
        conn.execute("INSERT INTO r VALUES (1, '#TT', 1, 2, 3, 4, ?)", (big,))
        conn.execute("INSERT INTO r VALUES (2, ?, 1, 2, 3, 5, NULL)", ("#" + big,))
        conn.close()
        tm = w.start_tmserver()
        w.write_template("SELECT kind, a1, a2, a3, v, extra FROM r ORDER BY n")
        run = w.run_quillon(["PIPE", "-p0"], timeout=120)
        self.assertExitOk(run)
        self.assertNoSanitizerReport(run.stderr)
        # Echoed whole; the long kind tag is refused, and logged whole.
        self.assertTrue(run.stdout.startswith("\n#TT 1 2 3 4 " + big + " \n*\n#" + big + " 1 2 3 5 "),
                        run.stdout[:200])
        self.assertIn(texts.row_refused("#" + big, 1, 2, 3, 5), run.stderr)
        self.assertEqual(tm.writes(), ["ANALOG 1 2 3 4 N/A -> 1"])

    def test_format_and_control_texts_pass_as_plain_text(self):
        # Every "%" of a template opens or closes a field, so such texts come from
        # outside: a trigger's error message, a stored kind tag, a TM value.
        w = self.world
        conn = w.db()
        conn.execute("CREATE TABLE t(v)")
        conn.execute("CREATE TABLE k(kind)")
        conn.execute("INSERT INTO k VALUES (?)", (NASTY,))
        conn.execute("CREATE TABLE trap(v)")
        conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON trap BEGIN SELECT RAISE(ABORT, '%s'); END" % NASTY)
        conn.close()
        tm = w.start_tmserver({"T.NASTY": NASTY, "T.\x1b[2J": "5"})
        w.write_template("INSERT INTO trap(v) VALUES (1);\n"
                         "SELECT kind, 1, 2, 3, 4 FROM k;\n"
                         "INSERT INTO t(v) VALUES ('%T.NASTY%');\n"
                         "INSERT INTO t(v) VALUES (%T.\x1b[2J%)")
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertNoSanitizerReport(run.stderr)
        # The driver's message, the kind tag in the log and on the console, as they are.
        self.assertIn(texts.EXEC_ERROR, run.stderr)
        self.assertIn(NASTY, run.stderr.split(texts.EXEC_ERROR, 1)[1].split("\n", 1)[0])
        self.assertIn(texts.row_refused(NASTY, 1, 2, 3, 4), run.stderr)
        self.assertIn("\n%s 1 2 3 4 \n" % NASTY, run.stdout)
        # A TM value that is no number becomes ERR; an expression with ESC is sent as it is.
        self.assertEqual(w.db_rows("SELECT v FROM t ORDER BY rowid"), [("ERR",), (5,)])
        self.assertEqual(tm.evaluations(), ["T.NASTY", "T.\\x1B[2J"])
        self.assertEqual(w.db_rows("SELECT count(*) FROM trap"), [(0,)])

    def test_values_and_expressions_at_the_buffer_size(self):
        w = self.world
        w.db_exec("CREATE TABLE lens(n, len, head)")
        lengths = [254, 255, 256, 300]
        expression = "E" * 1000
        points = {"V%d" % n: "1" * n for n in lengths}
        points[expression] = "7"
        tm = w.start_tmserver(points)
        w.write_template("".join("INSERT INTO lens VALUES (%d, length('%%V%d%%'), 0);\n" % (n, n) for n in lengths)
                         + "INSERT INTO lens VALUES (1000, 0, %%%s%%)" % expression)
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertNoSanitizerReport(run.stderr)
        # At most 255 bytes of a value reach the batch; the expression goes whole.
        self.assertEqual(w.db_rows("SELECT n, len, head FROM lens ORDER BY rowid"),
                         [(254, 254, 0), (255, 255, 0), (256, 255, 0), (300, 255, 0), (1000, 0, 7)])
        self.assertEqual(tm.evaluations()[-1], expression)
        self.assertIn("EVAL %s -> 1 7" % expression, tm.log_lines())


if __name__ == "__main__":
    unittest.main()
