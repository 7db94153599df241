"""What the reliability tests add to the end-to-end world: database servers of
their own (PostgreSQL and MariaDB), ODBC data sources for them, faults to inflict
on them, and a reading of the gateway's standard error as a stream of events.

Environment (set by CTest; a test whose server is missing skips):
    FAULTS_PG_DIR, FAULTS_PG_PORT         the PostgreSQL server of the suite's fixture
    FAULTS_MARIA_DIR, FAULTS_MARIA_PORT   the MariaDB server of the suite's fixture
    FAULTS_SCRATCH                        a folder for servers that a test class starts
    FAULTS_PRIVATE_PORT                   first TCP port to try for those servers
                                          (0 or unset: free ones)
A server takes a free port when the one asked for is 0 or taken, and writes the
port it listens on to DIR/port; that file, when there, wins over the variables.
"""

import glob
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from harness import wait_until  # noqa: E402,F401

SUPPORT = os.path.join(HERE, "..", "support")
LSAN_SUPPRESSIONS = os.path.join(HERE, "lsan.supp")
SCRATCH = os.environ.get("FAULTS_SCRATCH") or tempfile.gettempdir()


def find_driver(name):
    for pattern in ("/usr/lib/*/odbc/" + name, "/usr/lib/odbc/" + name, "/usr/local/lib/odbc/" + name):
        hits = sorted(glob.glob(pattern))
        if hits:
            return hits[0]
    return None


PG_DRIVER = find_driver("psqlodbca.so")
MARIA_DRIVER = find_driver("libmaodbc.so")
IS_ROOT = os.geteuid() == 0
# The calendar time in whole seconds, in SQLite terms without a "%" (which would
# open an expression field).
UNIX_TIME = "CAST((julianday('now') - 2440587.5) * 86400 AS INTEGER)"


def sanitized(binary):
    """Whether the binary was built with AddressSanitizer."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def unique(prefix):
    return "%s_%s" % (prefix, uuid.uuid4().hex[:10])


def as_user(user, args):
    return ["/usr/sbin/runuser", "-u", user, "--"] + args if IS_ROOT else args


# --------------------------------------------------------------------------
# PostgreSQL


def free_port():
    """A loopback TCP port that nothing listens on at this moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def pg_bindir():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: int(d.split("/")[-2]))
    return dirs[-1] if dirs else None


