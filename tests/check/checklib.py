"""The plant of a quillon-check test: the reliability plant (TM server, store,
ODBC set-up with SQLite, PostgreSQL and MariaDB drivers), the real quillon-check
binary, and a driver manager trace of every ODBC call. The databases are the
backends of tests/support/backends.py, one test body for each.

Environment (set by CTest): QUILLON_CHECK_BIN besides the plant's variables
(tests/support/plant.py). PostgreSQL and MariaDB servers are started by the
test class itself, each on a free loopback port.
"""

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))

import faultlib  # noqa: E402
from backends import MariaBackend, PostgresBackend, SqliteBackend, cp, unique  # noqa: E402,F401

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


class CheckWorld(faultlib.FaultPlant):
    """Adds a trace of the driver manager, which shows every statement that
    reached a driver."""

    def __init__(self, name="check"):
        super().__init__(name)
        self.trace_path = os.path.join(self.root, "odbc.trace")

    def enable_trace(self):
        self.trace_odbc(self.trace_path)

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
