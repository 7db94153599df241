"""The world of a quillon-check test: the reliability world (TM server, store,
ODBC set-up with SQLite, PostgreSQL and MariaDB drivers), the real quillon-check
binary, a driver manager trace of every ODBC call, and one "side" per database
that makes tables, reads them back and sums them up.

Environment (set by CTest): QUILLON_CHECK_BIN besides the variables of
tests/e2e/harness.py and tests/faults/faultlib.py. PostgreSQL and MariaDB servers
are started by the test class itself, each on a free loopback port.
"""

import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import faultlib  # noqa: E402
import harness  # noqa: E402
from faultlib import unique  # noqa: E402,F401

CHECK_BIN = os.environ.get("QUILLON_CHECK_BIN", "quillon-check")


class CheckRun:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout_bytes = proc.stdout
        self.stdout = proc.stdout.decode("utf-8", "replace")
        self.stderr_bytes = proc.stderr
        self.stderr = proc.stderr.decode("utf-8", "replace")

    @property
    def report(self):
        return json.loads(self.stdout)

    def __repr__(self):
        return "exit %r\nstdout:\n%s\nstderr:\n%s" % (self.returncode, self.stdout, self.stderr)


class CheckWorld(faultlib.FaultWorld):
    """Adds a trace of the driver manager, which shows every statement that
    reached a driver."""

    def __init__(self, name="check"):
        self.trace_path = None
        super().__init__(name)
        self.trace_path = os.path.join(self.root, "odbc.trace")

    def _write_odbc_files(self):
        super()._write_odbc_files()
        if self.trace_path:
            with open(os.path.join(self.odbc_dir, "odbcinst.ini"), "a") as f:
                f.write("[ODBC]\nTrace=Yes\nTraceFile=%s\n\n" % self.trace_path)

    def enable_trace(self):
        self._write_odbc_files()

    def traced_statements(self):
        """The statement texts given to SQLExecDirect, in order, as the trace shows them."""
        try:
            with open(self.trace_path, "rb") as f:
                text = f.read().decode("cp1251", "replace")
        except FileNotFoundError:
            return []
        found = []
        for m in re.finditer(r"SQLExecDirect\.c\]\[\d+\]\s*\n\s*Entry:.*?SQL = \[(.*?)\]\[length = ", text, re.S):
            found.append(m.group(1))
        return found

    def clear_trace(self):
        if os.path.exists(self.trace_path):
            os.unlink(self.trace_path)

    def run_check(self, args, env=None, cwd=None, timeout=60):
        proc = subprocess.run([CHECK_BIN] + list(args), env=env or self.env, cwd=cwd or self.root,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return CheckRun(proc)


def cp(text):
    return text.encode("cp1251")


# --------------------------------------------------------------------------
# Database sides: the same bodies run against each


class SqliteSide:
    name = "sqlite"

    def __init__(self, world):
        self.world = world
        self.dsn = "-dDSN=" + harness.DEFAULT_DSN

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

    def text(self, value):
        """An SQL literal that gives `value` (str) to the gateway as code page 1251 bytes."""
        return "CAST(X'%s' AS TEXT)" % cp(value).hex().upper()

    def tables(self, prefix):
        conn = self._conn()
        try:
            rows = conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE ? "
                                "ORDER BY name", (prefix + "%",)).fetchall()
        finally:
            conn.close()
        return [r[0].decode() for r in rows]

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


class PgSide:
    name = "postgresql"
    server = None

    @classmethod
    def start(cls, label):
        if faultlib.PG_DRIVER is None or faultlib.pg_bindir() is None:
            raise unittest.SkipTest("no psqlODBC driver or PostgreSQL server binaries")
        for attempt in range(4):
            server = faultlib.PgServer(os.path.join(faultlib.SCRATCH, "pg-" + label), faultlib.free_port())
            try:
                server.script("start")
                cls.server = server
                return
            except subprocess.CalledProcessError:
                if attempt == 3:
                    raise

    @classmethod
    def stop(cls):
        if cls.server:
            cls.server.stop()
            cls.server = None

    def __init__(self, world):
        self.world = world
        self.app = unique("check")
        world.add_pg_dsn("QCPG", self.server, self.app)
        self.dsn = "-dDSN=QCPG"

    def execute(self, *statements):
        self.server.psql(";".join(statements))

    def text(self, value):
        return "'%s'" % value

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


class MariaSide:
    name = "mariadb"
    server = None

    @classmethod
    def start(cls, label):
        if faultlib.MARIA_DRIVER is None or not shutil.which("mariadb-install-db"):
            raise unittest.SkipTest("no MariaDB ODBC driver or MariaDB server")
        folder = os.path.join(faultlib.SCRATCH, "maria-" + label)
        for attempt in range(4):
            port = faultlib.free_port()
            try:
                subprocess.run([os.path.join(faultlib.SUPPORT, "mariadb.sh"), "start", folder, str(port)],
                               check=True, timeout=180, stdout=subprocess.DEVNULL)
                cls.server = faultlib.MariaServer(folder, port)
                return
            except subprocess.CalledProcessError:
                if attempt == 3:
                    raise

    @classmethod
    def stop(cls):
        if cls.server:
            subprocess.run([os.path.join(faultlib.SUPPORT, "mariadb.sh"), "stop", cls.server.dir,
                            str(cls.server.port)], timeout=120, stdout=subprocess.DEVNULL)
            cls.server = None

    def __init__(self, world):
        self.world = world
        world.add_maria_dsn("QCMARIA", self.server)
        self.dsn = "-dDSN=QCMARIA"

    def execute(self, *statements):
        self.server.sql(";".join(statements))

    def text(self, value):
        return "'%s'" % value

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
