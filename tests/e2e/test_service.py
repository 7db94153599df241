#!/usr/bin/python3
"""The real quillon as a service manager runs it: both outputs on one journal
stream, the notify socket's status lines, the watchdog's keep-alives and the
stop, and the platform's own explanation lines."""

import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

import backends
import plant
import texts
from plant import wait_until
from texts import TAG_RE

# Rows of every kind that the echo shows: written, refused by its kind tag, and
# with an address that is not valid (echoed only).
ROWS_TEMPLATE = ("INSERT INTO t VALUES (%T.P1%);\n"
                 "INSERT INTO nowhere VALUES (1);\n"
                 "SELECT '#TT', 1, 10, 1, 2.5 UNION ALL SELECT '#XX', 1, 11, 1, 3 "
                 "UNION ALL SELECT '#TT', -1, 1, 1, 4;\n"
                 "SELECT '#TC', 1, 12, 1, max(v) FROM t")

# The console as a file or a terminal shows it for that template, one cycle.
ROWS_ECHO = ("\n#TT 1 10 1 2.5 \n*"
             "\n#XX 1 11 1 3 \n"
             "\n#TT -1 1 1 4 \n"
             "\n#TC 1 12 1 7 \n*")

RECORD_RE = re.compile(r"<([0-7])>(.*)\Z", re.S)


def stream_id(fd):
    st = os.fstat(fd)
    return "%d:%d" % (st.st_dev, st.st_ino)


