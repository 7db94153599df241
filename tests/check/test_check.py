#!/usr/bin/python3
"""The real quillon-check against the real tmserver and real databases (SQLite,
PostgreSQL, MariaDB through their ODBC drivers): the field table, the statement
list and the rows' would-be writes checked against what the real gateway does
with the same template, a TM server that sees only the hello and evaluations,
databases left as they were, and the exit codes."""

import os
import re
import unittest

import checklib
from checklib import CheckWorld, MariaBackend, PostgresBackend, SqliteBackend, cp, unique
import plant
import texts

CLIENT_HELLO = "HELLO <ODBC-CHECK> -> 1"
RUN, FAILED, REFUSED, LISTED = "ran", "failed", "refused", "listed"

# The check's own questions to the database, besides the template's statements.
OWN_STATEMENTS = re.compile(r"^(SELECT version\(\)|SELECT sqlite_version\(\)|SAVEPOINT quillon_check|"
                            r"ROLLBACK TO SAVEPOINT quillon_check|SELECT t\.TABLE_NAME FROM information_schema.*)$",
                            re.S)


def executed_by_gateway(stderr):
    """The statements of the gateway's texts.EXECUTING lines (tagged channels)."""
    return texts.EXECUTED_RE.findall(stderr)


def would_be_writes(report):
    """The check's writes in the words of the tmserver log."""
    out = []
    for statement in report["statements"]:
        for row in statement["rows"]:
            w = row["write"]
            if w is None:
                continue
            a = " ".join(str(n) for n in w["address"])
            if w["kind"] == "status":
                out.append("STATUS %s %s 0 N/A -> 1" % (a, w["value"]))
            else:
                out.append("ANALOG %s %s N/A -> 1" % (a, w["value"]))
    return out


def console_echo(report):
    """The gateway's console echo for the rows the check read."""
    out = ""
    for statement in report["statements"]:
        for row in statement["rows"]:
            out += "\n" + "".join(c + " " for c in row["columns"]) + "\n"
            if row["write"] is not None:
                out += "*"
    return out


class CheckTestCase(plant.PlantTestCase):

    def setUp(self):
        for path in (checklib.CHECK_BIN, plant.QUILLON_BIN, plant.TMSERVER_BIN):
            if os.sep in path and not os.access(path, os.X_OK):
                self.fail("binary missing: " + path)
        self.world = CheckWorld(type(self).__name__)
        self.addCleanup(self.world.close)

    def assertOnlyHelloAndEvaluations(self, tm, expressions):
        requests = tm.requests()
        self.assertEqual(requests[0], CLIENT_HELLO, requests)
        self.assertEqual([r.split(" ")[0] for r in requests[1:]], ["EVAL"] * len(expressions), requests)
        self.assertEqual(tm.evaluations(), expressions)

    def states(self, report):
        return [s["state"] for s in report["statements"]]


# --------------------------------------------------------------------------
# One set of bodies for each database


class OwnServer:
    """Mixed into a test class that has a server of its own; `side` is the
    backend of its database."""

    side = None

    @classmethod
    def setUpClass(cls):
        cls.side.start(cls.__name__)

    @classmethod
    def tearDownClass(cls):
        cls.side.stop()


