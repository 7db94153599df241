#!/usr/bin/python3
"""Start-up of the real quillon: the usage text, a full start-up, and each way in
which start-up fails, with its message, its channel and what it leaves untouched."""

import os
import re
import shutil
import subprocess
import unittest

import plant
import texts
from texts import MSG_DB_CONNECTED, MSG_PERIOD, MSG_PERIOD_WARNING, MSG_TEMPLATE, MSG_TM_ABSENT, MSG_TM_CONNECTED, MSG_END_ONCE

USAGE = "Vantorel ODBC gateway\nUsage:\tQuillon.exe pipe_name [\\\\machine_name] <list_of_args>\n"


class UsageTest(plant.PlantTestCase):

    def test_no_argument_gives_usage_only(self):
        tm = self.world.start_tmserver()
        run = self.world.run_quillon([])
        self.assertExitOk(run)
        self.assertEqual(run.stdout, USAGE)
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.notify, [], "the process monitor is not contacted")
        self.assertEqual(tm.requests(), [])

    def test_usage_to_a_closed_pipe_ends_normally(self):
        # The reader is gone before the text is written: the write fails, and
        # the process must not die of SIGPIPE (which subprocess restores to
        # its default in the child).
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            run = subprocess.run([plant.QUILLON_BIN], stdin=subprocess.DEVNULL, stdout=write_end,
                                 stderr=subprocess.PIPE, env=self.world.env, cwd=self.world.root,
                                 timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")


class StartupTest(plant.PlantTestCase):

    def test_successful_start_up_with_period_zero(self):
        tm = self.world.start_tmserver()
        self.world.write_template("SELECT 1 WHERE 1 = 0")
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertAllLinesTagged(run.stderr)
        start = (MSG_TEMPLATE % "_QUILLON" + MSG_PERIOD_WARNING + MSG_TM_CONNECTED
                 + MSG_DB_CONNECTED + MSG_PERIOD % 0)
        self.assertTrue(run.stderr.startswith(start), run.stderr)
        self.assertTrue(run.stderr.endswith(MSG_END_ONCE), run.stderr)

        # Ready only once both connections stand and the milestones are written.
        self.assertTrue(run.ready, run.notify)
        self.assertIn(MSG_TM_CONNECTED + MSG_DB_CONNECTED + MSG_PERIOD % 0, run.ready_after)
        self.assertEqual(run.notify.count("READY=1"), 1)
        status = [a for a in run.notify if a.startswith("STATUS=")]
        self.assertTrue(any("<ODBC>" in s for s in status), run.notify)

        self.assertEqual(tm.requests()[0], "HELLO <ODBC> -> 1")
        tm.wait_for_log("DISCONNECT")  # the TM link is closed at shutdown
        self.assertFalse(os.path.exists(os.path.join(self.world.root, "lastquery.sql")),
                         "the local copy of the template is deleted")

    def test_template_name_comes_from_program_name_or_option(self):
        # The naming rules are the unit tests'; here the real process names the
        # template after its own file, or after the link it was started by, and
        # an option's name with a sub-folder is found in the store.
        # (program file name, made as, extra arguments, name in the store, name in the message)
        cases = [
            ("plant.gw.exe", "copy", [], "_PLANT.GW.CFG", "_PLANT.GW.CFG"),
            ("Second.Plant.Exe", "link", [], "_SECOND.PLANT.CFG", "_SECOND.PLANT.CFG"),
            ("quillon", "copy", ["/fone.sql", "/Fsub\\two.sql"], "sub\\two.sql", "sub\\two.sql"),
        ]
        self.world.start_tmserver()
        bin_dir = os.path.join(self.world.root, "bin")
        os.mkdir(bin_dir)
        for program, made_as, extra, stored, shown in cases:
            with self.subTest(program=program, extra=extra):
                exe = os.path.join(bin_dir, program)
                if made_as == "link":
                    os.symlink(os.path.abspath(plant.QUILLON_BIN), exe)
                elif not os.path.exists(exe):
                    shutil.copy(plant.QUILLON_BIN, exe)
                self.world.write_template("SELECT 1 WHERE 1 = 0", name=stored)
                run = self.world.run_quillon(["PIPE", "-p0"] + extra, exe=exe)
                self.assertExitOk(run)
                self.assertTrue(run.stderr.startswith(MSG_TEMPLATE % shown), run.stderr)
                self.assertIn(MSG_END_ONCE, run.stderr)
                os.unlink(os.path.join(self.world.config_root, "TM_SERVER", "PIPE",
                                       *stored.split("\\")))

    def test_empty_template_starts_and_runs_nothing(self):
        tm = self.world.start_tmserver()
        self.world.write_template(b"")
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertTrue(run.ready)
        self.assertNotIn(texts.EXECUTING, run.stderr)
        self.assertTrue(run.stderr.endswith(MSG_PERIOD % 0 + MSG_END_ONCE), run.stderr)
        self.assertEqual(tm.evaluations(), [])

    def test_template_keeps_cr_lf_and_ends_at_nul(self):
        self.world.db_exec("CREATE TABLE t(v)")
        self.world.start_tmserver()
        self.world.write_template(b"INSERT INTO t(v)\r\nVALUES (1);\r\n"
                                  b"INSERT INTO t(v) VALUES (2)\r\n\x00;"
                                  b"INSERT INTO t(v) VALUES (3);")
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertEqual(self.world.db_rows("SELECT v FROM t ORDER BY rowid"), [(1,), (2,)])
        # The line end inside the statement reaches the database and the log as it is.
        self.assertIn(texts.EXECUTING + "<7>INSERT INTO t(v)\r\n<7>VALUES (1)\n", run.stderr)
        self.assertIn(texts.statement_line("INSERT INTO t(v) VALUES (2)"), run.stderr)
        self.assertNotIn("VALUES (3)", run.stderr)


class StartupFailureTest(plant.PlantTestCase):

    def assertFailedBeforeReady(self, run):
        self.assertExitOk(run)
        self.assertFalse(run.ready, "READY=1 after a failed start-up: %r" % run.notify)
        self.assertNotIn(MSG_DB_CONNECTED, run.stderr)
        self.assertNotIn(texts.EXECUTING, run.stderr)

    def test_template_missing_from_store(self):
        tm = self.world.start_tmserver()
        self.world.make_pipe_folder()
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertFailedBeforeReady(run)
        m = re.fullmatch(texts.pattern(texts.MSG_FETCH_FAILED, re.escape("TM_SERVER\\PIPE\\_QUILLON"), r"\.", "(.*)"),
                         run.stderr)
        self.assertIsNotNone(m, run.stderr)
        self.assertTrue(m.group(1).strip(), "the store's reason is given")
        self.assertNotIn(MSG_PERIOD_WARNING, run.stderr, "options are not read after a failed fetch")
        self.assertEqual(tm.requests(), [], "the TM server is not contacted")

    def test_store_of_machine_missing(self):
        tm = self.world.start_tmserver()
        remote = os.path.join(self.world.root, "remote")
        os.mkdir(remote)
        expected = texts.MSG_STORE_UNREACHABLE % "NOHOST"
        # The platform's own line says why, before the gateway's message.
        why = {None: '<3>No configuration store is known for machine "NOHOST": no store is known for '
                     'other machines (CDL_REMOTE_ROOT is not set)\n',
               remote: '<3>The configuration store %s/NOHOST of machine "NOHOST" cannot be opened: '
                       'No such file or directory\n' % remote}
        for remote_root in (None, remote):
            with self.subTest(CDL_REMOTE_ROOT=remote_root):
                if remote_root is None:
                    self.world.without("CDL_REMOTE_ROOT")
                else:
                    self.world.env["CDL_REMOTE_ROOT"] = remote_root
                run = self.world.run_quillon(["PIPE", "\\\\NOHOST", "-p0"])
                self.assertFailedBeforeReady(run)
                self.assertEqual(run.stderr, why[remote_root] + expected)
        self.assertEqual(tm.requests(), [])

    def test_tm_server_absent(self):
        self.world.write_template("INSERT INTO t(v) VALUES (1)")
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertFailedBeforeReady(run)
        # The platform's one line of why comes just before the task's own message.
        reason = "<3>There is no TM server socket at %s/PIPE\n" % self.world.pipe_dir
        self.assertEqual(run.stderr, MSG_TEMPLATE % "_QUILLON" + MSG_PERIOD_WARNING + reason + MSG_TM_ABSENT)
        self.assertFalse(os.path.exists(self.world.db_path), "the database is not opened")

    def test_database_open_fails(self):
        missing_folder_db = os.path.join(self.world.root, "no", "such", "folder", "plant.sqlite")
        self.world.add_sqlite_dsn("BROKEN", missing_folder_db)
        self.world.write_template("INSERT INTO t(v) VALUES (1)")
        # (arguments, a text the driver's or driver manager's message holds)
        cases = [
            (["-dDSN=BROKEN;"], None),
            (["-dDSN=NOSUCH"], "Data source name not found"),
            (["-dDriver=NoSuch%s%n%d;"], "NoSuch%s%n%d"),
        ]
        tm = self.world.start_tmserver()
        for args, driver_text in cases:
            with self.subTest(args=args):
                mark = len(tm.log_lines())
                run = self.world.run_quillon(["PIPE", "-p0"] + args)
                self.assertFailedBeforeReady(run)
                start = MSG_TEMPLATE % "_QUILLON" + MSG_PERIOD_WARNING + MSG_TM_CONNECTED + "<3>"
                self.assertTrue(run.stderr.startswith(start), run.stderr)
                message = run.stderr[len(start):]
                self.assertTrue(message.strip(), "the driver's message is written")
                self.assertNotIn("Соединение", message)
                if driver_text is not None:
                    self.assertIn(driver_text, message)
                # Greeted, and the TM link closed at shutdown.
                plant.wait_until(lambda: tm.log_lines()[mark:] == ["CONNECT", "HELLO <ODBC> -> 1",
                                                                     "DISCONNECT"],
                                   5.0, "HELLO and DISCONNECT in the tmserver log")
        self.assertFalse(os.path.exists(os.path.dirname(missing_folder_db)))

    def test_path_out_of_store_is_refused(self):
        # A template outside the store that a path which leaves the store would reach.
        secret = os.path.join(self.world.root, "secret.sql")
        with open(secret, "w") as f:
            f.write("CREATE TABLE leaked(v)")
        self.world.make_pipe_folder()
        os.symlink(secret, os.path.join(self.world.config_root, "TM_SERVER", "PIPE", "link"))
        os.symlink(os.path.dirname(secret),
                   os.path.join(self.world.config_root, "TM_SERVER", "PIPE", "up"))
        tm = self.world.start_tmserver()
        for name in ("..\\..\\..\\secret.sql", "..\\..\\..\\..\\..\\..\\etc\\passwd",
                     "link", "up\\secret.sql", "sub\\.\\..\\..\\..\\..\\secret.sql",
                     "\\etc\\passwd", "/etc/passwd"):
            with self.subTest(name=name):
                run = self.world.run_quillon(["PIPE", "/f" + name, "-p0"])
                self.assertFailedBeforeReady(run)
                m = re.fullmatch(texts.pattern(texts.MSG_FETCH_FAILED, "(.*)", r"\.", "(.*)"), run.stderr)
                self.assertIsNotNone(m, run.stderr)
                self.assertEqual(m.group(1), "TM_SERVER\\PIPE\\" + name)
                self.assertTrue(m.group(2).strip())
                local = os.path.join(self.world.root, "lastquery.sql")
                if os.path.exists(local):
                    with open(local, "rb") as f:
                        self.assertNotIn(b"leaked", f.read())
                    self.assertNotIn(b"root:", open(local, "rb").read())
        self.assertEqual(tm.requests(), [])
        self.assertFalse(os.path.exists(self.world.db_path))


if __name__ == "__main__":
    unittest.main()