def read_all(fd, proc, timeout=30.0):
    """Reads fd until its end (all writers gone), within timeout seconds."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            proc.kill()
            raise AssertionError("no end of output within %.0f s:\n%r" % (timeout, data))
        readable, _, _ = select.select([fd], [], [], min(left, 0.2))
        if not readable:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:   # a pty's master reads EIO once the slave is closed
            chunk = b""
        if not chunk:
            return data
        data += chunk


class ServiceWorld(plant.Plant):
    """The end-to-end world, with quillon started on descriptors that the test
    chooses (one socket for both outputs, as a journal stream is)."""

    def __init__(self, name):
        super().__init__(name)
        self.spawned = []

    def popen(self, args, stdout, stderr, env_extra=None, drop=("CDL_CHANNEL_TAGS",)):
        env = {k: v for k, v in self.env.items() if k not in drop}
        env.update(env_extra or {})
        self.notify.drain()
        self.notify.messages.clear()
        proc = subprocess.Popen([plant.QUILLON_BIN] + list(args), env=env, cwd=self.root,
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                start_new_session=True)
        self.spawned.append(proc)
        return proc

    def close(self):
        for proc in self.spawned:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
        super().close()


class ServiceTestCase(plant.PlantTestCase):

    def setUp(self):
        for path in (plant.QUILLON_BIN, plant.TMSERVER_BIN):
            if os.sep in path and not os.access(path, os.X_OK):
                self.fail("binary missing: " + path)
        self.world = ServiceWorld(type(self).__name__)
        self.addCleanup(self.world.close)

    def rows_world(self):
        w = self.world
        w.db_exec("CREATE TABLE t(v)")
        tm = w.start_tmserver({"T.P1": "7"})
        w.write_template(ROWS_TEMPLATE)
        return tm


class JournalTest(ServiceTestCase):
    """Both outputs on one stream socket that JOURNAL_STREAM names: what the
    journal would record, line by line."""

    def run_on_journal(self, env_extra=None):
        self.rows_world()
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        env = {"JOURNAL_STREAM": stream_id(theirs.fileno())}
        env.update(env_extra or {})
        proc = self.world.popen(["PIPE", "-p1"], theirs, theirs, env)
        theirs.close()
        data = b""
        deadline = time.monotonic() + 30
        # A stop while the first cycle runs: it takes effect after the cycle.
        while "#TC\t1\t12\t1\t7 OK\n".encode() not in data:
            self.assertLess(time.monotonic(), deadline, data.decode("utf-8", "replace"))
            readable, _, _ = select.select([ours], [], [], 0.2)
            if readable:
                chunk = ours.recv(65536)
                self.assertTrue(chunk, "output ended early: %r" % data)
                data += chunk
        proc.send_signal(signal.SIGTERM)
        data += read_all(ours.fileno(), proc)
        self.assertEqual(proc.wait(10), 0)
        ours.close()
        text = data.decode("utf-8")
        self.assertTrue(text.endswith("\n"), "the last record is whole: %r" % text[-80:])
        records = []
        for line in text[:-1].split("\n"):
            m = RECORD_RE.match(line)
            self.assertIsNotNone(m, "record without its priority: %r in\n%s" % (line, text))
            records.append((int(m.group(1)), m.group(2)))
        for priority, body in records:
            self.assertIsNone(TAG_RE.search(body), "a tag inside a record: %r" % body)
            self.assertFalse(body.startswith("*"), "a record starts with the star: %r" % body)
        return records

    def test_every_record_is_whole_with_its_own_priority(self):
        records = self.run_on_journal()
        expected_in_order = [
            texts.record(texts.MSG_TEMPLATE % "_QUILLON"),
            texts.record(texts.MSG_PERIOD % 1),
            texts.record(texts.EXECUTING),
            (7, "INSERT INTO t VALUES (7)"),
            (7, "INSERT INTO nowhere VALUES (1)"),
            texts.record(texts.EXEC_ERROR + "[SQLite]no such table: nowhere (1)"),
            (7, "#TT\t1\t10\t1\t2.5 OK"),
            (7, "#TT 1 10 1 2.5 *"),          # the echo, its star joined to its row
            texts.record(texts.row_refused("#XX", 1, 11, 1, 3)),
            (7, "#XX 1 11 1 3 "),
            (7, "#TT -1 1 1 4 "),              # out before the next statement
            (7, "SELECT '#TC', 1, 12, 1, max(v) FROM t"),
            (7, "#TC\t1\t12\t1\t7 OK"),
            (7, "#TC 1 12 1 7 *"),
            texts.record(texts.MSG_END_STOP),
        ]
        at = 0
        for record in expected_in_order:
            self.assertIn(record, records[at:], "missing in order: %r\n%r" % (record, records))
            at = records.index(record, at) + 1
        # Nothing echoed at another priority, and nothing empty.
        echo = [r for r in records if r[1].startswith("#") and "\t" not in r[1]]
        self.assertEqual(echo, [(7, "#TT 1 10 1 2.5 *"), (7, "#XX 1 11 1 3 "),
                                (7, "#TT -1 1 1 4 "), (7, "#TC 1 12 1 7 *")])
        self.assertNotIn((7, ""), records)

    def test_echo_left_out_when_the_unit_says_so(self):
        records = self.run_on_journal({"CDL_CONSOLE_ECHO": "off"})
        self.assertIn((7, "#TT\t1\t10\t1\t2.5 OK"), records)
        self.assertEqual([r for r in records if r[1].startswith("#") and "\t" not in r[1]], [])

    def test_console_in_a_file_and_on_a_terminal_is_unchanged(self):
        """A JOURNAL_STREAM inherited from elsewhere changes nothing: the echo is the
        console's, byte for byte."""
        self.rows_world()
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        foreign = {"JOURNAL_STREAM": stream_id(theirs.fileno())}
        out_path = os.path.join(self.world.root, "console.out")
        with open(out_path, "wb") as out:
            # Standard error is the journal here; standard output is a file.
            proc = self.world.popen(["PIPE", "-p0"], out, theirs, foreign)
            theirs.close()
            read_all(ours.fileno(), proc)
            self.assertEqual(proc.wait(10), 0)
        ours.close()
        with open(out_path, "rb") as f:
            self.assertEqual(f.read().decode("utf-8"), ROWS_ECHO)

        master, slave = pty.openpty()
        err_path = os.path.join(self.world.root, "stderr.out")
        with open(err_path, "wb") as err:
            proc = self.world.popen(["PIPE", "-p0"], slave, err, foreign)
            os.close(slave)
            shown = read_all(master, proc)
            self.assertEqual(proc.wait(10), 0)
        os.close(master)
        # The terminal turns each line end into CR LF.
        self.assertEqual(shown.decode("utf-8"), ROWS_ECHO.replace("\n", "\r\n"))