class BackendBodies(OwnServer):
    """Mixed into a test class per database."""

    def setUp(self):
        super().setUp()
        self.db = self.side(self.world)
        self.p = unique("q").lower()

    def make_commands(self):
        """The table of rows in the shapes that the gateway's own tests use."""
        t = self.p + "_cmd"
        self.db.execute("CREATE TABLE %s(n int, kind varchar(20), a1 varchar(20), a2 varchar(20), "
                        "a3 varchar(20), v varchar(20))" % t)
        rows = [(1, "'#TT'", "1", "2", "3", "'2.5'"), (2, "'#TC'", "4", "5", "6", "'2.7'"),
                (3, "'#TT'", "65537", "2", "3", "'1.1'"), (4, self.db.text("Насос"), "1", "2", "3", "'3,5'"),
                (5, "'#TT'", "'08'", "2", "3", "'9'"), (6, "'#TC'", "1", "2", "'99999999999'", "'-2.7'"),
                (7, "'#TC '", "1", "1", "1", "'1'"), (8, "'#tt'", "1", "1", "1", "'1'"),
                (9, "'#TT'", "1", "0", "1", "'1'"), (10, "'#TT'", "-1", "1", "1", "'1'"),
                (11, "'#TT'", "'010'", "'0x10'", "'12.7'", "'1e3'"), (12, "'#TC'", "1", "2", "3", "NULL")]
        self.db.execute("INSERT INTO %s VALUES %s" % (t, ", ".join("(%s)" % ", ".join(map(str, r)) for r in rows)))
        return t

    def test_statements_rows_and_writes_match_the_gateway(self):
        cmd = self.make_commands()
        hist = self.p + "_hist"
        self.db.execute("CREATE TABLE %s(name varchar(40), v varchar(40))" % hist)
        tm = self.world.start_tmserver({"T.P1": "42.5"})
        self.world.write_template(
            "INSERT INTO %s(name, v) VALUES ('P1', %%T.P1%%);\n"
            "INSERT INTO %s(name, v) VALUES ('NOPE', '%%T.NOPE%%');\n"
            "SELECT kind, a1, a2, a3, v FROM %s ORDER BY n;\n"
            "SELECT kind, a1, a2 FROM %s WHERE n = 1;\n"
            "SELECT '#TT', 1, 2, 3;\n"
            "SELECT kind, a1, a2, a3, v, 'x', 'y' FROM %s WHERE n = 2;\n"
            "select '#TT', 0, 1, 1, %%T.P1%%\n" % (hist, hist, cmd, cmd, cmd))
        before = self.db.snapshot(self.p)
        self.world.enable_trace()
        run = self.world.run_check(["PIPE", "-p60", "--json", "--database", self.db.dsn])
        self.assertEqual(run.returncode, 1, run)   # T.NOPE gave ERR
        report = run.report
        self.assertEqual(self.states(report), [LISTED, LISTED, RUN, RUN, RUN, RUN, RUN], run)
        self.assertEqual(self.db.snapshot(self.p), before)
        self.assertOnlyHelloAndEvaluations(tm, ["T.P1", "T.NOPE", "T.P1"])
        # Only the queries reached the driver.
        traced = [s for s in self.world.traced_statements() if not OWN_STATEMENTS.match(s)]
        self.assertEqual(traced, [s["text"] for s in report["statements"] if s["kind"] == "query"])

        writes = would_be_writes(report)
        self.assertEqual(writes, [
            "ANALOG 1 2 3 2.5 N/A -> 1", "STATUS 4 5 6 2 0 N/A -> 1", "ANALOG 1 2 3 1.10000002 N/A -> 1",
            "ANALOG 0 2 3 9 N/A -> 1", "STATUS 1 2 -1 -2 0 N/A -> 1", "ANALOG 8 16 12 1000 N/A -> 1",
            "STATUS 1 2 3 0 0 N/A -> 1", "ANALOG 1 2 3 0 N/A -> 1", "STATUS 4 5 6 2 0 N/A -> 1",
            "ANALOG 0 1 1 42.5 N/A -> 1"])
        rows = report["statements"][2]["rows"]
        self.assertEqual([r["skipped"] for r in rows],
                         [None, None, None, "another kind tag", None, None, "another kind tag",
                          "another kind tag", "not a valid address", "not a valid address", None, None])
        self.assertEqual(rows[3]["columns"], ["Насос", "1", "2", "3", "3,5"])
        self.assertEqual(rows[3]["detail"], texts.untagged(texts.row_refused("Насос", 1, 2, 3, 3)).rstrip("\n"))
        self.assertEqual(rows[5]["address"], [1, 2, 2147483647])
        self.assertEqual(report["statements"][3]["rows"][0]["skipped"], "not a valid address")

        # The gateway itself, on the same template: the same statements, the same
        # writes, the same detail lines and the same console echo.
        self.db.execute("DELETE FROM %s" % hist)
        gateway = self.world.run_quillon(["PIPE", "-p0", self.db.dsn])
        self.assertExitOk(gateway)
        self.assertEqual(executed_by_gateway(gateway.stderr), [s["text"] for s in report["statements"]])
        self.assertEqual(tm.writes(), writes)
        details = [r["detail"] + "\n" for s in report["statements"] for r in s["rows"] if r["detail"]]
        self.assertEqual([t for t in gateway.lines_of(texts.DETAIL) if t.endswith((texts.ROW_OK, texts.ERROR_MARK))],
                         details)
        self.assertEqual(gateway.stdout, console_echo(report))

    def expected_all_states(self):
        return [RUN, RUN, FAILED, RUN, RUN, RUN, RUN, RUN, REFUSED, RUN, FAILED]

    def test_database_unchanged_after_a_whole_batch(self):
        a, m, new = self.p + "_a", self.p + "_m", self.p + "_new"
        self.db.execute("CREATE TABLE %s(n int, v varchar(20))" % a,
                        "INSERT INTO %s VALUES (1, 'one'), (2, 'two'), (3, 'three')" % a)
        engine = " ENGINE=MyISAM" if self.db.name == "mariadb" else ""
        self.db.execute("CREATE TABLE %s(n int, v varchar(20))%s" % (m, engine),
                        "INSERT INTO %s VALUES (1, 'kept')" % m)
        tm = self.world.start_tmserver({"T.P1": "42.5"})
        self.world.write_template(
            "CREATE TABLE %(new)s(n int);\n"
            "INSERT INTO %(new)s VALUES (1);\n"
            "INSERT INTO %(new)s_nowhere VALUES (1);\n"
            "INSERT INTO %(a)s VALUES (9, '%%T.P1%%');\n"
            "UPDATE %(a)s SET v = 'changed';\n"
            "DELETE FROM %(a)s WHERE n = 1;\n"
            "UPDATE %(m)s SET v = 'changed';\n"
            "SELECT '#TT', 1, 2, 3, count(*) FROM %(a)s WHERE v = 'changed';\n"
            "COMMIT;\n"
            "DROP TABLE %(a)s;\n"
            "SELECT '#TT', 1, 2, 4, count(*) FROM %(a)s\n" % {"a": a, "m": m, "new": new})
        before = self.db.snapshot(self.p)
        self.assertEqual(sorted(before), [a, m])

        self.world.enable_trace()
        run = self.world.run_check(["PIPE", "--json", "--database=all", self.db.dsn])
        report = run.report
        states = self.states(report)
        self.assertEqual(states, self.expected_all_states(), run)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(self.db.snapshot(self.p), before)
        self.assertEqual(report["database"]["transaction"], "rolled back")
        self.assertOnlyHelloAndEvaluations(tm, ["T.P1"])
        # Inside the transaction the query saw the batch's own changes.
        self.assertEqual(report["statements"][7]["rows"][0]["write"]["value"], "3")
        # What reached the driver is what the report says ran or failed, and nothing refused.
        traced = [s for s in self.world.traced_statements() if not OWN_STATEMENTS.match(s)]
        self.assertEqual(traced, [s["text"] for s in report["statements"] if s["state"] in (RUN, FAILED)])
        for s in report["statements"]:
            if s["state"] == REFUSED:
                self.assertTrue(s["why"], s)

        # Queries only: the direct statements are listed, and again nothing changes.
        self.world.clear_trace()
        run = self.world.run_check(["PIPE", "--json", "--database", self.db.dsn])
        self.assertEqual(self.states(run.report)[:7], [LISTED] * 7, run)
        self.assertEqual(self.db.snapshot(self.p), before)
        traced = [s for s in self.world.traced_statements() if not OWN_STATEMENTS.match(s)]
        self.assertEqual(traced, [s["text"] for s in run.report["statements"] if s["kind"] == "query"])


