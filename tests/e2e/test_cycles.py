#!/usr/bin/python3
"""The run loop of the real quillon: a single cycle for a period below one second,
cycles on whole multiples of the period, and the three ways in which the task ends
(stop signal, key on its console, single cycle done)."""

import itertools
import os
import signal
import subprocess
import sys
import termios
import unittest

import plant
import texts
from texts import MSG_END_KEY, MSG_END_ONCE, MSG_END_STOP, MSG_PERIOD, MSG_PERIOD_WARNING

# Rows stamped by the database itself with the wall-clock time of the statement,
# as seconds since 1970 with milliseconds; the template holds no "%".
STAMP = "(julianday('now') - 2440587.5) * 86400.0"


class OneCycleTest(plant.PlantTestCase):

    def test_fields_evaluated_in_template_order_then_task_ends(self):
        self.world.db_exec("CREATE TABLE t(n INTEGER PRIMARY KEY, v)")
        tm = self.world.start_tmserver({"A": "1", "B": " 2 ", "C": "3e0", "D": "12,5"})
        self.world.write_template(
            "INSERT INTO t(v) VALUES (%B%);\n"
            "INSERT INTO t(v) VALUES (%A% + %C%);\n"
            "INSERT INTO t(v) VALUES ('%NOPE%');\n"
            "INSERT INTO t(v) VALUES ('%D%');\n"
            "INSERT INTO t(v) VALUES (%B%)")
        run = self.world.run_quillon(["PIPE", "-p0"])
        self.assertExitOk(run)
        self.assertEqual(tm.evaluations(), ["B", "A", "C", "NOPE", "D", "B"])
        self.assertEqual(self.world.db_rows("SELECT v FROM t ORDER BY n"),
                         [(2,), (4.0,), ("ERR",), ("ERR",), (2,)])
        # The value text goes in unchanged, its blanks included.
        self.assertIn("<7>INSERT INTO t(v) VALUES ( 2 )\n", run.stderr)
        self.assertTrue(run.stderr.endswith(MSG_END_ONCE), run.stderr)
        # The end message comes after the last statement of the one cycle.
        self.assertLess(run.stderr.rfind(texts.EXECUTING), run.stderr.rfind(MSG_END_ONCE))

    def test_any_period_below_one_runs_exactly_one_cycle(self):
        self.world.start_tmserver({"A": "1"})
        self.world.write_template("SELECT %A%")
        for option, period in (("-p0", 0), ("-p-5", -5), ("-pabc", 0), ("/P", 0)):
            with self.subTest(option=option):
                run = self.world.run_quillon(["PIPE", option])
                self.assertExitOk(run)
                self.assertIn(MSG_PERIOD_WARNING, run.stderr)
                self.assertIn(MSG_PERIOD % period, run.stderr)
                self.assertEqual(run.stderr.count(texts.EXECUTING), 1, run.stderr)
                self.assertTrue(run.stderr.endswith(MSG_END_ONCE), run.stderr)


class PeriodTest(plant.PlantTestCase):

    def run_stamped(self, period, cycles):
        self.world.db_exec("CREATE TABLE ticks(n INTEGER PRIMARY KEY, t REAL)")
        tm = self.world.start_tmserver({"A": "1"})
        self.world.write_template("INSERT INTO ticks(t) SELECT %s WHERE %%A%% = 1;"
                                  "SELECT 'tick'" % STAMP)
        plant.start_at_mid_second()
        p = self.world.start_quillon(["PIPE", "-p%d" % period])
        p.wait_ready()
        # Standard output is a pipe, so fully buffered, yet flushed after each cycle.
        p.wait_for(lambda q: "\ntick \n" in q.stdout, timeout=period + 5,
                   what="the echo of the first cycle")
        self.assertTrue(p.running())
        p.wait_for(lambda q: q.stderr.count("INSERT INTO ticks") >= cycles,
                   timeout=period * (cycles + 2) + 5, what="%d cycles" % cycles)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(60), 0)
        self.assertTrue(p.stderr.endswith(MSG_END_STOP), p.stderr)
        stamps = [t for (t,) in self.world.db_rows("SELECT t FROM ticks ORDER BY n")]
        return p, tm, stamps

    def assertOnBoundaries(self, period, stamps, started, ready_time):
        self.assertGreaterEqual(len(stamps), 2)
        # Each cycle begins within a poll or so of a whole multiple of the period.
        # How soon after it depends on the machine too: a loaded one may start
        # the statement late in its second. What a schedule counted from the
        # start would show instead is the phase of the moment of readiness
        # (placed in the middle of a second), so the cycles must come before it.
        late = max(0.4, (ready_time % 1.0) - 0.05)
        for t in stamps:
            whole = int(t)
            self.assertEqual(whole % period, 0, "cycle at %.3f" % t)
            self.assertLess(t - whole, late, "cycle at %.3f, late in its second" % t)
        for earlier, later in zip(stamps, stamps[1:]):
            self.assertAlmostEqual(later - earlier, period, delta=late)
        # Not at start-up (which was placed in the middle of a second) but at the
        # first boundary after it: a whole second after the start of the process.
        self.assertGreater(int(stamps[0]), started)
        self.assertLess(stamps[0], ready_time + period + late)

    def test_period_one_runs_each_whole_second(self):
        p, tm, stamps = self.run_stamped(1, 3)
        self.assertOnBoundaries(1, stamps, p.started, p.ready_time)
        self.assertEqual(len(tm.evaluations()), len(stamps), "one evaluation per cycle")

    def test_period_two_runs_on_even_seconds(self):
        p, tm, stamps = self.run_stamped(2, 2)
        self.assertOnBoundaries(2, stamps, p.started, p.ready_time)