STATUS_RE = re.compile(r"Cycle (\d\d:\d\d:\d\d) UTC: statements (\d+) run, (\d+) failed; rows (\d+) read; "
                       r"values (\d+) written, (\d+) refused; took (\d+\.\d\d) s, "
                       r"started (\d+\.\d\d) s late; next (\d\d:\d\d:\d\d) UTC\Z")


def statuses(world):
    return [a[len("STATUS="):] for a in world.notify.assignments() if a.startswith("STATUS=")]


def keepalives(world):
    return world.notify.assignments().count("WATCHDOG=1")


class NotifyTest(ServiceTestCase):
    """A listener on NOTIFY_SOCKET through cycles that succeed, fail, stall and
    move slowly."""

    def test_status_after_each_cycle_and_stopping_at_the_end(self):
        self.rows_world()
        p = self.world.start_quillon(["PIPE", "-p1"])
        p.wait_for(lambda q: sum(1 for t in statuses(self.world) if t.startswith("Cycle")) >= 2, 15,
                   "two cycles' status")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(10), 0)
        told = self.world.notify.assignments()
        self.assertEqual(told[-1], "STOPPING=1", told)
        self.assertLess(told.index("READY=1"), told.index("STOPPING=1"))
        cycles = [STATUS_RE.match(t) for t in statuses(self.world) if t.startswith("Cycle")]
        self.assertTrue(all(cycles), statuses(self.world))
        first, second = cycles[0], cycles[1]
        # Four statements, one failed; four rows, three with a valid address:
        # two written, one refused by its kind tag.
        self.assertEqual(first.groups()[1:6], ("4", "1", "4", "2", "1"))
        # Each status names a later slot as the next; the next cycle runs on it,
        # or on a later one when the machine kept the task from looking in time.
        def seconds(text):
            h, m, s = (int(x) for x in text.split(":"))
            return h * 3600 + m * 60 + s
        self.assertGreater(seconds(first.group(9)), seconds(first.group(1)))
        self.assertGreaterEqual((seconds(second.group(1)) - seconds(first.group(9))) % 86400, 0)
        self.assertLess((seconds(second.group(1)) - seconds(first.group(9))) % 86400, 3600)
        self.assertLessEqual(float(first.group(8)), 5.99)

    def test_a_long_moving_cycle_is_fed_and_the_lost_tm_server_told(self):
        w = self.world
        w.env.update({"WATCHDOG_USEC": "1000000", "RXL_TIMEOUT_MS": "300"})
        tm = w.start_tmserver({})
        # Eight rows, each written to a TM server that no longer answers: each
        # write takes the client's time limit, so the cycle moves, slowly.
        w.db_exec("CREATE TABLE n(i)", "INSERT INTO n VALUES (1), (2), (3), (4), (5), (6), (7), (8)")
        w.write_template("SELECT '#TT', 1, i, 1, i FROM n ORDER BY i")
        p = w.start_quillon(["PIPE", "-p1"])
        p.wait_ready()
        tm.set_faults(["silent"])
        p.wait_for(lambda q: q.stderr.count(texts.ERROR_WORD) >= 1, 15, "the first refused row")
        before = keepalives(w)
        p.wait_for(lambda q: q.stderr.count(texts.ERROR_WORD) >= 8, 15, "the eighth refused row")
        during = keepalives(w) - before
        p.wait_for(lambda q: any("8 refused" in t for t in statuses(w)), 10, "the cycle's status")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(15), 0)
        # Seven rows of 300 ms each with a one-second watchdog: fed meanwhile.
        self.assertGreaterEqual(during, 2, w.notify.assignments())
        lost = [t for t in statuses(w) if t.startswith("TM server lost since ")]
        self.assertTrue(lost, statuses(w))
        self.assertRegex(lost[-1], r"^TM server lost since \d\d:\d\d:\d\d UTC, last error: "
                                   r"(no answer in time|no connection to the TM server) \| ")
        self.assertIn("values 0 written, 8 refused", lost[-1])

    def test_a_statement_blocked_in_the_driver_is_not_fed(self):
        w = self.world
        w.add_sqlite_dsn(plant.DEFAULT_DSN, w.db_path, Timeout="60000")
        w.env["WATCHDOG_USEC"] = "1000000"
        w.db_exec("CREATE TABLE t(v)")
        w.start_tmserver({})
        w.write_template("INSERT INTO t VALUES (1)")
        p = w.start_quillon(["PIPE", "-p1"])
        p.wait_ready()
        lock = w.db()
        lock.execute("BEGIN EXCLUSIVE")
        line = "INSERT INTO t VALUES (1)\n"
        seen = p.stderr.count(line)
        p.wait_for(lambda q: q.stderr.count(line) > seen, 15, "the statement under the lock")
        p.pump(0.05)   # whatever was sent before the statement began
        before = keepalives(w)
        p.pump_for(3.0)
        self.assertEqual(keepalives(w), before, "fed while the statement was blocked")
        self.assertTrue(p.running(), p.stderr)
        lock.execute("COMMIT")
        lock.close()
        p.wait_for(lambda q: keepalives(w) > before, 15, "keep-alives once the statement ran")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(15), 0)
        self.assertNotIn(texts.EXEC_ERROR, p.stderr)
        self.assertIn("statements 1 run, 0 failed", statuses(w)[-1])