class SqliteCheckTest(BackendBodies, CheckTestCase):
    side = SqliteBackend


class PostgresCheckTest(BackendBodies, CheckTestCase):
    side = PostgresBackend


class PostgresLostLinkTest(OwnServer, CheckTestCase):
    """A link lost in the middle of the check: the transaction is gone with it,
    so the statements after it are not run, and the check says why."""

    side = PostgresBackend

    def test_statements_after_a_lost_link_are_not_run(self):
        db = self.side(self.world)
        tm = self.world.start_tmserver()
        self.world.write_template("SELECT '#TT', 1, 2, 3, 1;\n"
                                  "SELECT pg_terminate_backend(pg_backend_pid());\n"
                                  "SELECT '#TT', 1, 2, 3, 2")
        run = self.world.run_check(["PIPE", "--json", "--database", db.dsn])
        self.assertEqual(run.returncode, 1, run)
        statements = run.report["statements"]
        self.assertEqual(self.states(run.report), [RUN, FAILED, "not run"], run)
        self.assertEqual(statements[2]["why"], "the link to the database was lost")
        self.assertTrue(statements[1]["message"], run)
        self.assertOnlyHelloAndEvaluations(tm, [])


class MariaCheckTest(BackendBodies, CheckTestCase):
    side = MariaBackend

    def expected_all_states(self):
        # DDL commits implicitly here, so it is refused, and the INSERT into the
        # table it would have made fails; the table without transactions is refused.
        return [REFUSED, FAILED, FAILED, RUN, RUN, RUN, REFUSED, RUN, REFUSED, REFUSED, RUN]


