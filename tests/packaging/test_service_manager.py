#!/usr/bin/env python3
"""The unit's restart policy, readiness and watchdog, under a service manager.

The same four cases run twice: under a real service manager (systemd's user
manager, started by this test in a mount namespace of its own), and under a
small emulation of the service manager that follows the settings it reads
from the unit file (Type=notify with NotifyAccess=main, Restart=, RestartSec=,
WatchdogSec=, TimeoutStopSec=). The emulation runs everywhere.

The real manager runs only on a machine that may be given to it, when
QUILLON_REAL_SERVICE_MANAGER=1 says so: a machine or container of the test's
own. A user manager takes the control group it starts in as its own and moves
every process in it into its init.scope; on a machine that was not booted
with systemd that group is the root, so it would move every process of the
machine. Elsewhere that half skips and says why. The gateway is the build's, installed with cmake --install beside
tmserver, a configuration store and SQLite data sources, all in a scratch
folder. The cases:

- a start-up that fails (no TM server yet) is retried, and the gateway runs
  once the TM server is there;
- a stop on request (systemctl stop, and SIGTERM from elsewhere) stays stopped;
- a single-cycle run (a period below 1) runs once and is not repeated;
- a cycle blocked inside the driver (an SQLite lock, with a long busy
  timeout) is ended by the watchdog and the unit restarted.

"Not restarted" is judged by waiting RestartSec (from the unit) and a margin
of the test's own, never by how fast the machine is.

Environment: QUILLON_BUILD_DIR (the top of the build tree), set by CTest.
"""

import contextlib
import os
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import plant

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_packaging import (BUILD_DIR, UNIT, UNIT_DIR, cmake_install, need_build,  # noqa: E402
                            read_environment_file, read_unit, unit_value)

# Time the test allows on top of the unit's own times; generous, as a loaded
# two-core machine may be slow to start a sanitized build.
MARGIN = 60
# How long a unit must stay down, after RestartSec has passed, to count as
# not restarted.
SETTLE = 3
# The watchdog interval that the blocked-cycle case gives its instance (the
# shipped one is far longer than a test may wait): long enough for the
# start-up and the first cycles before the lock is taken.
TEST_WATCHDOG_SEC = 10


def seconds(text):
    """A systemd time span as this unit writes them: "10", "10s", "5min", "300"."""
    text = text.strip()
    for suffix, factor in (("ms", 0.001), ("min", 60), ("s", 1), ("h", 3600)):
        if text.endswith(suffix):
            return float(text[:-len(suffix)]) * factor
    return float(text)


