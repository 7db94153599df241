"""The databases that the gateway's tests run against, behind one face: SQLite
(a file of the plant), PostgreSQL through psqlODBC (results buffered by the
driver, or streamed through a cursor: declare/fetch) and MariaDB through its
own driver. A test body written against Backend runs unchanged for each.

A backend knows its server (started for the test class, or the shared server
of a CTest fixture), how the gateway reaches it (a DSN in the plant), how to run
SQL on it beside the gateway and read rows back as text, the few bits of SQL
that differ, and how to cut the gateway's own session (a lost link made for real).

Servers are made by tests/support/pgserver.sh and tests/support/mariadb.sh, on
loopback and free ports. Environment (set by CTest):
    FAULTS_PG_DIR, FAULTS_MARIA_DIR  the folders of the shared servers of a fixture
    FAULTS_PG_PORT, FAULTS_MARIA_PORT  their ports (the folder's file "port" wins)
    QUILLON_TEST_SCRATCH             a folder for servers that a test class starts
    FAULTS_PRIVATE_PORT              first TCP port to try for those (0 or unset: free ones)
"""

import glob
import hashlib
import os
import signal
import socket
import sqlite3
import subprocess
import tempfile
import unittest
import uuid

import plant
from plant import wait_until, zombie

SUPPORT = plant.SUPPORT_DIR
SCRATCH = os.environ.get("QUILLON_TEST_SCRATCH") or tempfile.gettempdir()
IS_ROOT = os.geteuid() == 0


def unique(prefix):
    return "%s_%s" % (prefix, uuid.uuid4().hex[:10])


def as_user(user, args):
    return ["/usr/sbin/runuser", "-u", user, "--"] + args if IS_ROOT else args


