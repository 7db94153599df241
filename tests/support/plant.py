#!/usr/bin/python3
"""The plant that every Python test, the demo and the benchmarks run the gateway
in: a configuration store, a private pipe folder, ODBC ini files of its own
(the drivers by full path, the data sources of the test), tmserver, and quillon.

This is the one place where the plant is set up. A test takes a fresh Plant in
a scratch folder of its own, so tests run side by side without meeting. Nothing
here may hang: every wait has a time limit, and a process that outlives its
test is killed when the plant is torn down.

Typical use:

    import plant, texts

    class SomeTest(plant.PlantTestCase):
        def test_x(self):
            self.world.write_template(b"SELECT 1")
            tm = self.world.start_tmserver({"T.P1": "2.5"})
            run = self.world.run_quillon(["PIPE", "-p0"])
            self.assertExitOk(run)
            self.assertIn(texts.statement_line("SELECT 1"), run.stderr)

What a test has at hand (self.world is the Plant):
    write_template(text, pipe=, name=)    a template in the store (str goes in as CP1251)
    start_tmserver(points, options)       tmserver with its log, dump and control file;
        tm.requests(), tm.evaluations(), tm.writes(), tm.dump(), tm.set_faults([...]),
        tm.wait_for_log(line), tm.write_points({...}), tm.stop()
    add_dsn(name, driver, **keywords)     a DSN of the plant's odbc.ini; the drivers of
        DRIVERS are in its odbcinst.ini by full path (backends.py adds the server DSNs)
    db_exec(...), db_rows(query)          the plant's SQLite file, straight
    run_quillon(args) -> Run              to its end: returncode, stdout, stderr,
        notify (the VAR=VALUE lines), ready, ready_after (stderr when READY=1 came)
    start_quillon(args, stdin=, on_pty=, typed_before_start=)  a running QuillonProcess: wait_ready(),
        wait_for(predicate), wait_for_stderr(text), pump_for(seconds), signal(sig),
        wait_exit(); on a pty also terminal_attrs(), initial_terminal_attrs (before
        the start), press_key(), terminal_output()
    wrapper(name, chdir=, fsize=, limits=)  a program that starts quillon elsewhere or
                                          under resource limits
    env                                   the environment of later processes

Every time limit here bounds a wait for an event, and only a hang should reach
it: the defaults leave room for a loaded two-core machine and a sanitized build.

Environment (CTest sets it; run by hand, put tests/support on PYTHONPATH):
    QUILLON_BIN, TMSERVER_BIN     the binaries
    QUILLON_SQLITE3ODBC_DRIVER, QUILLON_PSQLODBCA_DRIVER, QUILLON_PSQLODBCW_DRIVER,
    QUILLON_MAODBC_DRIVER         the ODBC drivers, by full path, as the configure
                                  found them (without them: looked for once, below)
    E2E_KEEP                      when "1", scratch folders are kept for a look afterwards

As a command, for the demo and the benchmarks (it prints the shell assignments
of the plant's environment, to be eval'ed):
    plant.py up DIR --pipe PIPE [--template FILE] [--dsn NAME=SQLITEFILE]...
                    [--points FILE [--dump FILE] [--tmserver-bin BIN]]
    plant.py dsn DIR NAME SQLITEFILE      one more SQLite data source
    plant.py template DIR PIPE FILE|-     the pipe's default template
    plant.py tmserver DIR PIPE POINTS [--dump FILE] [--tmserver-bin BIN]
    plant.py down DIR                     stops the plant's tmserver
"""

import argparse
import configparser
import errno
import fcntl
import glob
import os
import pty
import select
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from texts import TAG_RE

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
QUILLON_BIN = os.environ.get("QUILLON_BIN", "quillon")
TMSERVER_BIN = os.environ.get("TMSERVER_BIN", "tmserver")
KEEP = os.environ.get("E2E_KEEP") == "1"

