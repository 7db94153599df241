#!/usr/bin/python3
"""The link to the TM server of the real quillon, against the real tmserver: a
server that answers out of step, late or not at all, and why a server that
cannot be reached was not reached."""

import os
import pwd
import grp
import socket
import unittest

import plant
import texts
from texts import MSG_END_ONCE, MSG_PERIOD_WARNING, MSG_TEMPLATE, MSG_TM_ABSENT

IS_ROOT = os.geteuid() == 0


class StepTest(plant.PlantTestCase):
    """Each field of a cycle gets its own value, whatever the server sends too many."""

    POINTS = {"A": "2", "B": "3", "C": "4", "D": "5"}

    def run_row(self, options, **env):
        self.world.db_exec("CREATE TABLE t(n INTEGER PRIMARY KEY, a, b, c, d)")
        tm = self.world.start_tmserver(self.POINTS, options)
        self.world.env.update(env)
        self.world.write_template("INSERT INTO t(a, b, c, d) VALUES ('%A%', '%B%', '%C%', '%D%')")
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertTrue(run.stderr.endswith(MSG_END_ONCE), run.stderr)
        return tm, self.world.db_rows("SELECT a, b, c, d FROM t")

    def test_an_answer_too_many_is_never_taken_for_the_next_one(self):
        tm, rows = self.run_row(["--extra-answer"])
        self.assertEqual(rows, [("2", "3", "4", "5")])
        # The server did send its extra answers, and each one cost a new connection.
        self.assertEqual(sum(l.startswith("EXTRA") for l in tm.log_lines()), 3)
        self.assertEqual(tm.log_lines().count("CONNECT"), 4)

    def test_server_of_version_one_is_served_as_before(self):
        tm, rows = self.run_row(["--protocol", "1"])
        self.assertEqual(rows, [("2", "3", "4", "5")])
        self.assertEqual(tm.log_lines().count("CONNECT"), 1)
        self.assertEqual(tm.evaluations(), ["A", "B", "C", "D"])

    def test_expression_over_the_body_limit_is_never_sent(self):
        self.world.db_exec("CREATE TABLE t(n INTEGER PRIMARY KEY, a, b)")
        tm = self.world.start_tmserver({"A": "2"})
        self.world.write_template("INSERT INTO t(a, b) VALUES ('%" + "X" * (2 * 1024 * 1024) + "%', '%A%')")
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertEqual(self.world.db_rows("SELECT a, b FROM t"), [("ERR", "2")])
        # Not sent, so the server saw nothing to refuse and the link stood throughout.
        self.assertEqual(tm.evaluations(), ["A"])
        self.assertEqual(tm.log_lines().count("CONNECT"), 1)
        self.assertFalse([l for l in tm.log_lines() if l.startswith("ERROR")])

    def test_answers_with_another_identity_or_too_late_give_err(self):
        # A field whose answer is out of step on a standing connection is asked
        # again once on a new one; after a time-out it is not (the time is up).
        # The late answers come well after the time limit, so that the hellos, never
        # held back, have all of it even on a loaded machine.
        cases = ((["--wrong-identity"], ["A", "A", "B", "C", "D"], "5000"),
                 (["--late-answer", "3000"], ["A", "B", "C", "D"], "1000"))
        for options, asked, limit in cases:
            with self.subTest(options=options):
                tm, rows = self.run_row(options, RXL_TIMEOUT_MS=limit)
                self.assertEqual(rows, [("ERR", "ERR", "ERR", "ERR")])
                self.assertEqual(tm.evaluations(), asked)
                # No connection was used after an answer out of step or too late.
                self.assertEqual(tm.log_lines().count("CONNECT"), len(asked))
                tm.stop()
                self.world.db_exec("DROP TABLE t")


