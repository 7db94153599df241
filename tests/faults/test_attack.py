#!/usr/bin/python3
"""Attacks on the real gateway from around it: an ODBC driver that misbehaves
(lengths that are no lengths, exceptions, messages past the interface's range),
standard descriptors handed over closed, a working folder that another user
locks, a file-size limit, memory that runs out at start-up, and stores that
others may change."""

import os
import resource
import signal
import subprocess
import sys
import time
import unittest

import faultlib
from faultlib import FaultTestCase, events
from backends import PgServer, unique
from plant import wait_until
import backends
import plant
import texts

HOSTILE_DRIVER = os.environ.get("HOSTILE_DRIVER", "")


class HostileWorld(faultlib.FaultPlant):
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
        self.world.dsns[plant.DEFAULT_DSN] = {"Driver": "Hostile"}
        self.world._write_odbc_files()

    def run_hostile(self, tm, settings):
        w = self.world
        for key in ("HOSTILE_LENGTH", "HOSTILE_PIECE", "HOSTILE_THROW", "HOSTILE_MESSAGE", "HOSTILE_ROW"):
            w.env.pop(key, None)
        w.env.update(settings)
        mark = len(tm.writes())
        run = w.run_quillon(["PIPE", "-p0"], timeout=60)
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
             texts.EXEC_ERROR + "The ODBC driver gave an invalid length for a column value\n"),
            ("exception in SQLGetData", {"HOSTILE_THROW": "getdata"}, [],
             texts.EXEC_ERROR + "the hostile driver threw in SQLGetData\n"),
            ("exception in SQLExecDirect", {"HOSTILE_THROW": "execute"}, [],
             texts.EXEC_ERROR + "the hostile driver threw in SQLExecDirect\n"),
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
                lines = [l for l in run.stderr.split("\n") if l.startswith(texts.EXEC_ERROR)]
                # Compared by length first, so that a failure does not print 32 kB.
                self.assertEqual([len(l) for l in lines], [len(texts.EXEC_ERROR) + len(shown)], run.stderr[:2000])
                self.assertEqual(lines[0], texts.EXEC_ERROR + shown)
                self.assertNotIn("\x00", run.stderr)


def closing(descriptors):
    """A preexec function that closes the given standard descriptors."""
    def close():
        for d in descriptors:
            os.close(d)
    return close