# What the ODBC drivers and the driver manager keep until the process ends is
# not the gateway's leak; full stacks let the suppressions match.
LSAN_SUPPRESSIONS = os.path.join(SUPPORT_DIR, "lsan.supp")
LSAN_OPTIONS = "suppressions=%s:print_suppressions=0:fast_unwind_on_malloc=0" % LSAN_SUPPRESSIONS

DEFAULT_PIPE = "PIPE"
DEFAULT_TEMPLATE = "_QUILLON"   # from the binary's own file name, quillon
DEFAULT_DSN = "MERID2ODBC"


# The driver sections of a plant's odbcinst.ini: section -> (environment
# variable of the configure's finding, library file, further keywords).
DRIVER_SECTIONS = {
    # The SQLite driver stays loaded to the end, so that a leak report of a
    # sanitized build can name it (and lsan.supp match it) instead of an
    # unknown module.
    "SQLite3": ("QUILLON_SQLITE3ODBC_DRIVER", "libsqlite3odbc.so", {"DontDLClose": "1"}),
    "PostgreSQL ANSI": ("QUILLON_PSQLODBCA_DRIVER", "psqlodbca.so", {}),
    "PostgreSQL Unicode": ("QUILLON_PSQLODBCW_DRIVER", "psqlodbcw.so", {}),
    # The driver's own threading lock is not wanted: the gateway uses one
    # connection from one thread.
    "MariaDB Unicode": ("QUILLON_MAODBC_DRIVER", "libmaodbc.so", {"Threading": "0"}),
}


def _search_driver(library):
    """Full path of an ODBC driver library in the usual homes, or None. Only for
    the demo and the benchmarks, which run outside CTest: the tests are given
    what the configure found."""
    for pattern in ("/usr/lib/*/odbc/", "/usr/lib/odbc/", "/usr/local/lib/odbc/", "/usr/lib/*/"):
        hits = sorted(glob.glob(pattern + library))
        if hits:
            return hits[0]
    return None


def _drivers():
    found = {}
    for section, (variable, library, _) in DRIVER_SECTIONS.items():
        path = os.environ.get(variable) or _search_driver(library)
        found[section] = path if path and os.path.exists(path) else None
    return found


DRIVERS = _drivers()


def wait_until(predicate, timeout=10.0, what="condition", step=0.02):
    """Polls predicate until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(step)


def channel_lines(stderr):
    """Splits tagged standard error into (tag, text) pairs, one per line; text keeps
    its line end (the last line may have none). A line without a tag gives tag None."""
    pairs = []
    for line in stderr.splitlines(keepends=True):
        m = TAG_RE.match(line)
        if m:
            pairs.append((m.group(0), line[3:]))
        else:
            pairs.append((None, line))
    return pairs


def escape_point(data):
    """Escapes bytes for a tmserver points file side."""
    out = []
    for b in data:
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c == "\t":
            out.append("\\t")
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


def to_cp1251(text):
    return text.encode("cp1251") if isinstance(text, str) else bytes(text)


# --------------------------------------------------------------------------
# The notify socket of a service manager


class NotifyListener:
    """An AF_UNIX datagram socket standing where NOTIFY_SOCKET points."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.bind(path)
        self.sock.setblocking(False)
        self.messages = []   # each datagram as bytes, in arrival order

    def fileno(self):
        return self.sock.fileno()

    def drain(self):
        """Takes every datagram waiting now; gives the new ones."""
        new = []
        while True:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                break
            new.append(data)
        self.messages.extend(new)
        return new

    def assignments(self):
        """All VAR=VALUE lines received so far."""
        lines = []
        for m in self.messages:
            lines.extend(l for l in m.decode("utf-8", "replace").split("\n") if l)
        return lines

    def ready_seen(self):
        return "READY=1" in self.assignments()

    def close(self):
        self.sock.close()


# --------------------------------------------------------------------------
# tmserver


