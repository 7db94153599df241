#!/usr/bin/python3
"""Faults made for real around a running gateway: the TM server killed or gone
silent, the database server killed in a statement or a fetch and down for a few
cycles, a database that stalls on a lock, a stop request during a long cycle, and
the local faults of start-up (an unreadable store, a full disk)."""

import os
import shutil
import signal
import subprocess
import time
import unittest

import faultlib
from faultlib import UNIX_TIME, FaultTestCase, Trigger, collapse, events
from backends import PgServer, unique
from plant import wait_until
import plant
import texts

# Each call to the TM server waits this long at most.
RXL_TIMEOUT_MS = 500


def analog_values(tm):
    return [l.split()[4] for l in tm.writes()]


class TmServerFaultTest(FaultTestCase):
    """SQLite; the TM server goes away, or stops answering, for a few cycles."""

    def test_tm_server_faults_during_a_run(self):
        def kill(w, tm):
            tm.proc.kill()
            tm.proc.wait(5)

        def restart(w, tm):
            return w.start_tmserver({"T.P1": "42.5"}, pipe=tm.pipe)

        def silence(w, tm):
            tm.set_faults(["silent"])

        def speak(w, tm):
            tm.set_faults([])
            return tm

        for name, inflict, restore in [("killed, started again", kill, restart),
                                       ("silent, then answering", silence, speak)]:
            with self.subTest(name):
                w = self.world
                w.env["RXL_TIMEOUT_MS"] = str(RXL_TIMEOUT_MS)
                w.db_exec("DROP TABLE IF EXISTS h", "CREATE TABLE h(at INTEGER, v)")
                pipe = "P" + str(len(w.tmservers))
                tm = w.start_tmserver({"T.P1": "42.5"}, pipe=pipe)
                w.write_template("INSERT INTO h(at, v) VALUES (%s, '%%T.P1%%');\n"
                                 "SELECT '#TT', 1, 2, 3, 7" % UNIX_TIME, pipe=pipe)
                p = w.start_quillon([pipe, "-p1"])
                p.wait_for(lambda q: q.stderr.count(" OK\n") == 2, 30, "two cycles")
                inflict(w, tm)
                faulted = time.time()
                p.wait_for(lambda q: q.stderr.count(texts.ERROR_WORD) == 2, 30, "two cycles without answers")
                tm = restore(w, tm)
                p.wait_for(lambda q: q.stderr.count(" OK\n") == 4, 30, "two cycles after the server is back")
                p.signal(signal.SIGTERM)
                stop = time.time()
                p.wait_for_stderr(texts.MSG_END_STOP, 60)
                ended = time.time()
                self.assertEqual(p.wait_exit(60), 0)
                # No cycle waits longer than its calls' time limits: one field, one
                # row. Judged at the end of the loop (the exit after it, a sanitized
                # build's leak check included, is the machine's); the rest of the
                # bound is for a loaded machine and stays below two calls at the
                # default time limit.
                self.assertLess(ended - stop, 4.0 + 2 * RXL_TIMEOUT_MS / 1000.0)
                self.assertNoSanitizerReport(p.stderr)

                # Fields give ERR while the server is gone and the rows are refused;
                # once it is back, values and writes again, without help from the gateway.
                self.assertRegex(" ".join(events(p.stderr)),
                                 r"^START (X:INSERT X:SELECT OK ){2,}(X:INSERT X:SELECT BAD ){2,}"
                                 r"(X:INSERT X:SELECT OK ){2}END$", p.stderr)
                rows = w.db_rows("SELECT at, v FROM h ORDER BY rowid")
                values = "".join("v" if v == "42.5" else "E" if v == "ERR" else "?" for _, v in rows)
                self.assertRegex(values, r"^vv+EE+vv$", rows)
                stamps = [at for at, _ in rows]
                self.assertEqual(stamps, sorted(set(stamps)), rows)
                if name.startswith("killed"):
                    # A refused connect costs nothing: not one slot is missed.
                    self.assertEqual(stamps, list(range(stamps[0], stamps[0] + len(stamps))), rows)
                else:
                    # The server read the calls and let them run into their time limit.
                    self.assertTrue(any(l.endswith("-> silent") for l in tm.log_lines()))
                self.assertEqual(analog_values(tm)[-2:], ["7", "7"])
                tm.stop()