class ClosedDescriptorTest(FaultTestCase):
    """Started with some of descriptors 0, 1 and 2 closed, against the real
    tmserver and PostgreSQL: neither may see a byte of the task's own texts."""

    @classmethod
    def setUpClass(cls):
        cls.pg = PgServer.private("closed", 2)

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def server_log(self):
        with open(os.path.join(self.pg.dir, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_closed_standard_descriptors(self):
        w = self.world
        for name, closed in [("0 and 2 closed", (0, 2)), ("0, 1 and 2 closed", (0, 1, 2))]:
            with self.subTest(name):
                app = unique("closed")
                table = unique("beat")
                self.pg.psql("CREATE TABLE %s(n serial, v text)" % table)
                # Time limits far beyond need: with its channels closed, a start-up
                # that gave up on a loaded machine could not say why.
                self.pg.add_dsn(w, "QFPG", app, pqopt="connect_timeout=60 application_name=%s" % app)
                w.env["RXL_TIMEOUT_MS"] = "60000"
                tm = w.start_tmserver({"T.P1": "5"}, pipe=app)
                w.write_template("INSERT INTO %s(v) VALUES (%%T.P1%%);\n"
                                 "SELECT '#TT', 1, 2, 3, count(*) FROM %s" % (table, table), pipe=app)
                log_mark = len(self.server_log())
                stdout = subprocess.DEVNULL if 1 in closed else subprocess.PIPE
                proc = subprocess.Popen([plant.QUILLON_BIN, app, "-p1", "-dDSN=QFPG"], env=w.env, cwd=w.root,
                                        stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL,
                                        preexec_fn=closing(closed), start_new_session=True)
                try:
                    # Generous: a sanitized start-up on a loaded machine is slow, and only
                    # the outcome is judged.
                    wait_until(lambda: len(tm.writes()) >= 3 or proc.poll() is not None, 90, "three cycles")
                    self.assertIsNone(proc.poll(), "the task ended by itself")
                    proc.send_signal(signal.SIGTERM)
                    out, _ = proc.communicate(timeout=10)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 0)
                # Every request reached the TM server whole, and nothing else did.
                self.assertEqual([l for l in tm.log_lines() if "ERROR" in l], [])
                self.assertEqual([l.split()[4] for l in tm.writes()][:3], ["1", "2", "3"])
                # The database saw nothing but the gateway's statements.
                self.assertNotIn("invalid frontend message", self.server_log()[log_mark:])
                rows = self.pg.psql("SELECT v FROM %s ORDER BY n" % table)
                self.assertGreaterEqual(len(rows), 3)
                self.assertEqual(set(rows), {("5",)})
                if out is not None:
                    # The console is the only text on standard output.
                    self.assertTrue(out.startswith(b"\n#TT 1 2 3 1 \n"), out[:300])
                    self.assertNotIn(b"SQL", out)
                tm.stop()


class FileSizeLimitTest(FaultTestCase):
    """Under a file-size limit (RLIMIT_FSIZE) with SIGXFSZ at its default, as a
    service manager's LimitFSIZE= leaves it: a write past the limit fails and is
    reported, and the task is never killed."""

    def limited(self, name, size, chdir):
        """A program that starts quillon in chdir under a file-size limit of size."""
        return self.world.wrapper(name, chdir=chdir, fsize=size, xfsz_ignored=False)

    def test_limit_met_by_the_local_copy_and_by_the_database(self):
        w = self.world
        tm = w.start_tmserver()
        folder = os.path.join(w.root, "work")
        os.mkdir(folder)
        exe = self.limited("run-limited", 64 * 1024, folder)

        # The local copy of a 300 kB template.
        w.write_template(("INSERT INTO nowhere VALUES ('%s');\n" % ("x" * 1000)) * 300)
        run = w.run_quillon(["PIPE", "-p0"], exe=exe, timeout=60)
        self.assertExitOk(run)
        self.assertIn(texts.MSG_FETCH_FAILED % ("TM_SERVER\\PIPE\\_QUILLON", ".",
                                                "cannot write the local copy: File too large"), run.stderr)
        self.assertEqual(os.listdir(folder), [])

        # SQLite growing its file past the limit in a cycle; the batch goes on.
        w.db_exec("CREATE TABLE big(v)", "CREATE TABLE small(v)")
        w.write_template("INSERT INTO big VALUES (zeroblob(200000));\nINSERT INTO small VALUES (1)")
        run = w.run_quillon(["PIPE", "-p0"], exe=exe, timeout=60)
        self.assertExitOk(run)
        self.assertNoSanitizerReport(run.stderr)
        self.assertEqual(" ".join(events(run.stderr)), "START X:INSERT ERR X:INSERT")
        self.assertEqual(w.db_rows("SELECT count(*) FROM big"), [(0,)])
        self.assertEqual(w.db_rows("SELECT v FROM small"), [(1,)])
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(tm.writes(), [])


HOLD_LOCK = ("import fcntl, os, sys, time\n"
             "path = sys.argv[1]\n"
             "fd = os.open(path, os.O_RDONLY | (0 if os.path.isdir(path) else os.O_CREAT), 0o600)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "time.sleep(300)\n")


class WorkingFolderLockTest(FaultTestCase):
    """The working folder's lock: another user's lock on the folder holds
    nothing up; a sibling that keeps the lock is waited for, with a word on the
    error channel, at most for the time limit, and a stop request ends the wait."""

    def hold(self, path, user=None):
        proc = subprocess.Popen(["/usr/bin/python3", "-c", HOLD_LOCK, path], user=user,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline(), b"held\n")
        return proc

    def test_foreign_and_sibling_locks(self):
        w = self.world
        tm = w.start_tmserver({"T.P1": "3"})
        w.write_template("SELECT '#TT', 1, 2, 3, %T.P1%")
        folder = os.path.join(w.root, "work")
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        exe = w.wrapper("run-in-work", chdir=folder)
        waiting = ("<3>Waiting for another task of this working folder to give back its lock file "
                   ".lastquery.sql.lock\n")

        # Another user holds a lock on the folder itself, for longer than the test.
        if backends.IS_ROOT:
            self.hold(folder, user="nobody")
        run = w.run_quillon(["PIPE", "-p0"], exe=exe, timeout=60)
        self.assertExitOk(run)
        self.assertNotIn(waiting, run.stderr)
        self.assertEqual(tm.writes(), ["ANALOG 1 2 3 3 N/A -> 1"])
        self.assertEqual(os.listdir(folder), [])

        # A sibling of this user keeps the lock file: the wait is said, and ends at the limit...
        sibling = self.hold(os.path.join(folder, ".lastquery.sql.lock"))
        w.env["CDL_LOCK_TIMEOUT_MS"] = "500"
        run = w.run_quillon(["PIPE", "-p0"], exe=exe, timeout=60)
        self.assertExitOk(run)
        self.assertChannelsInOrder(run.stderr, [
            waiting, "<3>The lock file .lastquery.sql.lock of the working folder was not given back within 500 ms\n"])
        self.assertNotIn(texts.MSG_TM_CONNECTED, run.stderr)
        self.assertEqual(len(tm.writes()), 1)

        # ...or at a stop request.
        w.env["CDL_LOCK_TIMEOUT_MS"] = "600000"
        p = w.start_quillon(["PIPE", "-p0"], exe=exe)
        p.wait_for_stderr(waiting, 60)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(60), 0)
        self.assertIn("<3>The wait for the lock file .lastquery.sql.lock of the working folder ended by a stop "
                      "request\n", p.stderr)
        self.assertNotIn(texts.MSG_TM_CONNECTED, p.stderr)

        # Once the sibling lets go, the waiting task goes on.
        p = w.start_quillon(["PIPE", "-p0"], exe=exe)
        p.wait_for_stderr(waiting, 60)
        sibling.kill()
        self.assertEqual(p.wait_exit(60), 0)
        self.assertEqual(len(tm.writes()), 2)


class StartupAttackTest(FaultTestCase):
    """Start-up in a hostile setting: too little memory for the template, a
    working folder that is the template's own folder, stores others may change."""

    def test_out_of_memory_for_the_template(self):
        if faultlib.sanitized(plant.QUILLON_BIN):
            self.skipTest("an address-space limit and the sanitizers' shadow memory do not mix")
        w = self.world
        tm = w.start_tmserver()
        # 96 MB (sparse in the store) against an address space of 64 MB.
        with open(w.write_template(b""), "wb") as f:
            f.truncate(96 << 20)
        folder = os.path.join(w.root, "work")
        os.mkdir(folder)
        exe = w.wrapper("run-small", chdir=folder, limits=[("RLIMIT_AS", 64 << 20)])
        run = w.run_quillon(["PIPE", "-p0"], exe=exe, timeout=60)
        self.assertExitOk(run)
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(run.stderr, texts.MSG_OUT_OF_MEMORY)
        self.assertEqual(tm.requests(), [])

    def test_local_copy_that_is_the_template_itself(self):
        w = self.world
        tm = w.start_tmserver()
        template = w.write_template("SELECT 1", name="lastquery.sql")
        exe = w.wrapper("run-in-store", chdir=os.path.dirname(template))
        run = w.run_quillon(["PIPE", "-p0", "/flastquery.sql"], exe=exe, timeout=60)
        self.assertExitOk(run)
        self.assertIn(texts.MSG_FETCH_FAILED % ("TM_SERVER\\PIPE\\lastquery.sql", ".",
                                                "the local copy would be the fetched file itself"), run.stderr)
        with open(template, "rb") as f:
            self.assertEqual(f.read(), b"SELECT 1")
        self.assertEqual(tm.requests(), [])

    def test_stores_that_others_may_change(self):
        w = self.world
        w.start_tmserver()
        template = w.write_template("SELECT 1")
        cases = [
            ("a store others may write", lambda: os.chmod(w.config_root, 0o777),
             "<3>Warning: others may write to the configuration store %s\n" % w.config_root),
            ("a template others may write", lambda: os.chmod(template, 0o666),
             "<3>Warning: others may write to the file TM_SERVER\\PIPE\\_QUILLON of the configuration store\n"),
            ("a template of another user", lambda: os.chown(template, 65534, 65534),
             "<3>Warning: the file TM_SERVER\\PIPE\\_QUILLON of the configuration store belongs to another user\n"),
        ]
        for name, change, warning in cases:
            with self.subTest(name):
                if name.endswith("another user") and not backends.IS_ROOT:
                    self.skipTest("only root can give a file away")
                os.chmod(w.config_root, 0o755)
                os.chmod(template, 0o644)
                change()
                run = w.run_quillon(["PIPE", "-p0"], timeout=60)
                self.assertExitOk(run)
                # Said before the template is named, and the template is still used.
                self.assertChannelsInOrder(run.stderr, [warning, texts.MSG_TEMPLATE % "_QUILLON",
                                                        texts.MSG_TM_CONNECTED])
                self.assertEqual(run.stderr.count("Warning"), 1, run.stderr)

    def test_without_proc(self):
        if faultlib.sanitized(plant.QUILLON_BIN):
            self.skipTest("the sanitizers read their options and the threads from /proc")
        unshare = "/usr/bin/unshare"
        if not backends.IS_ROOT or subprocess.run([unshare, "-m", "true"], capture_output=True).returncode:
            self.skipTest("a mount namespace of its own is not allowed here")
        w = self.world
        w.start_tmserver()
        w.write_template("SELECT 1")
        inner, exe = os.path.join(w.root, "without-proc"), os.path.join(w.root, "run-without-proc")
        with open(inner, "w") as f:
            f.write("#!/bin/sh\numount -l /proc || exit 99\nexec %s \"$@\"\n" % plant.QUILLON_BIN)
        with open(exe, "w") as f:
            f.write("#!/bin/sh\nexec %s -m %s \"$@\"\n" % (unshare, inner))
        os.chmod(inner, 0o755)
        os.chmod(exe, 0o755)
        run = w.run_quillon(["PIPE", "-p0"], exe=exe, timeout=60)
        self.assertExitOk(run)
        # The program's name comes from the path it was started by, which the
        # kernel keeps without /proc; the TM link needs /proc and says so.
        self.assertChannelsInOrder(run.stderr, [
            texts.MSG_TEMPLATE % "_QUILLON",
            "<3>The TM server's socket is reached through /proc/self/fd, which cannot be read: "
            "No such file or directory\n",
            texts.MSG_TM_ABSENT])
        self.assertNotIn("/proc/self/exe", run.stderr)


if __name__ == "__main__":
    unittest.main()