def server_port(folder, fallback):
    """The port that the server in folder listens on (its file "port"), else fallback."""
    try:
        with open(os.path.join(folder, "port")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return int(fallback)


class PgServer:
    """A cluster made by tests/support/pgserver.sh, in DIR on 127.0.0.1:PORT."""

    def __init__(self, folder, port):
        self.dir = folder
        self.port = int(port)
        self.bindir = pg_bindir()
        self.data = os.path.join(folder, "data")
        self.socket = os.path.join(folder, "socket")

    @classmethod
    def shared(cls):
        folder, port = os.environ.get("FAULTS_PG_DIR"), os.environ.get("FAULTS_PG_PORT")
        if not folder or not port or PG_DRIVER is None:
            raise unittest.SkipTest("no PostgreSQL server of the suite (FAULTS_PG_DIR) or no psqlODBC")
        return cls(folder, server_port(folder, port))

    @classmethod
    def private(cls, name, offset):
        """A fresh server for one test class, on FAULTS_PRIVATE_PORT + offset when
        that is given and free, else on a free port that the system gives (the
        script moves on to a free port when the one asked for is taken)."""
        if PG_DRIVER is None or pg_bindir() is None:
            raise unittest.SkipTest("no psqlODBC driver or PostgreSQL server binaries")
        first = int(os.environ.get("FAULTS_PRIVATE_PORT") or "0")
        server = cls(os.path.join(SCRATCH, "pg-" + name), first + offset if first else 0)
        server.script("start")
        server.port = server_port(server.dir, server.port)
        return server

    def script(self, action):
        subprocess.run([os.path.join(SUPPORT, "pgserver.sh"), action, self.dir, str(self.port)],
                       check=True, timeout=300, stdout=subprocess.DEVNULL)

    @property
    def password(self):
        with open(os.path.join(self.dir, "password")) as f:
            return f.read().strip()

    def stop(self):
        """Stops the server (fast: sessions are cut); the cluster stays."""
        self.script("stop")

    def resume(self):
        """Starts the stopped (or killed) cluster again, as pgserver.sh made it."""
        subprocess.run(as_user("postgres", [
            os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-w", "-t", "60",
            "-l", os.path.join(self.dir, "server.log"), "-o",
            "-c listen_addresses=127.0.0.1 -p %d -c unix_socket_directories=%s -c fsync=off"
            % (self.port, self.socket), "start"]), check=True, timeout=90, capture_output=True)

    def kill(self):
        """SIGKILL to the postmaster and all its children: a server that dies."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            master = int(f.readline())
        victims = [master] + children_of(master)
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not any(os.path.exists("/proc/%d" % p) and not zombie(p) for p in victims),
                   30, "the PostgreSQL processes to die")
        # Until a busy machine reaps it, the dead postmaster's pid still exists,
        # and a server started again would take its lock files (of the data
        # folder and of the socket) for a live one's.
        for lock in [os.path.join(self.data, "postmaster.pid")] + glob.glob(os.path.join(self.socket, ".s.PGSQL.*")):
            try:
                os.unlink(lock)
            except FileNotFoundError:
                pass

    def psql(self, sql, database="quillon"):
        """Runs SQL over the socket as the gateway's role (so that what it makes the
        gateway may use); gives the rows as tuples of text."""
        return self.psql_super("SET ROLE quillon_test; " + sql, database)

    def psql_super(self, sql, database="quillon"):
        """Runs SQL as the superuser over the socket; gives the rows as tuples of text."""
        out = subprocess.run(as_user("postgres", [
            os.path.join(self.bindir, "psql"), "-X", "-q", "-A", "-t", "-F", "\x1f",
            "-v", "ON_ERROR_STOP=1", "-h", self.socket, "-p", str(self.port), "-d", database,
            "-c", sql]), check=True, timeout=60, capture_output=True,
            env={"PATH": "/usr/bin:/bin", "PGCLIENTENCODING": "UTF8", "LANG": "C.UTF-8"})
        text = out.stdout.decode("utf-8")
        return [tuple(line.split("\x1f")) for line in text.split("\n") if line]

    def hold_lock(self, table, seconds):
        """A second session that holds an exclusive lock on table for seconds;
        gives the process (its end is the end of the lock)."""
        proc = subprocess.Popen(as_user("postgres", [
            os.path.join(self.bindir, "psql"), "-X", "-q", "-h", self.socket, "-p", str(self.port),
            "-d", "quillon", "-c",
            "BEGIN; LOCK TABLE %s IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(%g); COMMIT;" % (table, seconds)]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.psql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                     "WHERE c.relname = '%s' AND l.mode = 'AccessExclusiveLock' AND l.granted"
                                     % table) == [("1",)], 10, "the lock to be taken")
        return proc

    def sessions(self, app):
        """Backend pids of the sessions with this application name."""
        return [int(r[0]) for r in self.psql(
            "SELECT pid FROM pg_stat_activity WHERE application_name = '%s'" % app)]

    def wait_session(self, app, query_like=None, timeout=10):
        cond = "" if query_like is None else " AND query LIKE '%s' AND state = 'active'" % query_like
        return wait_until(lambda: [int(r[0]) for r in self.psql(
            "SELECT pid FROM pg_stat_activity WHERE application_name = '%s'%s" % (app, cond))],
            timeout, "a session of %s" % app, step=0.05)

    def terminate(self, app):
        pids = self.wait_session(app)
        self.psql("SELECT pg_terminate_backend(%d)" % pids[0])
        wait_until(lambda: pids[0] not in self.sessions(app), 10, "the backend to end")
        return pids[0]

    def kill_backend(self, app):
        pids = self.wait_session(app)
        os.kill(pids[0], signal.SIGKILL)
        return pids[0]


def children_of(pid):
    kids = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(stat.split("/")[2]))
    return kids


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# --------------------------------------------------------------------------
# MariaDB


class MariaServer:
    """A server made by tests/support/mariadb.sh, in DIR on 127.0.0.1:PORT."""

    def __init__(self, folder, port):
        self.dir = folder
        self.port = int(port)
        self.socket = os.path.join(folder, "mysqld.sock")

    @classmethod
    def shared(cls):
        folder, port = os.environ.get("FAULTS_MARIA_DIR"), os.environ.get("FAULTS_MARIA_PORT")
        if not folder or not port or MARIA_DRIVER is None:
            raise unittest.SkipTest("no MariaDB server of the suite (FAULTS_MARIA_DIR) or no libmaodbc")
        return cls(folder, server_port(folder, port))

    @property
    def password(self):
        with open(os.path.join(self.dir, "password")) as f:
            return f.read().strip()

    def sql(self, statement):
        """Runs a statement as root over the socket; rows as tuples of text (UTF-8)."""
        out = subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-u", "root", "-N", "-B",
                              "--default-character-set=utf8mb4", "quillon", "-e", statement],
                             check=True, timeout=60, capture_output=True)
        return [tuple(line.split("\t")) for line in out.stdout.decode("utf-8").split("\n") if line]


# --------------------------------------------------------------------------
# The world of one reliability test


class FaultWorld(harness.World):
    """The end-to-end world with the PostgreSQL and MariaDB drivers known to its
    driver manager, by full path, and the suite's own leak suppressions."""

    def __init__(self, name="faults"):
        super().__init__(name)
        lsan = "suppressions=%s:print_suppressions=0:fast_unwind_on_malloc=0" % LSAN_SUPPRESSIONS
        self.env["LSAN_OPTIONS"] = lsan
        os.chmod(self.root, 0o755)   # the servers' users may look in (never write)

    def _write_odbc_files(self):
        with open(os.path.join(self.odbc_dir, "odbcinst.ini"), "w") as f:
            f.write("[SQLite3]\nDriver=%s\n\n" % self.driver)
            if PG_DRIVER:
                f.write("[PostgreSQL ANSI]\nDriver=%s\n\n" % PG_DRIVER)
            if MARIA_DRIVER:
                f.write("[MariaDB Unicode]\nDriver=%s\nThreading=0\n\n" % MARIA_DRIVER)
        # The data sources hold passwords: only the owner may read them.
        path = os.path.join(self.odbc_dir, "odbc.ini")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for name, entry in self.dsns.items():
                f.write("[%s]\n" % name)
                for k, v in entry.items():
                    f.write("%s=%s\n" % (k, v))
                f.write("\n")

    def add_pg_dsn(self, name, server, app, **options):
        """A DSN for the PostgreSQL server whose sessions carry application name app.
        Code page 1251 both ways; a connect that gets no answer gives up in 30 s
        (a server that is down refuses at once; one on a loaded machine may be slow)."""
        entry = {"Driver": "PostgreSQL ANSI", "Servername": "127.0.0.1", "Port": str(server.port),
                 "Database": "quillon", "Username": "quillon_test", "Password": server.password,
                 "SSLmode": "disable", "ConnSettings": "SET client_encoding TO WIN1251",
                 "pqopt": "connect_timeout=30 application_name=%s" % app}
        entry.update({k: str(v) for k, v in options.items()})
        self.dsns[name] = entry
        self._write_odbc_files()

    def add_maria_dsn(self, name, server, **options):
        """A DSN for the MariaDB server, speaking code page 1251."""
        entry = {"Driver": "MariaDB Unicode", "SERVER": "127.0.0.1", "PORT": str(server.port),
                 "DATABASE": "quillon", "USER": "quillon_test", "PASSWORD": server.password,
                 "CHARSET": "cp1251"}
        entry.update({k: str(v) for k, v in options.items()})
        self.dsns[name] = entry
        self._write_odbc_files()

    def wrapper(self, name, chdir=None, fsize=None):
        """A program that starts quillon in another folder or under a file-size
        limit (with SIGXFSZ ignored, so an over-long write fails instead of killing)."""
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write("#!/usr/bin/python3\nimport os, resource, signal, sys\n"
                    "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n")
            if fsize is not None:
                f.write("resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d))\n" % (fsize, fsize))
            if chdir is not None:
                f.write("os.chdir(%r)\n" % chdir)
            f.write("os.execv(%r, [%r] + sys.argv[1:])\n" % (harness.QUILLON_BIN, harness.QUILLON_BIN))
        os.chmod(path, 0o755)
        return path