def free_port():
    """A loopback TCP port that nothing listens on at this moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cp(text):
    return text.encode("cp1251")


def server_port(folder, fallback):
    """The port that the server in folder listens on (its file "port"), else fallback."""
    try:
        with open(os.path.join(folder, "port")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return int(fallback)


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


def _private_port(offset):
    first = int(os.environ.get("FAULTS_PRIVATE_PORT") or "0")
    return first + offset if first else 0


class Server:
    """A database server made by a script of tests/support (start DIR PORT,
    stop DIR PORT), in DIR on 127.0.0.1:PORT, with its password in DIR/password."""

    script_file = None
    # Short: the server's socket lies in its folder, and a socket's path is short.
    folder_prefix = None
    # The environment variables that name the shared server of a CTest fixture.
    shared_dir, shared_port = None, None

    @classmethod
    def shared(cls):
        folder, port = os.environ.get(cls.shared_dir), os.environ.get(cls.shared_port)
        if not folder or not port:
            raise AssertionError("no shared server of the suite's fixture (%s)" % cls.shared_dir)
        return cls(folder, server_port(folder, port))

    @classmethod
    def private(cls, name, offset=0):
        """A fresh server for one test class, on FAULTS_PRIVATE_PORT + offset when
        that is given and free, else on a free port that the system gives (the
        script moves on to a free port when the one asked for is taken)."""
        server = cls(os.path.join(SCRATCH, "%s-%s" % (cls.folder_prefix, name)), _private_port(offset))
        server.script("start")
        server.port = server_port(server.dir, server.port)
        return server

    def script(self, action):
        subprocess.run([os.path.join(SUPPORT, self.script_file), action, self.dir, str(self.port)],
                       check=True, timeout=300, stdout=subprocess.DEVNULL)

    @property
    def password(self):
        with open(os.path.join(self.dir, "password")) as f:
            return f.read().strip()

    def stop(self):
        """Stops the server (fast: sessions are cut); its data stays."""
        self.script("stop")


# --------------------------------------------------------------------------
# PostgreSQL


def pg_bindir():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: int(d.split("/")[-2]))
    return dirs[-1] if dirs else None


class PgServer(Server):
    """A cluster made by tests/support/pgserver.sh."""

    script_file, folder_prefix = "pgserver.sh", "pg"
    shared_dir, shared_port = "FAULTS_PG_DIR", "FAULTS_PG_PORT"

    def __init__(self, folder, port):
        self.dir = folder
        self.port = int(port)
        self.bindir = pg_bindir()
        self.data = os.path.join(folder, "data")
        self.socket = os.path.join(folder, "socket")

    def add_dsn(self, world, name, app, **options):
        """A DSN of the plant for this server, whose sessions carry application name
        app. Code page 1251 both ways; a connect that gets no answer gives up in 30 s
        (a server that is down refuses at once; one on a loaded machine may be slow)."""
        entry = {"Servername": "127.0.0.1", "Port": str(self.port),
                 "Database": "quillon", "Username": "quillon_test", "Password": self.password,
                 "SSLmode": "disable", "ConnSettings": "SET client_encoding TO WIN1251",
                 "pqopt": "connect_timeout=30 application_name=%s" % app}
        entry.update({k: str(v) for k, v in options.items()})
        world.add_dsn(name, "PostgreSQL ANSI", **entry)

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


# --------------------------------------------------------------------------
# MariaDB


class MariaServer(Server):
    """A server made by tests/support/mariadb.sh."""

    script_file, folder_prefix = "mariadb.sh", "maria"
    shared_dir, shared_port = "FAULTS_MARIA_DIR", "FAULTS_MARIA_PORT"

    def __init__(self, folder, port):
        self.dir = folder
        self.port = int(port)
        self.socket = os.path.join(folder, "mysqld.sock")

    def add_dsn(self, world, name, **options):
        """A DSN of the plant for this server, speaking code page 1251."""
        entry = {"SERVER": "127.0.0.1", "PORT": str(self.port),
                 "DATABASE": "quillon", "USER": "quillon_test", "PASSWORD": self.password,
                 "CHARSET": "cp1251"}
        entry.update({k: str(v) for k, v in options.items()})
        world.add_dsn(name, "MariaDB Unicode", **entry)

    def sql(self, statement):
        """Runs a statement as root over the socket; rows as tuples of text (UTF-8)."""
        out = subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-u", "root", "-N", "-B",
                              "--default-character-set=utf8mb4", "quillon", "-e", statement],
                             check=True, timeout=60, capture_output=True)
        return [tuple(line.split("\t")) for line in out.stdout.decode("utf-8").split("\n") if line]


# --------------------------------------------------------------------------
# The backends


class Backend:
    """One database as a test body sees it. The class holds the server (start()
    for a server of the test class's own, attach() for the shared one of the
    CTest fixture); an instance is the gateway's data source in one plant.

        dsn                 the gateway's option that names the data source
        execute(*sql)       runs statements beside the gateway
        rows(query)         the rows, as tuples of text (None for NULL)
        text(value)         an SQL literal that reaches the gateway as code page 1251
        key                 the column type of a numbered key
        sessions()          the gateway's open sessions (empty: all ended)
        cut_session()       ends the gateway's session from the server side
        tables(prefix), snapshot(prefix)   what the tables of a prefix hold
    """

    name = None
    server = None
    owns_server = False
    key = None
    can_cut_session = True
    # Words of the database's refusal of a name that is no column.
    missing_column = None
    # The states that a statement on a session cut by the server may give.
    lost_link_states = None

    @classmethod
    def start(cls, label):
        cls.server = cls.make_server(label)
        cls.owns_server = True

    @classmethod
    def attach(cls):
        cls.server = cls.shared_server()
        cls.owns_server = False

    @classmethod
    def stop(cls):
        if cls.server is not None and cls.owns_server:
            cls.server.stop()
        cls.server = None

    def __init__(self, world):
        self.world = world
        self.app = unique(self.name)

    def text(self, value):
        return "'%s'" % value

    def wait_sessions_ended(self, timeout=10):
        wait_until(lambda: not self.sessions(), timeout, "the gateway's sessions to end")


class SqliteBackend(Backend):
    """The plant's own SQLite file through its default DSN."""

    name = "sqlite"
    key = "INTEGER PRIMARY KEY"
    can_cut_session = False
    missing_column = "no such column"

    @classmethod
    def start(cls, label):
        pass

    @classmethod
    def attach(cls):
        pass

    def __init__(self, world):
        super().__init__(world)
        self.dsn = "-dDSN=" + plant.DEFAULT_DSN

    def _conn(self):
        conn = sqlite3.connect(self.world.db_path, timeout=10, isolation_level=None)
        conn.text_factory = bytes
        return conn

    def execute(self, *statements):
        conn = self._conn()
        try:
            for s in statements:
                conn.execute(s)
        finally:
            conn.close()

    def rows(self, query):
        conn = self._conn()
        try:
            found = conn.execute(query).fetchall()
        finally:
            conn.close()
        # The gateway writes code page 1251 bytes, which SQLite keeps as they came.
        return [tuple(None if v is None else v.decode("cp1251") if isinstance(v, bytes) else str(v)
                      for v in r) for r in found]

    def text(self, value):
        return "CAST(X'%s' AS TEXT)" % cp(value).hex().upper()

    def sessions(self):
        return []

    def tables(self, prefix):
        return [r[0] for r in self.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%s%%' "
                                        "ORDER BY name" % prefix)]

    def snapshot(self, prefix):
        """Every table of the prefix with its row count and a checksum of its rows."""
        conn = self._conn()
        out = {}
        try:
            for table in self.tables(prefix):
                rows = sorted(repr(r) for r in conn.execute("SELECT * FROM %s" % table).fetchall())
                out[table] = (len(rows), hashlib.sha256("\n".join(rows).encode()).hexdigest())
        finally:
            conn.close()
        return out


