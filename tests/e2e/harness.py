"""The world of one end-to-end test: the real quillon, the real tmserver, a real
configuration store, a real SQLite database reached through the unixODBC driver
manager, and the service manager's notify socket.

Every test gets a scratch folder of its own, so tests run side by side without
meeting. Nothing here may hang: every wait has a time limit, and a process that
outlives its test is killed when the world is torn down.

Typical use:

    class SomeTest(harness.E2ETestCase):
        def test_x(self):
            self.world.write_template(b"SELECT 1")
            tm = self.world.start_tmserver({"T.P1": "2.5"})
            run = self.world.run_quillon(["PIPE", "-p0"])
            run.assert_exit_ok()
            self.assertIn("<6>...", run.stderr)

What a test has at hand:
    world.write_template(text, pipe=, name=)    a template in the store (str goes in as CP1251)
    world.start_tmserver(points, options)       tmserver with its log, dump and control file;
        tm.requests(), tm.evaluations(), tm.writes(), tm.dump(), tm.set_faults([...]),
        tm.wait_for_log(line), tm.stop()
    world.add_dsn(name, driver, **keywords)     a DSN of the test's own odbc.ini (the
        drivers of DRIVER_LIBRARIES are in its odbcinst.ini, by full path)
    world.db_exec(...), world.db_rows(query)    the test's SQLite file, straight
    world.run_quillon(args) -> Run              to its end: returncode, stdout, stderr,
        notify (the VAR=VALUE lines), ready, ready_after (stderr when READY=1 came)
    world.start_quillon(args, stdin=, on_pty=)  a running QuillonProcess: wait_ready(),
        wait_for(predicate), wait_for_stderr(text), pump_for(seconds), signal(sig),
        wait_exit(); on a pty also terminal_attrs(), initial_terminal_attrs (before
        the start), press_key(), terminal_output()
    world.env                                   the environment of later processes

Every time limit here bounds a wait for an event, and only a hang should reach
it: the defaults leave room for a loaded two-core machine and a sanitized build.

Environment of the test run (set by CTest):
    QUILLON_BIN    the quillon binary
    TMSERVER_BIN   the tmserver binary
    E2E_BUILD_DIR  the build folder (only for information)
    E2E_KEEP       when "1", scratch folders are kept for a look afterwards
"""

import errno
import fcntl
import glob
import os
import pty
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import termios
import time
import unittest

QUILLON_BIN = os.environ.get("QUILLON_BIN", "quillon")
TMSERVER_BIN = os.environ.get("TMSERVER_BIN", "tmserver")
BUILD_DIR = os.environ.get("E2E_BUILD_DIR", "")
KEEP = os.environ.get("E2E_KEEP") == "1"

LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")

DEFAULT_PIPE = "PIPE"
DEFAULT_TEMPLATE = "_QUILLON"   # from the binary's own file name, quillon
DEFAULT_DSN = "MERID2ODBC"

# The channel tags that CDL_CHANNEL_TAGS=1 puts at the start of every line.
DETAIL, MESSAGE, ERROR = "<7>", "<6>", "<3>"
TAG_RE = re.compile(r"<[0-7]>")

# The start-up milestones, as they reach standard error (UTF-8, tagged).
MSG_TEMPLATE = "<6>Используется файл с SQL-запросом: '%s'\n"
MSG_PERIOD_WARNING = "<7>Период запуска не может быть меньше 1 сек. Запрос будет выполнен один раз\n"
MSG_TM_CONNECTED = "<6>Установлено соединение с ТМ-сервером\n"
MSG_DB_CONNECTED = "<6>Соединение с ODBC-базой данных установлено\n"
MSG_PERIOD = "<6>Период исполнения: %d сек.\n"
MSG_TM_ABSENT = "<3>Невозможно соединиться с ТМ-сервером\n"
MSG_END_KEY = "<7>Задача завершена по нажатию клавиши\n"
MSG_END_STOP = "<7>Задача завершена по внешнему требованию\n"
MSG_END_ONCE = "<7>Задача завершена, так как заданный период исполнения < 1 сек.\n"
MSG_READ_ONLY_NOT_KEPT = ("<3>Драйвер базы данных не принял режим только для чтения: "
                          "соединение открыто и для записи\n")