class DatabaseKilledTest(FaultTestCase):
    """The PostgreSQL server (postmaster and every backend) killed with SIGKILL in
    the middle of a statement, left down for a few cycles, then started again."""

    @classmethod
    def setUpClass(cls):
        cls.pg = PgServer.private("killed", 1)

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def test_server_killed_then_back(self):
        big = 200000
        cases = [
            ("during a statement",
             "SELECT pg_sleep(CASE WHEN (SELECT count(*) FROM log) = 1 THEN 30 ELSE 0 END)",
             lambda app, tm: bool(self.pg.psql_super(
                 "SELECT pid FROM pg_stat_activity WHERE application_name = '%s' AND query LIKE "
                 "'%%pg_sleep%%' AND state = 'active'" % app)),
             r"START X:INSERT X:SELECT ERR CLOSE REOPEN X:SELECT REOPENERR "),
            ("during a fetch",
             "SELECT '#TT', 1, 2, 3, g FROM generate_series(1, CASE WHEN (SELECT count(*) FROM log) = 1 "
             "THEN %d ELSE 3 END) g ORDER BY g" % big,
             lambda app, tm: any(l.startswith("ANALOG") for l in tm.log_lines()),
             r"START X:INSERT X:SELECT OK\*\d+ ERR CLOSE REOPEN X:SELECT REOPENERR "),
        ]
        for name, query, ready, fault_cycle in cases:
            with self.subTest(name):
                w = self.world
                app = unique("killed")
                self.pg.psql("DROP TABLE IF EXISTS log; CREATE TABLE log(n serial, tag text)")
                self.pg.add_dsn(w, "QFPG", app, UseDeclareFetch=1, Fetch=100)
                tm = w.start_tmserver(pipe="P" + str(len(w.tmservers)))
                w.write_template("INSERT INTO log(tag) VALUES ('before');\n%s;\n"
                                 "INSERT INTO log(tag) VALUES ('after')" % query, pipe=tm.pipe)
                cut = Trigger(lambda: ready(app, tm), self.pg.kill)
                cut.start()
                p = w.start_quillon([tm.pipe, "-p1", "-dDSN=QFPG"])
                cut.check()
                p.wait_for(lambda q: q.stderr.count(texts.REOPEN_ERROR) >= 3, 40, "cycles without the server")
                first_pass = len(tm.writes())
                self.pg.resume()
                wait_until(lambda: self.pg.psql("SELECT count(*) FROM log WHERE tag = 'after'") == [("2",)],
                           20, "two cycles after the server is back")
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(60), 0)
                self.assertNoSanitizerReport(p.stderr)

                # The cut statement is reported and started again after a reopening,
                # which fails: the rest of the batch is dropped; each later cycle tries
                # the open with its first statement until the server is back.
                tail = r"(X:INSERT REOPENERR ){2,}(X:INSERT X:SELECT (OK\*3 )?X:INSERT ){2,}END"
                self.assertRegex(" ".join(collapse(events(p.stderr))), "^" + fault_cycle + tail + "$",
                                 p.stderr[-5000:])
                # A backend that outlives its postmaster by a moment says 57P01 before it
                # dies (the dead connection makes it a lost link); one killed first, 08S01.
                self.assertRegex(p.stderr, r"<3>SQLSTATE (08S01|57P01)", p.stderr[-5000:])
                # What was committed before the fault stays, once; nothing of the cut cycle after it.
                tags = [r[0] for r in self.pg.psql("SELECT tag FROM log ORDER BY n")]
                self.assertEqual(tags[:1], ["before"])
                self.assertEqual(tags[1:], ["before", "after"] * ((len(tags) - 1) // 2), tags)
                # Rows read before the kill reached the TM server once each, in order.
                values = [int(v) for v in analog_values(tm)]
                self.assertEqual(values[:first_pass], list(range(1, first_pass + 1)))
                self.assertLess(first_pass, big)
                self.assertEqual(self.pg.sessions(app), [])
                tm.stop()


class DatabaseStallTest(FaultTestCase):
    """A statement that waits on a lock that a second session holds. The gateway
    sets no time limit of its own: without one of the server's, the statement
    waits as long as the lock is held, and a stop request waits with it."""

    # Long enough for a start-up on a loaded machine (the statement must meet
    # the lock); the statement-timeout case holds it far longer than its cycle
    # and its exit can take, even in a sanitized build, and ends it afterwards.
    LOCK_SECONDS = 10.0
    LOCK_SECONDS_CUT = 60.0

    def setUp(self):
        super().setUp()
        self.pg = PgServer.shared()
        self.table = unique("stall")
        self.pg.psql("CREATE TABLE %s(n serial, v text)" % self.table)

    def test_stall_with_and_without_a_statement_timeout(self):
        cases = [
            ("no limit", {}, "START X:INSERT X:SELECT OK END", [("stalled",)]),
            ("statement_timeout 1 s",
             {"ConnSettings": "SET client_encoding TO WIN1251; SET statement_timeout TO 1000"},
             "START X:INSERT ERR X:SELECT OK END", []),
        ]
        for name, options, expected, rows in cases:
            with self.subTest(name):
                w = self.world
                app = unique("stall")
                self.pg.psql("TRUNCATE %s" % self.table)
                self.pg.add_dsn(w, "QFPG", app, **options)
                tm = w.start_tmserver(pipe="P" + str(len(w.tmservers)))
                w.write_template("INSERT INTO %s(v) VALUES ('stalled');\nSELECT '#TT', 1, 2, 3, 1"
                                 % self.table, pipe=tm.pipe)
                seconds = self.LOCK_SECONDS_CUT if options else self.LOCK_SECONDS
                lock = self.pg.hold_lock(self.table, seconds)
                locked_until = time.time() + seconds
                p = w.start_quillon([tm.pipe, "-p1", "-dDSN=QFPG"])
                self.pg.wait_session(app, "INSERT%", timeout=30)
                p.signal(signal.SIGTERM)
                asked = time.time()
                self.assertEqual(p.wait_exit(60), 0)
                ended = time.time()
                lock_held_at_end = lock.poll() is None
                if options:
                    self.pg.psql_super(
                        "SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                        "WHERE c.relname = '%s' AND l.mode = 'AccessExclusiveLock' AND l.granted" % self.table)
                lock.wait(30)
                self.assertEqual(" ".join(events(p.stderr)), expected, p.stderr)
                self.assertEqual(self.pg.psql("SELECT v FROM %s" % self.table), rows)
                if options:
                    self.assertIn("<3>SQLSTATE 57014", p.stderr)
                    # Cut by the server's time limit: over while the lock was still held.
                    self.assertTrue(lock_held_at_end, "the gateway waited for the lock")
                else:
                    # The stop request is seen only once the stalled cycle is over.
                    self.assertGreaterEqual(ended, locked_until - 0.2)
                    self.assertGreater(ended - asked, 1.0)
                self.assertEqual(self.pg.sessions(app), [])


class StopDuringCycleTest(FaultTestCase):
    """SIGTERM or SIGINT while a cycle runs: the cycle ends, then the task."""

    def test_stop_signals_during_a_long_cycle(self):
        pg = PgServer.shared()
        table = unique("stop")
        pg.psql("CREATE TABLE %s(n serial, v text)" % table)
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                w = self.world
                app = unique("stop")
                pg.psql("TRUNCATE %s" % table)
                pg.add_dsn(w, "QFPG", app)
                tm = w.start_tmserver({"T.P1": "3"}, pipe=sig.name)
                w.write_template("INSERT INTO %s(v) VALUES ('a');\nSELECT pg_sleep(1.5);\n"
                                 "INSERT INTO %s(v) VALUES ('b');\nSELECT '#TT', 1, 2, 3, %%T.P1%%"
                                 % (table, table), pipe=tm.pipe)
                p = w.start_quillon([tm.pipe, "-p1", "-dDSN=QFPG"])
                pg.wait_session(app, "%pg_sleep%", timeout=30)
                p.signal(sig)
                self.assertEqual(p.wait_exit(60), 0)
                self.assertEqual(" ".join(events(p.stderr)), "START X:INSERT X:SELECT X:INSERT X:SELECT OK END",
                                 p.stderr)
                self.assertTrue(p.stderr.endswith(texts.MSG_END_STOP), p.stderr)
                self.assertEqual(pg.psql("SELECT v FROM %s ORDER BY n" % table), [("a",), ("b",)])
                self.assertEqual(pg.sessions(app), [])
                lines = tm.wait_for_log("DISCONNECT")
                self.assertEqual(lines[-2:], ["ANALOG 1 2 3 3 N/A -> 1", "DISCONNECT"])


class LocalFaultTest(FaultTestCase):
    """Faults of start-up on the machine itself. The tests run as root, which reads
    any file whatever its mode, so an unreadable store is one that is not a folder
    or that is gone."""

    def assertEndsBeforeConnecting(self, run, tm):
        self.assertExitOk(run)
        self.assertAllLinesTagged(run.stderr)
        self.assertIn("<3>", run.stderr)
        self.assertNotIn(texts.MSG_TM_CONNECTED, run.stderr)
        self.assertNotIn("CONNECT", tm.log_lines())
        self.assertFalse(os.path.exists(self.world.db_path))
        self.assertNoSanitizerReport(run.stderr)

    def test_store_unreadable(self):
        w = self.world
        tm = w.start_tmserver()
        w.write_template("SELECT 1")
        a_file = os.path.join(w.root, "not-a-folder")
        with open(a_file, "w") as f:
            f.write("x")
        for name, prepare in [("store is a file", lambda: w.env.update(CDL_CONFIG_ROOT=a_file)),
                              ("store vanished", lambda: w.env.update(CDL_CONFIG_ROOT=w.config_root + ".gone"))]:
            with self.subTest(name):
                prepare()
                run = w.run_quillon(["PIPE", "-p1"])
                self.assertEndsBeforeConnecting(run, tm)
                self.assertIn(texts.MSG_STORE_UNREACHABLE % ".", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(w.root, "lastquery.sql")))

    def test_full_disk_for_the_local_copy(self):
        w = self.world
        tm = w.start_tmserver()
        w.write_template(("INSERT INTO nowhere VALUES ('%s');\n" % ("x" * 1000)) * 300)
        small = os.path.join(w.root, "small")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small],
                                 capture_output=True).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", "-l", small], capture_output=True)
        limited = os.path.join(w.root, "limited")
        os.mkdir(limited)
        cases = [("tmpfs of 64 KiB", small, w.wrapper("run-small", chdir=small), "No space left on device"),
                 ("file-size limit of 64 KiB", limited, w.wrapper("run-limited", chdir=limited, fsize=65536),
                  "File too large")]
        for name, folder, exe, reason in cases:
            with self.subTest(name):
                if folder == small and not mounted:
                    self.skipTest("mount of a tmpfs refused here")
                run = w.run_quillon(["PIPE", "-p1"], exe=exe)
                self.assertEndsBeforeConnecting(run, tm)
                self.assertIn(texts.MSG_FETCH_FAILED % ("TM_SERVER\\PIPE\\_QUILLON", ".",
                                                        "cannot write the local copy: " + reason), run.stderr)
                # Neither the local copy nor a part of it is left behind.
                self.assertEqual(os.listdir(folder), [])

    def test_template_vanishing_between_fetch_and_read(self):
        self.skipTest("the local copy is fetched and read within one call of the gateway, "
                      "with nothing in between that a test could hook; not reachable from outside")


if __name__ == "__main__":
    unittest.main()