# --------------------------------------------------------------------------
# What does not depend on the database (SQLite where one is needed)


class FieldTableTest(CheckTestCase):

    def test_fields_that_resolve_fail_are_refused_and_unclosed(self):
        tm = self.world.start_tmserver({"T.P1": "42.5", "T.S": "12,5", "T.P2": " -7 ", "T.ESC": "\x1b[2J5",
                                        "T.OPEN\n": "1"})
        self.world.write_template("SELECT %T.P1% AS a,\n  '%T.S%', %T.NOPE%, '%T.ESC%';\n"
                                  "INSERT INTO t VALUES (%T.P2%) -- %T.OPEN\n")
        run = self.world.run_check(["PIPE", "--json"])
        self.assertEqual(run.returncode, 1, run)
        fields = [(f["line"], f["column"], f["expression"], f["closed"], f["result"], f["value"], f["number"],
                   f["substitution"], f["reason"]) for f in run.report["fields"]]
        not_number = "the value is not one decimal number"
        self.assertEqual(fields, [
            (1, 8, "T.P1", True, 1, "42.5", True, "42.5", None),
            (2, 4, "T.S", True, 1, "12,5", False, "ERR", not_number),
            (2, 12, "T.NOPE", True, 0, None, False, "ERR", "the TM server's result was 0, not 1"),
            (2, 23, "T.ESC", True, 1, "\x1b[2J5", False, "ERR", not_number),
            (3, 23, "T.P2", True, 1, " -7 ", True, " -7 ", None),
            (3, 34, "T.OPEN\n", False, 1, "1", True, "1", None),
        ])
        self.assertEqual([(s["number"], s["kind"], s["text"]) for s in run.report["statements"]], [
            (1, "query", "SELECT 42.5 AS a,\n  'ERR', ERR, 'ERR'"),
            (2, "direct", "INSERT INTO t VALUES ( -7 ) -- 1"),
        ])
        self.assertOnlyHelloAndEvaluations(tm, ["T.P1", "T.S", "T.NOPE", "T.ESC", "T.P2", "T.OPEN\\x0A"])

        # The table says the same to a person, with the terminal's escape shown, not sent.
        run = self.world.run_check(["PIPE"])
        self.assertEqual(run.returncode, 1, run)
        self.assertNotIn("\x1b", run.stdout)
        lines = run.stdout.splitlines()
        self.assertRegex(run.stdout, r"\n  3  2:12 +T\.NOPE +0 +ERR: the TM server's result was 0, not 1\n")
        self.assertRegex(run.stdout, r"\n  4  2:23 +T\.ESC +1 +\"\\x1B\[2J5\" +ERR: the value is not one decimal number\n")
        self.assertRegex(run.stdout, r"\n  6  3:34 +T\.OPEN\\n +1 +\"1\" +passed \(field not closed\)\n")
        self.assertIn("Result    1: a field gave ERR or a statement failed", lines)