ERROR_MARK = " !!Ошибка!!\n"


# The driver sections of the test run's odbcinst.ini: section name -> library file.
DRIVER_LIBRARIES = {
    "SQLite3": "libsqlite3odbc.so",
    "PostgreSQL ANSI": "psqlodbca.so",
    "PostgreSQL Unicode": "psqlodbcw.so",
    "MariaDB Unicode": "libmaodbc.so",
}


def find_driver(library):
    """Full path of an ODBC driver library under /usr/lib, or None."""
    # The usual homes first: a walk of all /usr/lib takes long.
    for pattern in ("/usr/lib/*/odbc/", "/usr/lib/odbc/", "/usr/lib/*/", "/usr/lib/"):
        hits = sorted(glob.glob(pattern + library))
        if hits:
            return hits[0]
    for folder, _, files in os.walk("/usr/lib"):
        if library in files:
            return os.path.join(folder, library)
    return None


def find_sqlite_driver():
    """Full path of the SQLite3 ODBC driver under /usr/lib, or None."""
    return find_driver(DRIVER_LIBRARIES["SQLite3"])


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


class TmServer:
    """A running tmserver with its points file, log, dump and control file."""

    def __init__(self, world, pipe, points, options, timeout=30.0):
        self.world = world
        self.pipe = pipe
        # Files of their own for each server of the world: the log is appended to.
        base = os.path.join(world.root, "tm-%s-%d" % (pipe, len(world.tmservers) + 1))
        self.points_path = base + ".points"
        self.log_path = base + ".log"
        self.ready_path = base + ".ready"
        self.dump_path = base + ".dump"
        self.control_path = base + ".control"
        self.stderr_path = base + ".stderr"
        self.write_points(points or {})
        args = [TMSERVER_BIN, pipe, "--points", self.points_path, "--log", self.log_path,
                "--ready-file", self.ready_path, "--dump", self.dump_path,
                "--control", self.control_path] + list(options)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, env=world.env, cwd=world.root,
                                         stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        try:
            wait_until(lambda: os.path.exists(self.ready_path) or self.proc.poll() is not None,
                       timeout, "the tmserver ready file")
        except AssertionError:
            self.stop()
            raise
        if self.proc.poll() is not None:
            raise AssertionError("tmserver ended at start with %r: %s"
                                 % (self.proc.returncode, self.server_stderr()))

    def write_points(self, points):
        """points: mapping expression -> value (str in CP1251 terms, or bytes)."""
        lines = ["# written by the end-to-end harness"]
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

    def __init__(self, world, args, stdin=None, on_pty=False, exe=None):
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
# The world of one test