class IdleTask:
    """Mixed into a test class: quillon ready with a period of an hour and a
    template that writes nothing; `launcher` is a program and its arguments
    that start it."""

    def start_idle(self, launcher=(), **kwargs):
        self.tm = self.world.start_tmserver({"A": "1"})
        self.world.write_template("SELECT %A% WHERE 1 = 0")
        p = self.world.start_quillon(list(launcher) + ["PIPE", "-p3600"], **kwargs)
        p.wait_ready()
        return p


def raw_mode(p):
    """The terminal in non-canonical, no-echo mode."""
    lflag = p.terminal_attrs()[3]
    return not (lflag & termios.ICANON) and not (lflag & termios.ECHO)


class EndingTest(IdleTask, plant.PlantTestCase):

    def test_stop_signals_end_the_task(self):
        # Also when the launcher handed on a signal mask that blocks them.
        blocking = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, "
                    "{signal.SIGTERM, signal.SIGINT, signal.SIGHUP}); os.execv(sys.argv[1], sys.argv[1:])")
        for sig, blocked in itertools.product((signal.SIGTERM, signal.SIGINT, signal.SIGHUP), (False, True)):
            with self.subTest(signal=sig.name, blocked=blocked):
                if blocked:
                    p = self.start_idle(["-c", blocking, plant.QUILLON_BIN], exe=sys.executable)
                else:
                    p = self.start_idle()
                self.addCleanup(self.tm.stop)
                p.signal(sig)
                # The loop sees the stop within a poll; a loaded machine (or a
                # sanitized build's leak check at exit) may add seconds to the
                # end, but not the hour of the period that a missed stop would.
                self.assertEqual(p.wait_exit(30), 0)
                self.assertTrue(p.stderr.endswith(MSG_END_STOP), p.stderr)
                self.assertNotIn(MSG_END_KEY, p.stderr)
                self.assertEqual(self.tm.wait_for_log("DISCONNECT")[-1:], ["DISCONNECT"])
                self.tm.stop()

    def test_stop_waits_for_the_running_cycle(self):
        self.world.db_exec("CREATE TABLE t(v)", "CREATE TABLE n(x)",
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                           "WHERE x < 4000) INSERT INTO n(x) SELECT x FROM c")
        self.tm = self.world.start_tmserver({"A": "1"})
        # A statement that keeps SQLite busy for a second or so, without allocating.
        slow = "SELECT count(*) FROM n a, n b WHERE a.x + b.x > 0"
        self.world.write_template("INSERT INTO t(v) VALUES (%%A%%); %s; INSERT INTO t(v) VALUES (2)"
                                  % slow)
        p = self.world.start_quillon(["PIPE", "-p1"])
        p.wait_ready()
        p.wait_for_stderr("<7>" + slow + "\n", timeout=30)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(30), 0)
        self.assertIn("\n16000000 \n", p.stdout, "the slow query ran to its end")
        self.assertEqual(self.world.db_rows("SELECT v FROM t ORDER BY rowid")[:2], [(1,), (2,)])
        self.assertTrue(p.stderr.endswith(MSG_END_STOP), p.stderr)
        # The stop came inside the first cycle: no second cycle began after it.
        self.assertLess(p.stderr.rfind("VALUES (2)"), p.stderr.rfind(MSG_END_STOP))

    def test_no_key_without_a_terminal(self):
        read_end, write_end = os.pipe()
        os.write(write_end, b"x\n")
        try:
            for name, stdin in (("/dev/null", None), ("pipe with bytes", read_end)):
                with self.subTest(stdin=name):
                    p = self.start_idle(stdin=stdin)
                    self.addCleanup(self.tm.stop)
                    p.pump_for(1.5)
                    self.assertTrue(p.running(), p.stderr)
                    self.assertNotIn(texts.MSG_END, p.stderr)
                    p.signal(signal.SIGTERM)
                    self.assertEqual(p.wait_exit(60), 0)
                    self.assertTrue(p.stderr.endswith(MSG_END_STOP), p.stderr)
                    self.tm.stop()
        finally:
            os.close(read_end)
            os.close(write_end)