def expand(text, instance, state_root):
    """The unit specifiers the unit uses: %i, %S (the state root) and %%."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "%" and i + 1 < len(text):
            out.append({"i": instance, "S": state_root, "%": "%"}[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


class Plant(plant.Plant):
    """The test plant, with instance files and a TM server for each instance."""

    TEMPLATE = ("CREATE TABLE IF NOT EXISTS readings (pipe TEXT, value REAL);\n"
                "INSERT INTO readings VALUES ('{pipe}', %T.P1%)\n")

    def __init__(self, root, data_dir):
        super().__init__(root=root, default_dsn=False, notify=False)
        self.data_dir = data_dir
        self.pipes = self.pipe_dir
        os.makedirs(data_dir, exist_ok=True)
        self.conf_dir = os.path.join(root, "conf")
        os.makedirs(self.conf_dir)
        self.logs = os.path.join(root, "logs")
        os.makedirs(self.logs)
        self.servers = {}
        # PLANT fails a locked statement within seconds; LOCKED waits ten
        # minutes for a lock, which is a statement blocked in the driver.
        self.add_sqlite_dsn("PLANT", self.database("plant"))
        self.add_sqlite_dsn("LOCKED", self.database("locked"), Timeout="600000")

    def database(self, name):
        return os.path.join(self.data_dir, name + ".db")

    def add_instance(self, pipe, options):
        self.write_template(self.TEMPLATE.format(pipe=pipe), pipe=pipe)
        with open(os.path.join(self.conf_dir, pipe + ".conf"), "w", encoding="ascii") as f:
            f.write("QUILLON_OPTIONS='%s'\nCDL_CONFIG_ROOT=%s\nRXL_PIPE_DIR=%s\n"
                    "ODBCSYSINI=%s\nODBCINI=%s\n"
                    % (options, self.config_root, self.pipes, self.odbc_dir,
                       os.path.join(self.odbc_dir, "odbc.ini")))

    def service_environment(self):
        """What the test adds to the service's environment (a sanitized build's needs)."""
        leaks = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), plant.LSAN_OPTIONS]))
        return {"LSAN_OPTIONS": leaks}

    def start_tmserver(self, binary, pipe):
        points = os.path.join(self.root, "points.txt")
        with open(points, "w", encoding="ascii") as f:
            f.write("T.P1\t42.5\n")
        self.servers[pipe] = plant.launch_tmserver(binary, pipe, points, os.path.join(self.logs, "tmserver-" + pipe),
                                                   dict(os.environ, RXL_PIPE_DIR=self.pipes), self.root,
                                                   timeout=MARGIN)

    def stop_tmservers(self):
        for server in self.servers.values():
            if server.poll() is None:
                server.terminate()
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()

    def readings(self, database, pipe):
        try:
            with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % database, uri=True,
                                                    timeout=1)) as db:
                return db.execute("SELECT count(*) FROM readings WHERE pipe = ?",
                                  (pipe,)).fetchone()[0]
        except sqlite3.OperationalError:
            return 0

    def log_text(self, name):
        path = os.path.join(self.logs, name + ".log")
        if not os.path.exists(path):
            return "(no log %s)" % path
        with open(path, "rb") as f:
            return f.read()[-4000:].decode("utf-8", errors="replace")


class ServiceCases:
    """The four cases, for any manager with start/stop/term/show (see the two below)."""

    manager = None
    plant = None
    tmserver = None
    restart_sec = 0.0

    def wait_for(self, what, predicate, limit, instance):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            state = self.manager.show(instance)
            if predicate(state):
                return state
            time.sleep(0.2)
        self.fail("%s: not within %d s; last state %s\n%s" % (
            what, limit, self.manager.show(instance), self.plant.log_text(instance)))
        return None

    def check_running(self, instance):
        """What a manager can tell of a running instance beyond its state."""

    def assert_stays_down(self, instance):
        before = self.manager.show(instance)
        time.sleep(self.restart_sec + SETTLE)
        after = self.manager.show(instance)
        self.assertEqual(after["ActiveState"], "inactive", after)
        self.assertEqual(after["NRestarts"], before["NRestarts"], after)

    def test_failed_start_up_is_retried_and_a_stop_stays_stopped(self):
        pipe = "RETRY"
        self.manager.start(pipe)
        # No TM server: every start-up fails and ends with code 0.
        self.wait_for("a failed start-up restarted", lambda s: s["NRestarts"] >= 1,
                      2 * self.restart_sec + MARGIN, pipe)
        self.assertNotEqual(self.manager.show(pipe)["ActiveState"], "active")
        self.plant.start_tmserver(self.tmserver, pipe)
        self.wait_for("ready once the TM server is there",
                      lambda s: s["ActiveState"] == "active", self.restart_sec + MARGIN, pipe)
        self.check_running(pipe)
        database = self.plant.database("plant")
        self.wait_for("a cycle written", lambda s: self.plant.readings(database, pipe) > 0,
                      MARGIN, pipe)

        self.manager.stop(pipe)
        state = self.manager.show(pipe)
        self.assertEqual((state["ActiveState"], state["Result"]), ("inactive", "success"), state)
        self.assert_stays_down(pipe)

        # A stop asked of the process itself (SIGTERM from elsewhere) is a stop too.
        self.manager.start(pipe)
        self.wait_for("ready again", lambda s: s["ActiveState"] == "active", MARGIN, pipe)
        self.manager.term(pipe)
        state = self.wait_for("ended by SIGTERM", lambda s: s["ActiveState"] == "inactive",
                              MARGIN, pipe)
        self.assertEqual(state["Result"], "success", state)
        self.assert_stays_down(pipe)

    def test_single_cycle_run_is_not_repeated(self):
        pipe = "ONCE"
        self.plant.start_tmserver(self.tmserver, pipe)
        database = self.plant.database("plant")
        self.manager.start(pipe)
        state = self.wait_for("the single cycle ran and the task ended",
                              lambda s: s["ActiveState"] == "inactive" and s["MainPID"] == 0
                              and self.plant.readings(database, pipe) > 0, MARGIN, pipe)
        self.assertEqual((state["Result"], state["ExecMainStatus"]), ("success", 0), state)
        self.assert_stays_down(pipe)
        self.assertEqual(self.plant.readings(database, pipe), 1)

    def test_blocked_cycle_is_ended_by_the_watchdog_and_restarted(self):
        pipe = "BLOCKED"
        self.plant.start_tmserver(self.tmserver, pipe)
        database = self.plant.database("locked")
        self.manager.start(pipe)
        self.wait_for("running and writing", lambda s: s["ActiveState"] == "active"
                      and self.plant.readings(database, pipe) > 0, MARGIN, pipe)
        with contextlib.closing(sqlite3.connect(database, timeout=10,
                                                isolation_level=None)) as lock:
            # From the next cycle on, its statement waits for the lock inside
            # the driver, for up to ten minutes.
            lock.execute("BEGIN EXCLUSIVE")
            results = set()

            def ended_by_watchdog(state):
                results.add(state["Result"])
                return "watchdog" in results and state["NRestarts"] >= 1
            self.wait_for("a watchdog end, then a restart", ended_by_watchdog,
                          2 * (TEST_WATCHDOG_SEC + self.restart_sec) + MARGIN, pipe)
            written = lock.execute("SELECT count(*) FROM readings").fetchone()[0]
            lock.execute("ROLLBACK")
        # The restarted gateway writes again once the lock is gone.
        self.wait_for("writing again after the restart",
                      lambda s: self.plant.readings(database, pipe) > written,
                      self.restart_sec + MARGIN, pipe)
        self.manager.stop(pipe)


def plant_instances(plant):
    plant.add_instance("RETRY", "-p1 -dDSN=PLANT;")
    plant.add_instance("ONCE", "-p0 -dDSN=PLANT;")
    plant.add_instance("BLOCKED", "-p1 -dDSN=LOCKED;")


class ManagerTestBase(unittest.TestCase):
    """Installs the build into a scratch prefix and lays out the plant."""

    @classmethod
    def install(cls, scratch):
        need_build()
        cls.prefix = os.path.join(scratch, "prefix")
        cmake_install(None, cls.prefix)
        cls.unit_path = os.path.join(cls.prefix, UNIT_DIR, UNIT)
        cls.unit = read_unit(cls.unit_path)
        cls.tmserver = os.path.join(cls.prefix, "bin", "tmserver")
        cls.restart_sec = seconds(unit_value(cls.unit, "RestartSec"))

    def setUp(self):
        self.addCleanup(self.plant.stop_tmservers)


# --- the real service manager ------------------------------------------------

# The probe's program: READY=1 to the notify socket, then a clean end.
PROBE = ("'import os, socket, time; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
         "s.sendto(b\"READY=1\", os.environ[\"NOTIFY_SOCKET\"]); time.sleep(0.5)'")

REAL_MANAGER_SCRIPT = r"""
set -e
# The user manager runs only where the system was booted with systemd; in
# this mount namespace alone, a tmpfs on /run/systemd says so.
mount -t tmpfs -o mode=0755 tmpfs /run/systemd
mkdir -p /run/systemd/system "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
exec systemd --user
"""


class SystemdUserManager:
    """systemd --user in a mount namespace of its own, driven with systemctl --user."""

    def __init__(self, scratch):
        # One folder for both: a user manager's StateDirectory= (and %S) is
        # below XDG_CONFIG_HOME in some systemd versions and XDG_STATE_HOME
        # in others.
        self.config = os.path.join(scratch, "xdg")
        self.state = self.config
        os.makedirs(os.path.join(self.config, "systemd", "user"))
        # The runtime folder holds the manager's notify socket: it must be
        # seen by a service with PrivateTmp=yes, so it is not below /tmp.
        self.runtime = "/run/systemd/quillon-test"
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=self.config,
                        XDG_STATE_HOME=self.state)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             REAL_MANAGER_SCRIPT], env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + MARGIN
        while True:
            if self.process.poll() is not None:
                raise unittest.SkipTest("systemd --user did not start in a mount namespace")
            done = self.systemctl(["is-system-running"], check=False)
            if done.stdout.strip() in (b"running", b"degraded"):
                break
            if time.monotonic() > deadline:
                self.close()
                raise unittest.SkipTest("systemd --user did not come up: %s"
                                        % done.stdout.decode(errors="replace").strip())
            time.sleep(0.2)

    def unit_folder(self):
        return os.path.join(self.config, "systemd", "user")

    def systemctl(self, argv, check=True):
        done = subprocess.run(["nsenter", "-t", str(self.process.pid), "-m", "systemctl",
                               "--user", "--no-pager"] + argv, env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=MARGIN + 200)
        if check and done.returncode != 0:
            raise AssertionError("systemctl --user %s: %s%s" % (
                " ".join(argv), done.stdout.decode(errors="replace"),
                done.stderr.decode(errors="replace")))
        return done

    def refused_settings(self, settings):
        """Which of the unit's sandbox settings this machine's user manager cannot apply.

        A probe service with the one setting must start and say it is ready
        through the notify socket, as the gateway does.
        """
        refused = []
        for index, setting in enumerate(settings):
            name = "quillon-probe-%d.service" % index
            with open(os.path.join(self.unit_folder(), name), "w", encoding="ascii") as f:
                f.write("[Service]\nType=notify\nNotifyAccess=main\nExecStart=%s -c %s\n%s\n"
                        % (sys.executable, PROBE, setting))
            self.systemctl(["daemon-reload"])
            self.systemctl(["start", name], check=False)
            show = self.show_unit(name)
            if show["Result"] != "success":
                refused.append(setting)
            os.unlink(os.path.join(self.unit_folder(), name))
        self.systemctl(["daemon-reload"])
        return refused

    def install_unit(self, unit_path, drop_in, instance_drop_ins):
        shutil.copy(unit_path, self.unit_folder())
        folder = os.path.join(self.unit_folder(), UNIT + ".d")
        os.makedirs(folder)
        with open(os.path.join(folder, "test.conf"), "w", encoding="utf-8") as f:
            f.write(drop_in)
        for instance, text in instance_drop_ins.items():
            folder = os.path.join(self.unit_folder(), "quillon@%s.service.d" % instance)
            os.makedirs(folder)
            # Another name than the template's drop-in, which it would hide.
            with open(os.path.join(folder, "instance.conf"), "w", encoding="utf-8") as f:
                f.write(text)
        self.systemctl(["daemon-reload"])

    def start(self, instance):
        self.systemctl(["start", "--no-block", "quillon@%s.service" % instance])

    def stop(self, instance):
        self.systemctl(["stop", "quillon@%s.service" % instance])

    def term(self, instance):
        self.systemctl(["kill", "--kill-whom=main", "--signal=SIGTERM",
                        "quillon@%s.service" % instance])

    def show_unit(self, name):
        done = self.systemctl(["show", "-p", "ActiveState", "-p", "SubState", "-p", "Result",
                               "-p", "NRestarts", "-p", "MainPID", "-p", "ExecMainStatus", name])
        state = dict(line.split("=", 1) for line in done.stdout.decode().splitlines() if "=" in line)
        for key in ("NRestarts", "MainPID", "ExecMainStatus"):
            state[key] = int(state.get(key) or 0)
        return state

    def show(self, instance):
        return self.show_unit("quillon@%s.service" % instance)

    def close(self):
        if self.process.poll() is None:
            self.systemctl(["stop", "quillon@*.service"], check=False)
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# The sandbox settings of the unit that a user manager may be unable to apply
# on a given machine (kernel, virtualisation); each is probed, and only those
# refused here are switched off for the test.
SANDBOX_KEYS = ["ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices",
                "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
                "ProtectControlGroups", "ProtectClock", "ProtectHostname", "RestrictNamespaces",
                "RestrictRealtime", "RestrictSUIDSGID", "LockPersonality", "NoNewPrivileges",
                "RestrictAddressFamilies"]
# What switches each off; "no" for the rest. An empty RestrictAddressFamilies=
# undoes the restriction.
OFF = {"RestrictAddressFamilies": ""}


def real_manager_unavailable():
    if os.environ.get("QUILLON_REAL_SERVICE_MANAGER") != "1":
        return ("a user manager started here would take over the control group it starts "
                "in (the machine's root on a machine not booted with systemd); set "
                "QUILLON_REAL_SERVICE_MANAGER=1 on a machine or container of the test's own")
    if os.geteuid() != 0:
        return "the user manager in a mount namespace needs root"
    for tool in ("systemd", "systemctl", "unshare", "nsenter"):
        if shutil.which(tool) is None:
            return "no %s on this machine" % tool
    if not os.path.isdir("/run/systemd"):
        return "no /run/systemd to mount over"
    return None


class RealManagerTest(ServiceCases, ManagerTestBase):
    """The unit under systemd's own user manager."""

    @classmethod
    def setUpClass(cls):
        reason = real_manager_unavailable()
        if reason:
            raise unittest.SkipTest("no real service manager here (%s); the emulation covers "
                                    "the cases" % reason)
        need_build()
        # Not below /tmp: the unit's private /tmp would hide it from the service.
        base = os.path.join(BUILD_DIR, "packaging-scratch")
        os.makedirs(base, exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="sm-", dir=base)
        try:
            cls.install(cls.scratch)
            cls.manager = SystemdUserManager(cls.scratch)
        except BaseException:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise
        # The recipe's database folder: quillon-data below the state root,
        # which the unit's StateDirectory= makes writable.
        cls.plant = Plant(cls.scratch, os.path.join(cls.manager.state, "quillon-data"))
        plant_instances(cls.plant)
        sandbox = ["%s=%s" % (key, unit_value(cls.unit, key)) for key in SANDBOX_KEYS
                   if (("Service", key)) in cls.unit]
        cls.refused = cls.manager.refused_settings(sandbox)
        if cls.refused:
            print("sandbox settings this machine's user manager refuses, off for the test: "
                  + ", ".join(cls.refused), file=sys.stderr)
        resets = "".join("%s=%s\n" % (s.split("=")[0], OFF.get(s.split("=")[0], "no"))
                         for s in cls.refused)
        environment = "".join('Environment="%s=%s"\n' % item
                              for item in cls.plant.service_environment().items())
        # A user manager runs services as its own user, and the instance
        # files live in the scratch folder; the rest is the unit as shipped.
        drop_in = ("[Service]\nUser=\nGroup=\nEnvironmentFile=%s/%%i.conf\n%s"
                   "StandardOutput=append:%s/%%i.log\nStandardError=inherit\n%s"
                   % (cls.plant.conf_dir, environment, cls.plant.logs, resets))
        cls.manager.install_unit(cls.unit_path, drop_in,
                                 {"BLOCKED": "[Service]\nWatchdogSec=%d\n" % TEST_WATCHDOG_SEC})

    @classmethod
    def tearDownClass(cls):
        cls.manager.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_unit_is_loaded_as_shipped(self):
        done = self.manager.systemctl(["show", "-p", "Type", "-p", "NotifyAccess", "-p", "Restart",
                                       "-p", "RestartUSec", "quillon@RETRY.service"])
        shown = dict(line.split("=", 1) for line in done.stdout.decode().splitlines())
        self.assertEqual(shown["Type"], unit_value(self.unit, "Type"))
        self.assertEqual(shown["NotifyAccess"], unit_value(self.unit, "NotifyAccess"))
        self.assertEqual(shown["Restart"], unit_value(self.unit, "Restart"))
        self.assertEqual(seconds(shown["RestartUSec"]), self.restart_sec)

    def check_running(self, instance):
        # The watchdog interval is shown only while the service runs.
        done = self.manager.systemctl(["show", "-p", "WatchdogUSec",
                                       "quillon@%s.service" % instance])
        shown = done.stdout.decode().strip().partition("=")[2]
        self.assertEqual(seconds(shown), seconds(unit_value(self.unit, "WatchdogSec")))