class World:
    """A scratch folder with a configuration store, a private pipe folder, an ODBC
    set-up of its own and a notify socket; and the processes started in it."""

    def __init__(self, name="e2e"):
        self.root = tempfile.mkdtemp(prefix="quillon-" + name + "-")
        self.config_root = os.path.join(self.root, "config")
        self.pipe_dir = os.path.join(self.root, "pipes")
        self.odbc_dir = os.path.join(self.root, "odbc")
        self.db_path = os.path.join(self.root, "plant.sqlite")
        os.mkdir(self.config_root)
        os.mkdir(self.pipe_dir, 0o700)
        os.chmod(self.pipe_dir, 0o700)
        os.mkdir(self.odbc_dir)
        self.drivers = {name: find_driver(lib) for name, lib in DRIVER_LIBRARIES.items()}
        self.driver = self.drivers["SQLite3"]
        if self.driver is None:
            raise unittest.SkipTest("no libsqlite3odbc.so under /usr/lib")
        self.dsns = {}
        self.add_sqlite_dsn(DEFAULT_DSN, self.db_path)
        self.notify_path = os.path.join(self.root, "notify.sock")
        self.notify = NotifyListener(self.notify_path)
        self.env = self._base_env()
        self.tmservers = []
        self.processes = []

    def _base_env(self):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.root}
        # A sanitizer build is told where to report; nothing else is inherited,
        # so no journal stream, notify socket or store of the machine takes part.
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"):
            if key in os.environ:
                env[key] = os.environ[key]
        # A sanitized build must not fail a test for what the ODBC drivers leak.
        lsan = ("suppressions=%s:print_suppressions=0:fast_unwind_on_malloc=0" % LSAN_SUPPRESSIONS)
        env["LSAN_OPTIONS"] = env["LSAN_OPTIONS"] + ":" + lsan if env.get("LSAN_OPTIONS") else lsan
        env.update({
            "CDL_CONFIG_ROOT": self.config_root,
            "RXL_PIPE_DIR": self.pipe_dir,
            "CDL_CHANNEL_TAGS": "1",
            "ODBCSYSINI": self.odbc_dir,
            "ODBCINI": os.path.join(self.odbc_dir, "odbc.ini"),
            "NOTIFY_SOCKET": self.notify_path,
        })
        return env

    # ---- ODBC

    def add_dsn(self, name, driver, **entry):
        """Adds (or replaces) a DSN in odbc.ini: driver is a section of odbcinst.ini
        (a key of DRIVER_LIBRARIES), entry the DSN's other keywords."""
        if self.drivers.get(driver) is None:
            raise unittest.SkipTest("no ODBC driver library for " + driver)
        self.dsns[name] = dict({"Driver": driver}, **{k: str(v) for k, v in entry.items()})
        self._write_odbc_files()

    def add_sqlite_dsn(self, name, database, **options):
        """Adds (or replaces) a DSN in odbc.ini for an SQLite file."""
        entry = {"Database": database, "Timeout": "5000", "StepAPI": "1"}
        entry.update(options)
        self.add_dsn(name, "SQLite3", **entry)

    def _write_odbc_files(self):
        with open(os.path.join(self.odbc_dir, "odbcinst.ini"), "w") as f:
            for section, library in self.drivers.items():
                if library is not None:
                    f.write("[%s]\nDriver=%s\n\n" % (section, library))
        with open(os.path.join(self.odbc_dir, "odbc.ini"), "w") as f:
            for name, entry in self.dsns.items():
                f.write("[%s]\n" % name)
                for k, v in entry.items():
                    f.write("%s=%s\n" % (k, v))
                f.write("\n")

    def sqlite_string(self, database=None, extra=""):
        """A connection string without DSN for an SQLite file."""
        return "Driver=SQLite3;Database=%s;Timeout=5000;StepAPI=1;%s" % (database or self.db_path, extra)

    def db(self):
        """A connection to the test's SQLite file (autocommit)."""
        conn = sqlite3.connect(self.db_path, timeout=10, isolation_level=None)
        return conn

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
        parts = name.split("\\")
        path = os.path.join(folder, *parts)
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

    def start_quillon(self, args, stdin=None, on_pty=False, exe=None):
        # Datagrams of an earlier run in the same world are not this run's.
        self.notify.drain()
        self.notify.messages.clear()
        p = QuillonProcess(self, args, stdin=stdin, on_pty=on_pty, exe=exe)
        self.processes.append(p)
        return p

    def run_quillon(self, args, timeout=60.0, stdin=None, exe=None):
        """Runs quillon to its end; gives a Run."""
        p = self.start_quillon(args, stdin=stdin, exe=exe)
        p.wait_exit(timeout)
        return Run(p)

    def without(self, *names):
        """Removes variables from the environment of later processes."""
        for n in names:
            self.env.pop(n, None)

    def close(self):
        for p in self.processes:
            p.close()
        for tm in self.tmservers:
            tm.stop()
        self.notify.close()
        if not KEEP:
            shutil.rmtree(self.root, ignore_errors=True)


def start_at_mid_second(low=0.35, high=0.55):
    """Sleeps until the fraction of the current wall-clock second lies in [low, high),
    so that something started now cannot be mistaken for a whole-second event."""
    while True:
        frac = time.time() % 1.0
        if low <= frac < high:
            return
        time.sleep(((low - frac) % 1.0) + 0.005)


class E2ETestCase(unittest.TestCase):
    """A test case with a fresh World in self.world."""

    maxDiff = None

    def setUp(self):
        for path in (QUILLON_BIN, TMSERVER_BIN):
            if os.sep in path and not os.access(path, os.X_OK):
                self.fail("binary missing: " + path)
        self.world = World(type(self).__name__)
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