class FaultTestCase(harness.E2ETestCase):
    """A test with a fresh FaultWorld in self.world."""

    def setUp(self):
        for path in (harness.QUILLON_BIN, harness.TMSERVER_BIN):
            if os.sep in path and not os.access(path, os.X_OK):
                self.fail("binary missing: " + path)
        self.world = FaultWorld(type(self).__name__)
        self.addCleanup(self.world.close)

    def assertEvents(self, stderr, pattern):
        """The event stream of stderr (see events()) matches the regular expression whole."""
        stream = " ".join(events(stderr))
        self.assertRegex(stream, "^(?:%s)$" % pattern, "events:\n%s\nstderr:\n%s" % (stream, stderr[-6000:]))

    def assertNoSanitizerReport(self, stderr):
        for word in ("LeakSanitizer", "AddressSanitizer", "runtime error:"):
            self.assertNotIn(word, stderr)


# --------------------------------------------------------------------------
# Standard error as events

_EVENT_RULES = [
    (re.compile(r"<7>Executing SQL: \n<7>(\S+)"), lambda m: "X:" + m.group(1).upper()),
    (re.compile(r"<3>ExecERR: "), lambda m: "ERR"),
    (re.compile(r"<3>ReopenERR: "), lambda m: "REOPENERR"),
    (re.compile(r"<6>Closing database\n"), lambda m: "CLOSE"),
    (re.compile(r"<6>Re-opening database\n"), lambda m: "REOPEN"),
    (re.compile(r"<7>[^\n]*\t-?\d+\t-?\d+\t-?\d+\t[^\n]* OK\n"), lambda m: "OK"),
    (re.compile(r"<7>[^\n]*\t-?\d+\t-?\d+\t-?\d+\t[^\n]* !!Ошибка!!\n"), lambda m: "BAD"),
    (re.compile(r"<7>Задача завершена по внешнему требованию\n"), lambda m: "END"),
    (re.compile(r"<6>Период исполнения: "), lambda m: "START"),
]