# --- the emulation -------------------------------------------------------------

class EmulatedService:
    """One instance: its process, its notify socket and what the manager decided."""

    def __init__(self, name):
        self.name = name
        self.process = None
        self.active = "inactive"
        self.result = "success"
        self.restarts = 0
        self.exit_status = 0
        self.ready = False
        self.stopping = False
        self.restart_at = None
        self.watchdog_deadline = None
        self.start_deadline = None
        self.socket = None


class EmulatedManager:
    """A service manager for one unit, reduced to what the unit's settings ask.

    Type=notify: active only on READY=1; a main process that ends before it
    has failed (result "protocol"), whatever its code. NotifyAccess=main:
    messages from any other process are dropped. WatchdogSec=: WATCHDOG_USEC
    and WATCHDOG_PID are given, and without WATCHDOG=1 within the interval the
    process gets SIGABRT (result "watchdog"). Restart=: after a failure the
    process is started again RestartSec later, never after a stop on request.
    TimeoutStartSec= and TimeoutStopSec= end a start-up or a stop that lasts
    longer (SIGTERM, then SIGKILL).
    """

    FAILURES = {"no": set(), "always": {"success", "protocol", "exit-code", "signal", "watchdog",
                                        "timeout", "core-dump"},
                "on-success": {"success"},
                "on-failure": {"protocol", "exit-code", "signal", "watchdog", "timeout",
                               "core-dump"},
                "on-abnormal": {"signal", "watchdog", "timeout", "core-dump"},
                "on-watchdog": {"watchdog"},
                "on-abort": {"signal", "core-dump"}}

    def __init__(self, unit, state_root, scratch, env_files, extra_env, watchdog_overrides,
                 log_folder):
        self.unit = unit
        self.state_root = state_root
        self.scratch = scratch
        self.env_files = env_files
        self.extra_env = extra_env
        self.watchdog_overrides = watchdog_overrides
        self.log_folder = log_folder
        self.type = unit_value(unit, "Type")
        self.notify_access = unit_value(unit, "NotifyAccess")
        if self.type != "notify" or self.notify_access != "main":
            raise AssertionError("the emulation follows Type=notify, NotifyAccess=main only")
        self.restart = unit_value(unit, "Restart")
        self.restart_sec = seconds(unit_value(unit, "RestartSec"))
        self.watchdog_sec = seconds(unit_value(unit, "WatchdogSec"))
        self.start_timeout = seconds(unit_value(unit, "TimeoutStartSec"))
        self.stop_timeout = seconds(unit_value(unit, "TimeoutStopSec"))
        self.services = {}
        self.lock = threading.Lock()
        self.closing = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def service(self, name):
        with self.lock:
            return self.services.setdefault(name, EmulatedService(name))

    def environment(self, name, service):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for assignment in self.unit.get(("Service", "Environment"), []):
            key, _, value = expand(assignment, name, self.state_root).partition("=")
            env[key] = value
        for path in self.env_files:
            path = expand(path, name, self.state_root)
            if os.path.exists(path.lstrip("-")):
                env.update(read_environment_file(path.lstrip("-")))
        env.update(self.extra_env)
        env["NOTIFY_SOCKET"] = service.socket.getsockname()
        watchdog = self.watchdog_overrides.get(name, self.watchdog_sec)
        if watchdog > 0:
            # WATCHDOG_PID is left out: the pid is known only after the
            # start, and without it the variable is meant for the process.
            env["WATCHDOG_USEC"] = str(int(watchdog * 1000000))
        return env, watchdog

    def launch(self, service):
        name = service.name
        for folder in unit_value(self.unit, "StateDirectory").split():
            os.makedirs(os.path.join(self.state_root, expand(folder, name, self.state_root)),
                        exist_ok=True)
        if service.socket is None:
            service.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
            service.socket.bind(os.path.join(self.scratch, "notify-" + name))
            service.socket.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        env, watchdog = self.environment(name, service)
        argv = []
        for word in expand(unit_value(self.unit, "ExecStart"), name, self.state_root).split():
            if word.startswith("$"):
                argv.extend(env.get(word[1:], "").split())
            else:
                argv.append(word)
        log = open(os.path.join(self.log_folder, name + ".log"), "ab")
        popen = subprocess.Popen(argv, cwd=expand(unit_value(self.unit, "WorkingDirectory"),
                                                  name, self.state_root),
                                 env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 start_new_session=True)
        log.close()
        service.process = popen
        service.ready = False
        service.stopping = False
        service.active = "activating"
        service.result = "success"
        now = time.monotonic()
        service.start_deadline = now + self.start_timeout
        service.watchdog_deadline = now + watchdog if watchdog > 0 else None
        service.watchdog = watchdog

    def start(self, name):
        service = self.service(name)
        with self.lock:
            if service.process is None:
                service.restarts = 0
                self.launch(service)

    def stop(self, name):
        service = self.service(name)
        with self.lock:
            service.restart_at = None
            if service.process is None:
                service.active = "inactive"
                return
            service.stopping = True
            service.active = "deactivating"
            service.process.send_signal(signal.SIGTERM)
            process = service.process
        try:
            process.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            process.kill()
        deadline = time.monotonic() + MARGIN
        while time.monotonic() < deadline:
            with self.lock:
                if service.process is None:
                    return
            time.sleep(0.05)

    def term(self, name):
        service = self.service(name)
        with self.lock:
            if service.process is not None:
                service.process.send_signal(signal.SIGTERM)

    def show(self, name):
        service = self.service(name)
        with self.lock:
            return {"ActiveState": service.active, "Result": service.result,
                    "NRestarts": service.restarts, "ExecMainStatus": service.exit_status,
                    "MainPID": service.process.pid if service.process else 0}

    def read_notifications(self, service):
        while True:
            try:
                data, ancillary, _flags, _addr = service.socket.recvmsg(
                    4096, socket.CMSG_SPACE(struct.calcsize("3i")), socket.MSG_DONTWAIT)
            except BlockingIOError:
                return
            sender = None
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    sender = struct.unpack("3i", payload[:struct.calcsize("3i")])[0]
            if service.process is None or sender != service.process.pid:
                continue  # NotifyAccess=main
            for line in data.decode("utf-8", errors="replace").splitlines():
                if line == "READY=1" and not service.ready:
                    service.ready = True
                    service.active = "active"
                elif line == "WATCHDOG=1" and service.watchdog > 0:
                    service.watchdog_deadline = time.monotonic() + service.watchdog
                elif line == "STOPPING=1":
                    service.active = "deactivating"

    def ended(self, service, code):
        if service.stopping:
            result = "success" if code in (0, -signal.SIGTERM) else "exit-code"
        elif service.result in ("watchdog", "timeout"):
            result = service.result
        elif code < 0:
            result = "success" if code == -signal.SIGTERM else "signal"
        elif code != 0:
            result = "exit-code"
        elif not service.ready:
            result = "protocol"
        else:
            result = "success"
        service.exit_status = code if code >= 0 else 0
        service.result = result
        service.process = None
        if not service.stopping and result in self.FAILURES[self.restart]:
            service.active = "activating"
            service.restart_at = time.monotonic() + self.restart_sec
        else:
            service.active = "inactive" if result == "success" else "failed"

    def loop(self):
        while not self.closing:
            with self.lock:
                services = list(self.services.values())
            sockets = [s.socket for s in services if s.socket is not None]
            if sockets:
                select.select(sockets, [], [], 0.05)
            else:
                time.sleep(0.05)
            now = time.monotonic()
            with self.lock:
                for service in services:
                    if service.socket is not None:
                        self.read_notifications(service)
                    if service.process is not None:
                        code = service.process.poll()
                        if code is not None:
                            self.ended(service, code)
                            continue
                        if service.watchdog_deadline is not None and now > service.watchdog_deadline:
                            service.result = "watchdog"
                            service.watchdog_deadline = None
                            service.process.send_signal(signal.SIGABRT)
                        elif not service.ready and now > service.start_deadline:
                            service.result = "timeout"
                            service.process.send_signal(signal.SIGTERM)
                    elif service.restart_at is not None and now >= service.restart_at:
                        service.restart_at = None
                        service.restarts += 1
                        self.launch(service)

    def close(self):
        for name in list(self.services):
            self.stop(name)
        self.closing = True
        self.thread.join(timeout=10)
        for service in self.services.values():
            if service.socket is not None:
                service.socket.close()


class EmulatedManagerTest(ServiceCases, ManagerTestBase):
    """The unit's command line under an emulation of its service-manager settings."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quillon-emul-")
        try:
            cls.install(cls.scratch)
        except BaseException:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise
        state_root = os.path.join(cls.scratch, "state")
        cls.plant = Plant(cls.scratch, os.path.join(state_root, "quillon-data"))
        plant_instances(cls.plant)
        env_files = cls.unit.get(("Service", "EnvironmentFile"), []) + [
            os.path.join(cls.plant.conf_dir, "%i.conf")]
        cls.manager = EmulatedManager(cls.unit, state_root, cls.scratch, env_files,
                                      cls.plant.service_environment(),
                                      {"BLOCKED": TEST_WATCHDOG_SEC}, cls.plant.logs)

    @classmethod
    def tearDownClass(cls):
        cls.manager.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