class ExitCodeTest(CheckTestCase):

    def test_exit_codes_and_their_messages(self):
        w = self.world
        w.db_exec("CREATE TABLE t(v)")
        tm = w.start_tmserver({"T.P1": "1"})
        good = "INSERT INTO t VALUES (%T.P1%); SELECT '#TT', 1, 2, 3, %T.P1%"
        cases = [
            # name, template (None: none in the store), arguments, exit code, text on standard error
            ("all good, no database", good, ["PIPE"], 0, None),
            ("all good, queries", good, ["PIPE", "--database"], 0, None),
            ("all good, whole batch", good, ["PIPE", "--database=all"], 0, None),
            ("a field gives ERR", "SELECT %T.NOPE%", ["PIPE"], 1, None),
            ("a query fails", "SELECT nothing FROM nowhere", ["PIPE", "--database"], 1, None),
            ("a direct statement fails", "INSERT INTO nowhere VALUES (1)", ["PIPE", "--database=all"], 1, None),
            ("a direct statement only listed", "INSERT INTO nowhere VALUES (1)", ["PIPE", "--database"], 0, None),
            ("no template", None, ["PIPE"], 2, texts.untagged(texts.MSG_FETCH_FAILED).split("%s")[0] + "TM_SERVER\\PIPE\\_QUILLON"),
            ("no TM server", good, ["OTHER"], 2, texts.untagged(texts.MSG_TM_ABSENT).rstrip("\n")),
            ("no database", good, ["PIPE", "--database", "-dDSN=NOWHERE"], 2, "Data source name not found"),
            ("no pipe name", good, [], 2, "no pipe name"),
            ("an unknown option", good, ["PIPE", "--dry"], 2, "unknown option --dry"),
        ]
        for name, template, args, code, message in cases:
            with self.subTest(name):
                for pipe in ("PIPE", "OTHER"):
                    path = os.path.join(w.config_root, "TM_SERVER", pipe, plant.DEFAULT_TEMPLATE)
                    if os.path.exists(path):
                        os.unlink(path)
                    if template is not None:
                        w.write_template(template, pipe=pipe)
                run = w.run_check(args + ["--json"] if code != 2 or template is not None else args)
                self.assertEqual(run.returncode, code, run)
                if message:
                    self.assertIn(message, run.stderr)
                if code != 2:
                    self.assertEqual(run.report["exit_code"], code)
        self.assertEqual(w.db_rows("SELECT count(*) FROM t"), [(0,)])
        self.assertEqual(tm.writes(), [])

    def test_help(self):
        run = self.world.run_check(["--help"])
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("Usage: quillon-check [--json] [--database[=all]] pipe_name", run.stdout)