class FileOutputTest(plant.PlantTestCase):
    """Standard output and error as files: what the task says reaches them while it
    waits, long before it ends, and everything is there after a stop."""

    def test_lines_reach_the_files_while_the_task_waits_and_after_a_stop(self):
        w = self.world
        w.start_tmserver({})
        w.write_template("SELECT 1")
        paths = {name: os.path.join(w.root, name) for name in ("out.txt", "err.txt")}

        def read(name):
            with open(paths[name], "rb") as f:
                return f.read().decode("utf-8", "replace")

        with open(paths["out.txt"], "wb") as out, open(paths["err.txt"], "wb") as err:
            # A period of an hour: after its start-up the task waits for the next
            # slot, and only a stop ends it.
            proc = subprocess.Popen([plant.QUILLON_BIN, "PIPE", "-p3600"], env=w.env, cwd=w.root,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True)
        try:
            plant.wait_until(lambda: (MSG_PERIOD % 3600) in read("err.txt"), timeout=30,
                               what="the start-up lines in the file while the task waits")
            self.assertIsNone(proc.poll(), "the task still waits")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(60), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertTrue(read("err.txt").endswith(MSG_END_STOP), read("err.txt"))


class TerminalTest(IdleTask, plant.PlantTestCase):

    def start_on_terminal(self):
        p = self.start_idle(on_pty=True)
        p.wait_for(raw_mode, timeout=30, what="the terminal in non-canonical, no-echo mode")
        return p, p.initial_terminal_attrs

    def test_key_ends_the_task_and_restores_the_terminal(self):
        p, before = self.start_on_terminal()
        p.press_key(b"q")
        self.assertEqual(p.wait_exit(60), 0)
        self.assertTrue(p.stderr.endswith(MSG_END_KEY), p.stderr)
        self.assertEqual(p.terminal_attrs(), before, "terminal mode restored")
        self.assertNotIn(b"q", p.terminal_output(), "the key is read without echo")

    def test_key_waiting_at_first_poll_ends_before_any_cycle(self):
        self.world.start_tmserver({"A": "1"})
        self.world.write_template("SELECT %A%")
        # Typed before the start, and taken in by the terminal before the task
        # starts: a key written while the task starts could still be on its way
        # through the kernel when the task first looks.
        p = self.world.start_quillon(["PIPE", "-p0"], on_pty=True, typed_before_start=b"k")
        before = p.initial_terminal_attrs
        self.assertEqual(p.wait_exit(60), 0)
        self.assertTrue(p.stderr.endswith(MSG_END_KEY), p.stderr)
        self.assertNotIn(texts.EXECUTING, p.stderr)
        self.assertEqual(p.terminal_attrs(), before, "terminal mode restored")

    def test_stop_signal_restores_the_terminal(self):
        p, before = self.start_on_terminal()
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(60), 0)
        self.assertTrue(p.stderr.endswith(MSG_END_STOP), p.stderr)
        self.assertEqual(p.terminal_attrs(), before, "terminal mode restored")

    # As a job of a shell: the shell's SIGUSR1 takes the terminal's foreground
    # back, SIGUSR2 gives it to the task (tests/support/jobshell.py). A task
    # that the terminal stops makes the shell end with 100 and the signal.
    def start_as_job(self, where):
        shell = os.path.join(os.path.dirname(plant.__file__), "jobshell.py")
        return self.start_idle([shell, where, plant.QUILLON_BIN], on_pty=True, exe=sys.executable)

    def test_task_sent_to_the_background_takes_no_key_and_ends_on_a_stop(self):
        p = self.start_as_job("--foreground")
        before = p.initial_terminal_attrs
        p.wait_for(raw_mode, timeout=30, what="the terminal in the task's mode")
        p.signal(signal.SIGUSR1)
        p.wait_for(lambda p: "[background]" in p.stdout, timeout=30, what="the task in the background")
        # A key typed for the shell is not the task's: reading it would stop
        # the task, and so would giving the terminal its mode back at the end.
        p.press_key(b"k")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(60), 0, "100 and more: stopped by the terminal")
        self.assertTrue(p.stderr.endswith(MSG_END_STOP), p.stderr)
        self.assertEqual(p.terminal_attrs(), before, "terminal mode restored")

    def test_task_started_in_the_background_takes_its_keys_once_in_the_foreground(self):
        p = self.start_as_job("--background")
        before = p.initial_terminal_attrs
        p.signal(signal.SIGUSR2)
        p.wait_for(raw_mode, timeout=30, what="the terminal in the task's mode")
        p.press_key(b"q")
        self.assertEqual(p.wait_exit(60), 0)
        self.assertTrue(p.stderr.endswith(MSG_END_KEY), p.stderr)
        self.assertEqual(p.terminal_attrs(), before, "terminal mode restored")


if __name__ == "__main__":
    unittest.main()