class ExplanationTest(ServiceTestCase):
    """The platform's own lines on the real binary."""

    PERIOD_HINT = ('<3>The period option "%s" holds no number, so the period is 0 and the task runs a '
                   'single cycle; the next argument "%s" looks like the period: join it to the option, '
                   'as "%s"\n')

    def test_period_given_apart_from_its_option(self):
        w = self.world
        w.start_tmserver({})
        w.write_template("SELECT 1 WHERE 1 = 0")
        cases = [(["-p", "60"], self.PERIOD_HINT % ("-p", "60", "-p60")),
                 (["/P", "60"], self.PERIOD_HINT % ("/P", "60", "/P60")),
                 (["-p0"], None), (["-p", "60", "-p0"], None)]
        for options, hint in cases:
            with self.subTest(options=options):
                run = w.run_quillon(["PIPE"] + options)
                self.assertExitOk(run)
                if hint is None:
                    self.assertNotIn("period option", run.stderr)
                    continue
                # First of all, and on the error channel: before the gateway's own warning.
                self.assertTrue(run.stderr.startswith(hint), run.stderr)
                self.assertIn(texts.MSG_PERIOD_WARNING, run.stderr)


class TemplateCharsetTest(ServiceTestCase):
    """A template saved as UTF-8: the warning, the conversion that the setting
    asks for, and a character that code page 1251 cannot hold."""

    TEXT = "INSERT INTO t VALUES ('ok');\nINSERT INTO t VALUES ('Привет №1')"
    WARNING = ("<3>The template looks like UTF-8 text (from line 2, column 24) but is read as code page "
               "1251: convert it with iconv -f UTF-8 -t CP1251, or set CDL_TEMPLATE_CHARSET=UTF-8\n")

    def stored(self):
        return [bytes.fromhex(h) for (h,) in self.world.db_rows("SELECT hex(v) FROM t ORDER BY rowid")]

    def test_a_utf8_template_is_warned_of_and_converted_when_asked(self):
        w = self.world
        w.db_exec("CREATE TABLE t(v)")
        w.start_tmserver({})
        w.write_template(self.TEXT.encode("utf-8"))
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertTrue(run.stderr.startswith(self.WARNING + texts.MSG_TEMPLATE % "_QUILLON"), run.stderr)
        self.assertEqual(self.stored()[1], "Привет №1".encode("utf-8"), "read as it stands")

        w.db_exec("DELETE FROM t")
        w.env["CDL_TEMPLATE_CHARSET"] = "UTF-8"
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertNotIn("UTF-8", run.stderr)
        self.assertEqual(self.stored(), [b"ok", "Привет №1".encode("cp1251")])

        # A setting that is not understood leaves the default, and says so.
        w.env["CDL_TEMPLATE_CHARSET"] = "x"
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertTrue(run.stderr.startswith(
            "<3>CDL_TEMPLATE_CHARSET=x is not understood; using the default (code page 1251, with a warning "
            "for UTF-8)\n" + self.WARNING), run.stderr)

        # A code page 1251 template passes without a word.
        w.env.pop("CDL_TEMPLATE_CHARSET")
        w.write_template(self.TEXT)
        run = w.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertTrue(run.stderr.startswith(texts.MSG_TEMPLATE % "_QUILLON"), run.stderr)

    def test_a_character_without_a_place_in_cp1251_fails_the_start(self):
        w = self.world
        tm = w.start_tmserver({})
        w.env["CDL_TEMPLATE_CHARSET"] = "UTF-8"
        for content, why in [
                ("SELECT 1;\n  SELECT 'Grüße'".encode("utf-8"),
                 "The template's character U+00FC at line 2, column 13 has no place in code page 1251"),
                (b"SELECT 1;\nSELECT '\xcf\xf0\xe8'",
                 "The template is not UTF-8 text at line 2, column 9, although CDL_TEMPLATE_CHARSET=UTF-8 "
                 "says it is")]:
            with self.subTest(why=why):
                w.write_template(content)
                run = w.run_quillon(["PIPE", "-p0"])
                self.assertExitOk(run)
                self.assertEqual(run.stderr, "<3>%s\n" % why + texts.MSG_READ_ERROR % "lastquery.sql")
                self.assertFalse(run.ready)
        self.assertEqual(tm.requests(), [], "the TM server is not contacted")

    def test_russian_texts_stay_right_with_few_descriptors(self):
        w = self.world
        w.start_tmserver({})
        w.write_template("SELECT 1")
        wrapper = w.wrapper("few-descriptors", limits=[("RLIMIT_NOFILE", 4)])
        run = w.run_quillon(["PIPE", "-p0"], exe=wrapper)
        self.assertExitOk(run)
        # Start-up fails for want of descriptors; what it says is readable.
        self.assertIn(texts.MSG_STORE_UNREACHABLE % ".", run.stderr)
        self.assertNotIn("\ufffd", run.stderr)