def launch_tmserver(binary, pipe, points_path, base, env, cwd, options=(), new_session=False, timeout=30.0):
    """Starts tmserver with its log, ready file and standard error at base.log,
    base.ready and base.stderr, and waits until it serves; gives the process."""
    ready = base + ".ready"
    try:
        os.unlink(ready)
    except FileNotFoundError:
        pass
    args = [binary, pipe, "--points", points_path, "--log", base + ".log", "--ready-file", ready] + list(options)
    with open(base + ".stderr", "wb") as err:
        proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                start_new_session=new_session)
    try:
        wait_until(lambda: os.path.exists(ready) or proc.poll() is not None, timeout, "the tmserver ready file")
    except AssertionError:
        proc.kill()
        proc.wait(5)
        raise
    if proc.poll() is not None:
        with open(base + ".stderr", "rb") as f:
            raise AssertionError("tmserver ended at start with %r: %s"
                                 % (proc.returncode, f.read().decode("utf-8", "replace")))
    return proc


class TmServer:
    """A running tmserver with its points file, log, dump and control file."""

    def __init__(self, world, pipe, points, options, timeout=30.0):
        self.world = world
        self.pipe = pipe
        # Files of their own for each server of the plant: the log is appended to.
        base = os.path.join(world.root, "tm-%s-%d" % (pipe, len(world.tmservers) + 1))
        self.points_path = base + ".points"
        self.log_path = base + ".log"
        self.ready_path = base + ".ready"
        self.dump_path = base + ".dump"
        self.control_path = base + ".control"
        self.stderr_path = base + ".stderr"
        self.write_points(points or {})
        self.proc = launch_tmserver(TMSERVER_BIN, pipe, self.points_path, base, world.env, world.root,
                                    ["--dump", self.dump_path, "--control", self.control_path] + list(options),
                                    timeout=timeout)

    def write_points(self, points):
        """points: mapping expression -> value (str in CP1251 terms, or bytes)."""
        lines = ["# written by the test plant"]
        for expression, value in points.items():
            lines.append(escape_point(to_cp1251(expression)) + "\t" + escape_point(to_cp1251(value)))
        with open(self.points_path, "w", encoding="ascii") as f:
            f.write("\n".join(lines) + "\n")

    def set_faults(self, words):
        """Puts the fault words into the control file and tells the server."""
        with open(self.control_path, "w", encoding="ascii") as f:
            f.write("\n".join(words) + "\n")
        mark = len(self.log_lines())
        self.proc.send_signal(signal.SIGUSR1)
        wait_until(lambda: any(l.startswith("CONTROL") for l in self.log_lines()[mark:]),
                   20.0, "tmserver to read its control file")

    def log_lines(self):
        try:
            with open(self.log_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return data.decode("latin-1").splitlines()

    def wait_for_log(self, line, timeout=20.0):
        """Waits until the log holds this exact line (the server logs what it sees
        a moment after the client did it); gives all lines."""
        wait_until(lambda: line in self.log_lines(), timeout, "%r in the tmserver log" % line)
        return self.log_lines()

    def requests(self, kinds=("HELLO", "EVAL", "STATUS", "ANALOG")):
        """The log lines of the requests of the given kinds, in order."""
        return [l for l in self.log_lines() if l.split(" ", 1)[0] in kinds]

    def evaluations(self):
        """The expressions evaluated, in order (as the log writes them)."""
        out = []
        for l in self.requests(("EVAL",)):
            out.append(l[len("EVAL "):].rsplit(" -> ", 1)[0])
        return out

    def writes(self):
        return self.requests(("STATUS", "ANALOG"))

    def dump(self, timeout=20.0):
        """The current points table, as {expression: value} of log-style text."""
        try:
            os.unlink(self.dump_path)
        except FileNotFoundError:
            pass
        self.proc.send_signal(signal.SIGUSR2)
        wait_until(lambda: os.path.exists(self.dump_path) and
                   any(l.startswith("DUMP") for l in self.log_lines()), timeout, "the tmserver dump")
        table = {}
        with open(self.dump_path, encoding="latin-1") as f:
            for line in f:
                line = line.rstrip("\n")
                if line and not line.startswith("#") and "\t" in line:
                    k, v = line.split("\t", 1)
                    table[k] = v
        return table

    def server_stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        return self.proc.returncode


# --------------------------------------------------------------------------
# quillon


class QuillonProcess:
    """A running quillon. Its standard output and standard error are read, and the
    notify socket watched, by pump() in this one thread; at each step the pipes are
    drained before any datagram is taken, so whatever the task wrote before it sent
    READY=1 is known when READY=1 is seen."""

    def __init__(self, world, args, stdin=None, on_pty=False, exe=None, typed_before_start=b""):
        self.world = world
        self.args = list(args)
        self.stdout_bytes = b""
        self.stderr_bytes = b""
        self.ready_after = None   # standard error as it stood when READY=1 came
        self.ready_time = None    # time.time() when READY=1 came
        self.returncode = None
        self.pty_master = None
        self.pty_slave = None
        self.initial_terminal_attrs = None
        self.notify = world.notify
        exe = exe or QUILLON_BIN
        preexec = None
        if on_pty:
            self.pty_master, self.pty_slave = pty.openpty()
            os.set_inheritable(self.pty_slave, False)
            # The mode before the process can change it (it takes its own at once).
            self.initial_terminal_attrs = termios.tcgetattr(self.pty_slave)
            if typed_before_start:
                self._type_and_wait_for_echo(typed_before_start)
            stdin_arg = self.pty_slave

            def preexec():
                # A session of its own with the terminal as its controlling
                # terminal, its group in the foreground: a real console.
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        else:
            stdin_arg = subprocess.DEVNULL if stdin is None else stdin
        self.started = time.time()
        self.proc = subprocess.Popen([exe] + self.args, env=world.env, cwd=world.root,
                                     stdin=stdin_arg, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec,
                                     start_new_session=not on_pty)
        self._open = {}
        for name, stream in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr)):
            fd = stream.fileno()
            os.set_blocking(fd, False)
            self._open[fd] = name

    def _type_and_wait_for_echo(self, keys, timeout=30):
        """Types `keys` on the terminal and waits until the terminal has taken them
        in: its echo (still on before the task starts) comes back only once the line
        discipline has them, so that they wait in the input, whatever the kernel's
        own delay in handing written bytes on."""
        os.write(self.pty_master, keys)
        echoed = b""
        deadline = time.monotonic() + timeout
        while not echoed.endswith(keys):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no echo of the keys typed before the start: %r" % echoed)
            if select.select([self.pty_master], [], [], left)[0]:
                echoed += os.read(self.pty_master, 4096)

    # ---- reading

    def _drain_fd(self, fd):
        name = self._open[fd]
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                raise
            if not chunk:
                del self._open[fd]
                return
            if name == "stdout":
                self.stdout_bytes += chunk
            else:
                self.stderr_bytes += chunk

    def _drain_pipes(self):
        for fd in list(self._open):
            self._drain_fd(fd)

    def _drain_notify(self):
        if self.notify is None:
            return
        had = self.notify.ready_seen()
        self._drain_pipes()
        self.notify.drain()
        if not had and self.notify.ready_seen():
            self.ready_after = self.stderr_bytes.decode("utf-8", "replace")
            self.ready_time = time.time()

    def pump(self, timeout):
        """Reads whatever comes within timeout seconds (at most)."""
        fds = list(self._open)
        if self.notify is not None:
            fds.append(self.notify.fileno())
        if not fds:
            time.sleep(min(timeout, 0.02))
            return
        readable, _, _ = select.select(fds, [], [], timeout)
        self._drain_pipes()
        if self.notify is not None:
            self._drain_notify()

    def pump_for(self, seconds):
        """Reads whatever comes during the next seconds."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.pump(min(left, 0.05))

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", "replace")

    def channels(self):
        return channel_lines(self.stderr)

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        """Pumps until predicate(self) is true; fails (after killing) on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            if predicate(self):
                return
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise AssertionError("timed out after %.1f s waiting for %s\nstderr:\n%s\nstdout:\n%s"
                                     % (timeout, what, self.stderr, self.stdout[-2000:]))
            if self.proc.poll() is not None and not self._open:
                self._drain_notify()
                if predicate(self):
                    return
                raise AssertionError("quillon ended (%r) before %s\nstderr:\n%s"
                                     % (self.proc.returncode, what, self.stderr))
            self.pump(min(left, 0.05))

    def wait_for_stderr(self, text, timeout=10.0):
        self.wait_for(lambda p: text in p.stderr, timeout, repr(text))

    def wait_ready(self, timeout=30.0):
        self.wait_for(lambda p: p.ready_after is not None, timeout, "READY=1")

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=30.0):
        """Waits for the end of the process and of both its pipes; gives the exit code."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None or self._open:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise AssertionError("quillon did not end within %.1f s\nstderr:\n%s"
                                     % (timeout, self.stderr))
            self.pump(min(left, 0.05))
        self._drain_notify()
        self.returncode = self.proc.returncode
        return self.returncode

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    # ---- the pseudo-terminal

    def terminal_attrs(self):
        return termios.tcgetattr(self.pty_slave)

    def press_key(self, key=b"x"):
        os.write(self.pty_master, key)

    def terminal_output(self):
        """Whatever the terminal shows now (the echo of keys, if any)."""
        out = b""
        os.set_blocking(self.pty_master, False)
        while True:
            try:
                chunk = os.read(self.pty_master, 4096)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            out += chunk
        return out

    def close(self):
        self.kill()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        for fd in (self.pty_master, self.pty_slave):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.pty_master = self.pty_slave = None


class Run:
    """The outcome of one quillon run from start to end."""

    def __init__(self, process):
        self.process = process
        self.returncode = process.returncode
        self.stdout = process.stdout
        self.stderr = process.stderr
        self.ready_after = process.ready_after
        self.notify = list(process.notify.assignments()) if process.notify else []

    @property
    def ready(self):
        return "READY=1" in self.notify

    def channels(self):
        return channel_lines(self.stderr)

    def lines_of(self, tag):
        return [text for t, text in self.channels() if t == tag]


# --------------------------------------------------------------------------
# The plant


class Plant:
    """A folder with a configuration store, a private pipe folder, an ODBC set-up
    of its own and (for the tests) a notify socket; and the processes started in it."""

    def __init__(self, name="e2e", root=None, default_dsn=True, notify=True):
        self.root = root or tempfile.mkdtemp(prefix="quillon-" + name + "-")
        self.own_root = root is None
        self.config_root = os.path.join(self.root, "config")
        self.pipe_dir = os.path.join(self.root, "pipes")
        self.odbc_dir = os.path.join(self.root, "odbc")
        self.db_path = os.path.join(self.root, "plant.sqlite")
        os.makedirs(self.config_root, exist_ok=True)
        os.makedirs(self.pipe_dir, 0o700, exist_ok=True)
        os.chmod(self.pipe_dir, 0o700)
        os.makedirs(self.odbc_dir, exist_ok=True)
        self.drivers = dict(DRIVERS)
        self.driver = self.drivers["SQLite3"]
        if self.driver is None:
            raise AssertionError("no SQLite3 ODBC driver (libsqlite3odbc.so, package libsqliteodbc: "
                                 "scripts/install-deps installs it)")
        self.dsns = {}
        self.odbc_trace = None
        if not self.own_root:
            # A folder set up before (the command's later steps) keeps its data sources.
            self.load_dsns()
        if default_dsn:
            self.add_sqlite_dsn(DEFAULT_DSN, self.db_path)
        else:
            self._write_odbc_files()
        self.notify_path = os.path.join(self.root, "notify.sock")
        self.notify = NotifyListener(self.notify_path) if notify else None
        self.env = self._base_env()
        self.tmservers = []
        self.processes = []

    def plant_env(self):
        """What a process needs to find the plant's store, pipes and data sources."""
        return {
            "CDL_CONFIG_ROOT": self.config_root,
            "RXL_PIPE_DIR": self.pipe_dir,
            "ODBCSYSINI": self.odbc_dir,
            "ODBCINI": os.path.join(self.odbc_dir, "odbc.ini"),
        }

    def _base_env(self):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.root}
        # A sanitizer build is told where to report; nothing else is inherited,
        # so no journal stream, notify socket or store of the machine takes part.
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"):
            if key in os.environ:
                env[key] = os.environ[key]
        outer = os.environ.get("LSAN_OPTIONS")
        env["LSAN_OPTIONS"] = outer + ":" + LSAN_OPTIONS if outer else LSAN_OPTIONS
        env.update(self.plant_env())
        env["CDL_CHANNEL_TAGS"] = "1"
        if self.notify is not None:
            env["NOTIFY_SOCKET"] = self.notify_path
        return env

    # ---- ODBC

    def add_dsn(self, name, driver, **entry):
        """Adds (or replaces) a DSN in odbc.ini: driver is a section of odbcinst.ini
        (a key of DRIVER_SECTIONS), entry the DSN's other keywords."""
        if self.drivers.get(driver) is None:
            raise AssertionError("no ODBC driver library for %s (%s: scripts/install-deps installs it)"
                                 % (driver, DRIVER_SECTIONS.get(driver, ("", driver))[1]))
        self.dsns[name] = dict({"Driver": driver}, **{k: str(v) for k, v in entry.items()})
        self._write_odbc_files()

    def add_sqlite_dsn(self, name, database, **options):
        """Adds (or replaces) a DSN in odbc.ini for an SQLite file."""
        entry = {"Database": database, "Timeout": "5000", "StepAPI": "1"}
        entry.update(options)
        self.add_dsn(name, "SQLite3", **entry)

    def load_dsns(self):
        """Takes up the data sources that odbc.ini holds (the command's later steps)."""
        ini = configparser.ConfigParser(interpolation=None)
        ini.optionxform = str
        ini.read(os.path.join(self.odbc_dir, "odbc.ini"))
        self.dsns = {name: dict(ini[name]) for name in ini.sections()}

    def trace_odbc(self, path):
        """Has the driver manager trace every call into path."""
        self.odbc_trace = path
        self._write_odbc_files()

    def _write_odbc_files(self):
        with open(os.path.join(self.odbc_dir, "odbcinst.ini"), "w") as f:
            for section, library in self.drivers.items():
                if library is not None:
                    f.write("[%s]\nDriver=%s\n" % (section, library))
                    for k, v in DRIVER_SECTIONS[section][2].items():
                        f.write("%s=%s\n" % (k, v))
                    f.write("\n")
            if self.odbc_trace:
                f.write("[ODBC]\nTrace=Yes\nTraceFile=%s\n\n" % self.odbc_trace)
        # The data sources may hold passwords: only the owner may read them.
        path = os.path.join(self.odbc_dir, "odbc.ini")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for name, entry in self.dsns.items():
                f.write("[%s]\n" % name)
                for k, v in entry.items():
                    f.write("%s=%s\n" % (k, v))
                f.write("\n")

    def sqlite_string(self, database=None, extra=""):
        """A connection string without DSN for an SQLite file."""
        return "Driver=SQLite3;Database=%s;Timeout=5000;StepAPI=1;%s" % (database or self.db_path, extra)

    def db(self):
        """A connection to the plant's SQLite file (autocommit)."""
        return sqlite3.connect(self.db_path, timeout=10, isolation_level=None)

    def db_exec(self, *statements):
        with self.db() as conn:
            for s in statements:
                conn.execute(s)
        conn.close()

    def db_rows(self, query):
        conn = self.db()
        try:
            return conn.execute(query).fetchall()
        finally:
            conn.close()

    # ---- configuration store

    def write_template(self, content, pipe=DEFAULT_PIPE, name=DEFAULT_TEMPLATE):
        """Puts a template into the store at TM_SERVER/<pipe>/<name> (name may hold
        backslashes for sub-folders). A str is stored in code page 1251."""
        folder = os.path.join(self.config_root, "TM_SERVER", pipe)
        path = os.path.join(folder, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(to_cp1251(content))
        return path

    def make_pipe_folder(self, pipe=DEFAULT_PIPE):
        path = os.path.join(self.config_root, "TM_SERVER", pipe)
        os.makedirs(path, exist_ok=True)
        return path

    # ---- processes

    def start_tmserver(self, points=None, options=(), pipe=DEFAULT_PIPE):
        tm = TmServer(self, pipe, points, options)
        self.tmservers.append(tm)
        return tm

    def start_quillon(self, args, stdin=None, on_pty=False, exe=None, typed_before_start=b""):
        # Datagrams of an earlier run in the same plant are not this run's.
        self.notify.drain()
        self.notify.messages.clear()
        p = QuillonProcess(self, args, stdin=stdin, on_pty=on_pty, exe=exe,
                           typed_before_start=typed_before_start)
        self.processes.append(p)
        return p

    def run_quillon(self, args, timeout=60.0, stdin=None, exe=None):
        """Runs quillon to its end; gives a Run."""
        p = self.start_quillon(args, stdin=stdin, exe=exe)
        p.wait_exit(timeout)
        return Run(p)

    def wrapper(self, name, chdir=None, fsize=None, limits=(), xfsz_ignored=True):
        """A program that starts quillon in another folder or under resource limits:
        fsize a file-size limit, limits further (RLIMIT name, value) pairs. SIGXFSZ
        is ignored unless told otherwise, so an over-long write fails instead of
        killing."""
        limits = list(limits) + ([("RLIMIT_FSIZE", fsize)] if fsize is not None else [])
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write("#!/usr/bin/python3\nimport os, resource, signal, sys\n")
            f.write("signal.signal(signal.SIGXFSZ, signal.%s)\n" % ("SIG_IGN" if xfsz_ignored else "SIG_DFL"))
            for limit, value in limits:
                f.write("resource.setrlimit(resource.%s, (%d, %d))\n" % (limit, value, value))
            if chdir is not None:
                f.write("os.chdir(%r)\n" % chdir)
            f.write("os.execv(%r, [%r] + sys.argv[1:])\n" % (QUILLON_BIN, QUILLON_BIN))
        os.chmod(path, 0o755)
        return path

    def without(self, *names):
        """Removes variables from the environment of later processes."""
        for n in names:
            self.env.pop(n, None)

    def close(self):
        for p in self.processes:
            p.close()
        for tm in self.tmservers:
            tm.stop()
        if self.notify is not None:
            self.notify.close()
        if self.own_root and not KEEP:
            shutil.rmtree(self.root, ignore_errors=True)


def start_at_mid_second(low=0.35, high=0.55):
    """Sleeps until the fraction of the current wall-clock second lies in [low, high),
    so that something started now cannot be mistaken for a whole-second event."""
    while True:
        frac = time.time() % 1.0
        if low <= frac < high:
            return
        time.sleep(((low - frac) % 1.0) + 0.005)


class PlantTestCase(unittest.TestCase):
    """A test case with a fresh Plant in self.world."""

    maxDiff = None
    plant_class = Plant

    def setUp(self):
        for path in (QUILLON_BIN, TMSERVER_BIN):
            if os.sep in path and not os.access(path, os.X_OK):
                self.fail("binary missing: " + path)
        self.world = self.plant_class(type(self).__name__)
        self.addCleanup(self.world.close)

    def assertExitOk(self, run):
        self.assertEqual(run.returncode, 0, "exit code; stderr:\n" + run.stderr)

    def assertChannelsInOrder(self, stderr, expected):
        """Each expected tagged text occurs in stderr, in this order."""
        at = 0
        for text in expected:
            found = stderr.find(text, at)
            self.assertNotEqual(found, -1, "missing (in order) %r in stderr:\n%s" % (text, stderr))
            at = found + len(text)

    def assertAllLinesTagged(self, stderr):
        for tag, text in channel_lines(stderr):
            self.assertIsNotNone(tag, "untagged line %r in stderr:\n%s" % (text, stderr))


# --------------------------------------------------------------------------
# The command, for the demo and the benchmarks


def _print_env(values):
    for key, value in values.items():
        print("export %s=%s" % (key, shlex.quote(str(value))))


def _cli_tmserver(plant, pipe, points, dump, binary):
    """Starts tmserver in a session of its own (so that Ctrl+C in the caller's
    terminal reaches only the gateway), with its files beside the plant."""
    base = os.path.join(plant.root, "tm")
    options = ["--dump", dump] if dump else []
    binary = binary or TMSERVER_BIN
    if os.sep in binary:
        binary = os.path.abspath(binary)
    proc = launch_tmserver(binary, pipe, points, base, dict(os.environ, **plant.plant_env()),
                           plant.root, options, new_session=True)
    with open(base + ".pid", "w") as f:
        f.write("%d\n" % proc.pid)
    print("TM_PID=%d" % proc.pid)


def main(argv):
    parser = argparse.ArgumentParser(prog="plant.py", description="Sets up a plant for the gateway.")
    sub = parser.add_subparsers(dest="action", required=True)
    up = sub.add_parser("up")
    up.add_argument("dir")
    up.add_argument("--pipe", required=True)
    up.add_argument("--template")
    up.add_argument("--dsn", action="append", default=[], metavar="NAME=SQLITEFILE")
    up.add_argument("--points")
    up.add_argument("--dump")
    up.add_argument("--tmserver-bin")
    dsn = sub.add_parser("dsn")
    dsn.add_argument("dir")
    dsn.add_argument("name")
    dsn.add_argument("database")
    template = sub.add_parser("template")
    template.add_argument("dir")
    template.add_argument("pipe")
    template.add_argument("file")
    tm = sub.add_parser("tmserver")
    tm.add_argument("dir")
    tm.add_argument("pipe")
    tm.add_argument("points")
    tm.add_argument("--dump")
    tm.add_argument("--tmserver-bin")
    down = sub.add_parser("down")
    down.add_argument("dir")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.dir)

    try:
        if args.action == "down":
            try:
                with open(os.path.join(root, "tm.pid")) as f:
                    pid = int(f.read())
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: not os.path.exists("/proc/%d" % pid) or zombie(pid), 10, "tmserver to end")
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass
            return 0
        os.makedirs(root, exist_ok=True)
        plant = Plant(root=root, default_dsn=False, notify=False)
        if args.action == "up":
            plant.make_pipe_folder(args.pipe)
            for spec in args.dsn:
                name, _, database = spec.partition("=")
                plant.add_sqlite_dsn(name, os.path.abspath(database))
            if args.template:
                with open(args.template, "rb") as f:
                    plant.write_template(f.read(), pipe=args.pipe)
            _print_env(plant.plant_env())
            if args.points:
                _cli_tmserver(plant, args.pipe, os.path.abspath(args.points), args.dump, args.tmserver_bin)
        elif args.action == "dsn":
            plant.add_sqlite_dsn(args.name, os.path.abspath(args.database))
        elif args.action == "template":
            if args.file == "-":
                content = sys.stdin.buffer.read()
            else:
                with open(args.file, "rb") as f:
                    content = f.read()
            plant.write_template(content, pipe=args.pipe)
        elif args.action == "tmserver":
            _cli_tmserver(plant, args.pipe, os.path.abspath(args.points), args.dump, args.tmserver_bin)
    except (AssertionError, OSError) as e:
        print("plant.py: %s" % e, file=sys.stderr)
        return 1
    return 0


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