class PostgresBackend(Backend):
    """PostgreSQL through psqlODBC, the driver reading each result whole."""

    name = "postgresql"
    key = "serial"
    missing_column = "column \"err\" does not exist"
    # 57P01 from the server, or 08S01 from the driver.
    lost_link_states = r"57P01|08S01"
    dsn_options = {}

    @staticmethod
    def make_server(label):
        return PgServer.private(label)

    @staticmethod
    def shared_server():
        return PgServer.shared()

    def __init__(self, world):
        super().__init__(world)
        self.server.add_dsn(world, "QFPG", self.app, **self.dsn_options)
        self.dsn = "-dDSN=QFPG"

    def execute(self, *statements):
        self.server.psql(";".join(statements))

    def rows(self, query):
        return self.server.psql(query)

    def sessions(self):
        return self.server.sessions(self.app)

    def cut_session(self):
        self.server.terminate(self.app)

    def tables(self, prefix):
        return [r[0] for r in self.server.psql(
            "SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE '%s%%' "
            "ORDER BY 1" % prefix)]

    def snapshot(self, prefix):
        out = {}
        for table in self.tables(prefix):
            count, digest = self.server.psql(
                "SELECT count(*), coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '') FROM %s t"
                % table)[0]
            out[table] = (int(count), digest)
        return out


class StreamedPostgresBackend(PostgresBackend):
    """PostgreSQL through psqlODBC with a cursor: rows come 100 at a time while
    the gateway reads them."""

    name = "postgresql_streamed"
    dsn_options = {"UseDeclareFetch": 1, "Fetch": 100}


class MariaBackend(Backend):
    """MariaDB through its own ODBC driver. Its sessions are told apart by user
    only: a test class that cuts one keeps the server to itself."""

    name = "mariadb"
    key = "int AUTO_INCREMENT PRIMARY KEY"
    missing_column = "Unknown column 'ERR'"
    lost_link_states = r"08S01|HY000"

    @staticmethod
    def make_server(label):
        return MariaServer.private(label)

    @staticmethod
    def shared_server():
        return MariaServer.shared()

    def __init__(self, world):
        super().__init__(world)
        self.server.add_dsn(world, "QFMARIA")
        self.dsn = "-dDSN=QFMARIA"

    def execute(self, *statements):
        self.server.sql(";".join(statements))

    def rows(self, query):
        return [tuple(None if v == "NULL" else v for v in r) for r in self.server.sql(query)]

    def sessions(self):
        return [int(r[0]) for r in self.server.sql(
            "SELECT id FROM information_schema.processlist WHERE user = 'quillon_test'")]

    def cut_session(self):
        ids = wait_until(self.sessions, 10, "a session of the gateway")
        if len(ids) != 1:
            raise AssertionError("more than one session of the gateway: %r" % ids)
        self.server.sql("KILL CONNECTION %d" % ids[0])

    def tables(self, prefix):
        return [r[0] for r in self.server.sql(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = 'quillon' "
            "AND table_name LIKE '%s%%' ORDER BY 1" % prefix)]

    def snapshot(self, prefix):
        out = {}
        for table in self.tables(prefix):
            count = int(self.server.sql("SELECT count(*) FROM %s" % table)[0][0])
            digest = self.server.sql("CHECKSUM TABLE %s EXTENDED" % table)[0][1]
            out[table] = (count, digest)
        return out