class DatabaseLostTest(ServiceTestCase):
    """A PostgreSQL server of this class's own, stopped under a running gateway
    and started again."""

    @classmethod
    def setUpClass(cls):
        cls.pg = backends.PgServer.private("service-lost")

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def test_a_lost_database_has_a_status_of_its_own_until_it_is_back(self):
        w = self.world
        self.pg.psql("CREATE TABLE beat(n serial, v int)")
        self.pg.add_dsn(w, "QPG", backends.unique("service"), pqopt="connect_timeout=5")
        w.start_tmserver({})
        w.write_template("INSERT INTO beat(v) VALUES (1)")
        p = w.start_quillon(["PIPE", "-p1", "-dDSN=QPG"])
        p.wait_for(lambda q: any(t.startswith("Cycle") for t in statuses(w)), 20, "a cycle's status")
        self.pg.stop()
        p.wait_for(lambda q: sum(1 for t in statuses(w) if t.startswith("Database lost")) >= 3, 30,
                   "the lost database's status")
        self.pg.resume()
        told = len(statuses(w))
        p.wait_for(lambda q: any(t.startswith("Cycle") and "statements 1 run, 0 failed" in t
                                 for t in statuses(w)[told:]), 30, "the database back")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(15), 0)

        lost = [t for t in statuses(w) if t.startswith("Database lost")]
        for text in lost:
            self.assertRegex(text, r"^Database lost since (\d\d:\d\d:\d\d) UTC, last error: \S.* \| Cycle ")
        # Since the first loss, whatever the later errors.
        self.assertEqual(len({t.split(",")[0] for t in lost}), 1, lost)
        # The failed cycles count their failed statement.
        self.assertTrue(any("statements 1 run, 1 failed" in t for t in lost), lost)
        self.assertIn(texts.REOPEN_ERROR, p.stderr)


if __name__ == "__main__":
    unittest.main()