def events(stderr):
    """The gateway's standard error as short words, in order: START (the period
    milestone), X:KEYWORD (a statement line, by its first word), ERR (ExecERR),
    REOPENERR, CLOSE, REOPEN, OK and BAD (a row written or refused), END (stop)."""
    found = []
    for rule, name in _EVENT_RULES:
        for m in rule.finditer(stderr):
            found.append((m.start(), name(m)))
    found.sort()
    return [word for _, word in found]


def collapse(words):
    """Runs of OK or BAD as OK*n, so a stream of many rows stays readable."""
    out = []
    for w in words:
        if out and out[-1].split("*")[0] == w and w in ("OK", "BAD"):
            base, _, n = out[-1].partition("*")
            out[-1] = "%s*%d" % (base, int(n or 1) + 1)
        else:
            out.append(w)
    return out


class Trigger(threading.Thread):
    """Runs action once predicate holds (polled), within timeout; keeps any error."""

    def __init__(self, predicate, action, timeout=60):
        super().__init__(daemon=True)
        self.predicate, self.action, self.timeout = predicate, action, timeout
        self.error = None
        self.done_at = None

    def run(self):
        try:
            wait_until(self.predicate, self.timeout, "the trigger", step=0.005)
            self.action()
            self.done_at = time.time()
        except BaseException as e:  # noqa: B902 - reported by the test
            self.error = e

    def check(self):
        self.join(60)
        if self.error:
            raise self.error