class ExplanationTest(plant.PlantTestCase):
    """One line of why on the error channel, just before the task's own message."""

    def assertExplained(self, line, run=None):
        run = run or self.world.run_quillon(["PIPE", "-p0"])
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, MSG_TEMPLATE % "_QUILLON" + MSG_PERIOD_WARNING + "<3>" + line + "\n"
                         + MSG_TM_ABSENT)

    def setUp(self):
        super().setUp()
        self.world.write_template("SELECT 1")
        self.socket_path = os.path.join(self.world.pipe_dir, "PIPE")

    def test_nobody_listens_on_the_socket(self):
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(self.socket_path)
        stale.close()
        self.assertExplained("No TM server listens on the socket %s" % self.socket_path)

    def test_hello_refused(self):
        self.world.start_tmserver({}, ["--refuse"])
        self.assertExplained("The TM server at %s refused the hello of client <ODBC>" % self.socket_path)

    def test_no_answer_in_time(self):
        tm = self.world.start_tmserver({}, ["--silent"])
        self.world.env["RXL_TIMEOUT_MS"] = "300"
        self.assertExplained("The TM server at %s gave no answer within 300 ms" % self.socket_path)
        # Both attempts of the start-up reached the server; the line came once.
        self.assertEqual(tm.log_lines().count("HELLO <ODBC> -> silent"), 2)

    def test_pipe_folder_that_others_may_write(self):
        os.chmod(self.world.pipe_dir, 0o777)
        self.assertExplained("The TM server pipe folder %s is refused: others may write to it"
                             % self.world.pipe_dir)

    def run_as_other_user(self):
        """quillon as a user that the pipe folder's rights can stop: nobody when the
        tests run as root (who passes every right), else the test's own user."""
        if not IS_ROOT:
            return self.world.run_quillon(["PIPE", "-p0"]), pwd.getpwuid(os.geteuid()).pw_name
        # The world's files readable and its root writable for that user.
        os.chmod(self.world.root, 0o1777)
        run = self.world.run_quillon(["--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                      plant.QUILLON_BIN, "PIPE", "-p0"], exe="/usr/bin/setpriv")
        return run, "nobody"

    def owner(self, path):
        st = os.stat(path)
        return "%s:%s" % (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name)

    def test_folder_the_user_may_not_enter(self):
        self.world.start_tmserver({})
        mode = 0o700 if IS_ROOT else 0o600
        os.chmod(self.world.pipe_dir, mode)
        self.addCleanup(os.chmod, self.world.pipe_dir, 0o700)
        run, user = self.run_as_other_user()
        self.assertExplained("User %s may not enter the TM server pipe folder %s, which belongs to %s with mode %04o"
                             % (user, self.world.pipe_dir, self.owner(self.world.pipe_dir), mode), run)

    def test_socket_the_user_may_not_open(self):
        mode = 0o700 if IS_ROOT else 0o500
        self.world.start_tmserver({}, ["--socket-mode", "%o" % mode])
        if IS_ROOT:
            os.chmod(self.world.pipe_dir, 0o755)
        run, user = self.run_as_other_user()
        self.assertExplained("User %s may not open the TM server socket %s, which belongs to %s with mode %04o"
                             % (user, self.socket_path, self.owner(self.socket_path), mode), run)

    def test_other_machine_that_cannot_be_reached(self):
        # Its store is a folder of the remote root; its TM server is at a port where
        # nothing listens.
        self.world.config_root = os.path.join(self.world.root, "remote", "127.0.0.1")
        os.makedirs(self.world.config_root)
        self.world.write_template("SELECT 1")
        self.world.env["CDL_REMOTE_ROOT"] = os.path.join(self.world.root, "remote")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.world.env["RXL_TCP_PORT"] = str(port)
        run = self.world.run_quillon(["PIPE", "\\\\127.0.0.1", "-p0"])
        self.assertExplained("The TM server at 127.0.0.1:%d cannot be reached: Connection refused" % port, run)

    def test_a_server_that_is_reached_gives_no_explanation(self):
        self.world.start_tmserver({}, ["--socket-mode", "0600", "--folder-mode", "0700"])
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertEqual(run.lines_of(texts.ERROR), [], run.stderr)


if __name__ == "__main__":
    unittest.main()