class OutputTest(CheckTestCase):

    def test_charset_of_the_terminal_and_utf8_templates(self):
        w = self.world
        w.start_tmserver({"T.P1": "1"})
        w.write_template("SELECT 'Задвижка', %T.P1%")
        run = w.run_check(["PIPE"])
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("SELECT 'Задвижка', 1", run.stdout)
        self.assertIn("25 bytes, code page 1251", run.stdout)
        env = dict(w.env, CDL_OUTPUT_CHARSET="CP1251")
        run = w.run_check(["PIPE", "--json"], env=env)
        self.assertIn(cp("SELECT 'Задвижка', 1"), run.stdout_bytes)
        self.assertIn(cp(texts.untagged(texts.MSG_TEMPLATE).split(":")[0]), run.stderr_bytes)

        # A template saved as UTF-8: the gateway would send its bytes as code page 1251.
        w.write_template("SELECT 'Задвижка', %T.P1%".encode("utf-8"))
        run = w.run_check(["PIPE", "--json"])
        self.assertEqual(run.report["template"]["encoding"], "UTF-8?")
        run = w.run_check(["PIPE"])
        self.assertRegex(run.stdout, r"\nWarning +the template looks like UTF-8")

    def test_working_folder_kept_and_read_only_read_back(self):
        w = self.world
        w.start_tmserver()
        w.write_template("SELECT 1")
        work = os.path.join(w.root, "work")
        os.mkdir(work)
        with open(os.path.join(work, "lastquery.sql"), "wb") as f:
            f.write(b"a gateway's copy")
        run = w.run_check(["PIPE", "--json", "--database", "-ro"], cwd=work)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(os.listdir(work), ["lastquery.sql"])
        with open(os.path.join(work, "lastquery.sql"), "rb") as f:
            self.assertEqual(f.read(), b"a gateway's copy")
        # The SQLite driver does not keep the read-only mode, and the check says so as the gateway does.
        db = run.report["database"]
        self.assertEqual((db["read_only_asked"], db["read_only_kept"], db["product"]), (True, False, "SQLite"))
        self.assertIn(texts.MSG_READ_ONLY_NOT_KEPT[3:], run.stderr)


    def test_store_named_relative_to_the_callers_folder(self):
        # The check fetches from a folder of its own, and still finds the store
        # where the gateway, started in the same folder, would.
        w = self.world
        w.start_tmserver()
        w.write_template("SELECT 1")
        env = dict(w.env, CDL_CONFIG_ROOT=os.path.relpath(w.config_root, w.root))
        run = w.run_check(["PIPE", "--json"], env=env, cwd=w.root)
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.report["template"]["fetched"], run.report)


class GuideExampleTest(CheckTestCase):
    """The guide's worked example of a check: the gateway's own worked example
    (its template and points) tried with --database=all on an empty SQLite
    database, as in the guide's section on trying a template."""

    EXAMPLE = os.path.join(checklib.HERE, "..", "..", "docs", "examples", "worked")
    OUTPUT = os.path.join(checklib.HERE, "..", "..", "docs", "check-example", "output.txt")
    # The guide shows the store at its default place.
    STORE = "/var/lib/cordale/config"

    def test_worked_example(self):
        w = self.world
        with open(os.path.join(self.EXAMPLE, "template.sql"), "rb") as f:
            w.write_template(f.read(), pipe="PLANT")
        with open(os.path.join(self.EXAMPLE, "points.txt"), encoding="ascii") as f:
            points = dict(line.rstrip("\n").split("\t", 1) for line in f if "\t" in line)
        tm = w.start_tmserver(points, pipe="PLANT")
        env = dict(w.env)
        env.pop("CDL_CHANNEL_TAGS", None)
        run = w.run_check(["PLANT", "--database=all"], env=env)
        self.assertEqual(run.returncode, 1, run)
        shown = run.stdout.replace(w.config_root, self.STORE)
        with open(self.OUTPUT, encoding="utf-8") as f:
            self.assertEqual(shown, f.read())
        self.assertEqual(run.stderr, texts.untagged(texts.MSG_TEMPLATE % "_QUILLON"))
        self.assertOnlyHelloAndEvaluations(tm, ["Boiler.T", "Boiler.P", "Spare"])
        self.assertEqual(w.db_rows("SELECT name FROM sqlite_master"), [])


if __name__ == "__main__":
    unittest.main()
