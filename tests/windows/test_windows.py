"""The real quillon.exe under wine, against the Linux tmserver (over TCP, and
over a named pipe through a relay) and SQLite3 through wine's odbc32.

Run by tests/windows/run, which gives the run its own WINEPREFIX, a wine
server detached from every output stream and no debugger for crashes."""
import os
import re
import sqlite3
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUILLON = os.environ.get("QUILLON_EXE", "")
WINTOOL = os.environ.get("WINTOOL_EXE", "")
WINE_RUN = os.environ.get("WINE_RUN", os.path.join(TOP, "tests", "windows", "wine-run"))
TMSERVER = os.environ.get("TMSERVER_BIN", "")
WORKED = os.path.join(TOP, "docs", "examples", "worked")

sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import plant  # noqa: E402
import texts  # noqa: E402

# Without channel tags: the Windows build writes to a console.
MSG_TEMPLATE = texts.untagged(texts.MSG_TEMPLATE)
MSG_PERIOD_WARNING = texts.untagged(texts.MSG_PERIOD_WARNING)
MSG_TM_CONNECTED = texts.untagged(texts.MSG_TM_CONNECTED)
MSG_DB_CONNECTED = texts.untagged(texts.MSG_DB_CONNECTED)
MSG_TM_ABSENT = texts.untagged(texts.MSG_TM_ABSENT)
MSG_END_STOP = texts.untagged(texts.MSG_END_STOP)
MSG_FETCH_FAILED = texts.untagged(texts.MSG_FETCH_FAILED)
MSG_STORE_UNREACHABLE = texts.untagged(texts.MSG_STORE_UNREACHABLE)
USAGE = b"Vantorel ODBC gateway\nUsage:\tQuillon.exe pipe_name [\\\\machine_name] <list_of_args>\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class TmServer:
    """The Linux tmserver on loopback TCP (a given port, or a free one)."""

    def __init__(self, root, points, port=0, options=()):
        self.log = os.path.join(root, "tm-%d.log" % time.monotonic_ns())
        ready = self.log + ".ready"
        points_file = self.log + ".points"
        with open(points_file, "wb") as f:
            f.write(points)
        self.process = subprocess.Popen([TMSERVER, "--tcp", str(port), "--points", points_file, "--log", self.log,
                                         "--ready-file", ready, *options], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(ready) and "tcp" in read(ready).decode(), 30, "tmserver")
        self.port = int(re.search(r"tcp (\d+)", read(ready).decode()).group(1))

    def requests(self):
        if not os.path.exists(self.log):
            return []
        return [line for line in read(self.log).decode().splitlines()
                if line.split(" ")[0] in ("HELLO", "EVAL", "STATUS", "ANALOG")]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)


class World:
    """A scratch folder with a store, an SQLite3 DSN MERID2ODBC and a work folder."""

    def __init__(self, test):
        self.test = test
        self.scratch = tempfile.TemporaryDirectory()
        test.addCleanup(self.scratch.cleanup)
        self.root = self.scratch.name
        self.remote = os.path.join(self.root, "remote")
        self.store = os.path.join(self.remote, "127.0.0.1", "TM_SERVER", "PLANT")
        self.work = os.path.join(self.root, "work")
        for d in (self.store, self.work):
            os.makedirs(d)
        driver = plant.DRIVERS["SQLite3"]
        if driver is None:
            raise AssertionError("no SQLite3 ODBC driver (package libsqliteodbc)")
        with open(os.path.join(self.root, "odbcinst.ini"), "w") as f:
            f.write("[SQLite3]\nDriver=%s\n" % driver)
        self.db = os.path.join(self.root, "plant.db")
        with open(os.path.join(self.root, "odbc.ini"), "w") as f:
            f.write("[MERID2ODBC]\nDriver=SQLite3\nDatabase=%s\nTimeout=5000\nStepAPI=1\n" % self.db)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("CDL_", "RXL_")) and k != "JOURNAL_STREAM"}
        self.env.update(ODBCSYSINI=self.root, ODBCINI=os.path.join(self.root, "odbc.ini"),
                        CDL_REMOTE_ROOT=windows_path(self.remote))
        self.servers = []
        test.addCleanup(self.stop_servers)

    def write_template(self, text, name="_QUILLON.CFG"):
        with open(os.path.join(self.store, name), "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("cp1251"))

    def start_tmserver(self, points=b"", port=0, options=()):
        server = TmServer(self.root, points, port, options)
        self.env["RXL_TCP_PORT"] = str(server.port)
        self.servers.append(server)
        return server

    def stop_servers(self):
        for server in self.servers:
            server.stop()

    def command(self, args):
        return [WINE_RUN, QUILLON] + args

    def run(self, args, timeout=120):
        return subprocess.run(self.command(args), cwd=self.work, env=self.env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout)

    def start(self, args):
        """quillon.exe in the background, its streams into files that the test reads as they grow."""
        self.out_path = os.path.join(self.root, "out-%d" % time.monotonic_ns())
        out, err = open(self.out_path, "wb"), open(self.out_path + ".err", "wb")
        process = subprocess.Popen(self.command(args), cwd=self.work, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err)
        out.close()
        err.close()
        self.test.addCleanup(lambda: (process.kill(), process.wait()) if process.poll() is None else None)
        return process

    def stdout(self):
        return read(self.out_path)

    def stderr(self):
        return read(self.out_path + ".err").decode("utf-8", "replace")


class WindowsTestCase(unittest.TestCase):
    def setUp(self):
        if not (QUILLON and WINTOOL and TMSERVER):
            self.fail("QUILLON_EXE, WINTOOL_EXE and TMSERVER_BIN must name the programs (see tests/windows/run)")
        if not os.environ.get("WINEPREFIX"):
            self.fail("run through tests/windows/run, which gives wine a prefix of the run's own")
        self.world = World(self)

    def end(self, process, timeout=60):
        try:
            return process.wait(timeout)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    def assertWorkedExample(self, run, server):
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        expected = read(os.path.join(WORKED, "stderr.txt")).decode()
        # The program is quillon.exe here, so its default template is _QUILLON.CFG.
        expected = expected.replace(MSG_TEMPLATE % "_QUILLON", MSG_TEMPLATE % "_QUILLON.CFG")
        self.assertEqual(run.stderr.decode(), expected)
        self.assertEqual(run.stdout, read(os.path.join(WORKED, "stdout.txt")))
        self.assertEqual(server.requests(), read(os.path.join(WORKED, "tmserver.txt")).decode().splitlines())


class WorkedExample(WindowsTestCase):
    def test_over_tcp(self):
        server = self.world.start_tmserver(read(os.path.join(WORKED, "points.txt")))
        self.world.write_template(read(os.path.join(WORKED, "template.sql")))
        self.assertWorkedExample(self.world.run(["PLANT", "\\\\127.0.0.1", "-p0"]), server)

    def test_over_a_named_pipe(self):
        server = self.world.start_tmserver(read(os.path.join(WORKED, "points.txt")))
        # Pipe names are the wine server's, and each run has a server of its own.
        pipe = "PLANT"
        relay = subprocess.Popen([WINE_RUN, WINTOOL, "pipe-relay", pipe, str(server.port)], env=self.world.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (relay.kill(), relay.wait(), relay.stdout.close()))
        self.assertEqual(relay.stdout.readline().rstrip(), b"listening")
        self.world.env["CDL_CONFIG_ROOT"] = windows_path(os.path.join(self.world.remote, "127.0.0.1"))
        self.world.write_template(read(os.path.join(WORKED, "template.sql")))
        self.assertWorkedExample(self.world.run([pipe, "-p0"]), server)
        # What came through the pipe, the server saw as its own client.
        self.assertEqual(server.requests()[0], "HELLO <ODBC> -> 1")

    def test_both_streams_into_one_file_keep_their_order(self):
        # Each row's echo stands before its line on the detail channel, as on Linux.
        self.world.start_tmserver(read(os.path.join(WORKED, "points.txt")))
        self.world.write_template(read(os.path.join(WORKED, "template.sql")))
        both = os.path.join(self.world.root, "both")
        with open(both, "wb") as f:
            run = subprocess.run(self.world.command(["PLANT", "\\\\127.0.0.1", "-p0"]), cwd=self.world.work,
                                 env=self.world.env, stdin=subprocess.DEVNULL, stdout=f, stderr=f, timeout=120)
        self.assertEqual(run.returncode, 0)
        text = read(both).decode("utf-8", "replace")
        order = ["\n#TT 1 10 1 36.875 average of the readings \n", "#TT\t1\t10\t1\t36.875 OK\n", "*",
                 "\n#TC 1 20 1 2 \n", "#TC\t1\t20\t1\t2 OK\n", "*"]
        at = 0
        for piece in order:
            self.assertIn(piece, text[at:], "missing in order: %r\n%s" % (piece, text))
            at = text.index(piece, at) + len(piece)

    def test_no_argument_gives_the_usage_text(self):
        run = self.world.run([])
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, USAGE, b""))


class StartupFailures(WindowsTestCase):
    def test_each_failure_with_its_message(self):
        begin = MSG_TEMPLATE % "_QUILLON.CFG" + MSG_PERIOD_WARNING
        # (what to change, arguments, the whole standard error as a pattern)
        cases = [
            ("no TM server", ["-p0"], re.escape(begin + MSG_TM_ABSENT)),
            ("no template", ["-p0"], texts.pattern(MSG_FETCH_FAILED, re.escape("TM_SERVER\\PLANT\\_QUILLON.CFG"),
                                                   re.escape("127.0.0.1"), "(.+)")),
            ("no store", ["-p0"], re.escape(MSG_STORE_UNREACHABLE % "127.0.0.1")),
            ("no data source", ["-p0", "-dDSN=NOSUCH"],
             re.escape(begin + MSG_TM_CONNECTED) + r"(?!.*Соединение)(.+)"),
        ]
        server = self.world.start_tmserver()
        for what, args, pattern in cases:
            with self.subTest(what):
                env = dict(self.world.env)
                self.world.write_template("SELECT 1")
                if what == "no TM server":
                    self.world.env["RXL_TCP_PORT"] = str(free_port())
                elif what == "no template":
                    os.remove(os.path.join(self.world.store, "_QUILLON.CFG"))
                elif what == "no store":
                    del self.world.env["CDL_REMOTE_ROOT"]
                mark = len(server.requests())
                run = self.world.run(["PLANT", "\\\\127.0.0.1"] + args)
                self.world.env = env
                self.assertEqual(run.returncode, 0)
                self.assertRegex(run.stderr.decode(), "^" + pattern + "$")
                self.assertEqual(run.stdout, b"")
                if what != "no data source":
                    self.assertEqual(server.requests()[mark:], [], "the TM server is not asked anything")


class Stops(WindowsTestCase):
    def test_control_event_during_a_cycle_lets_the_cycle_end(self):
        subprocess.run(["sqlite3", self.world.db, "CREATE TABLE t(v); CREATE TABLE n(x); "
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000) "
                        "INSERT INTO n(x) SELECT x FROM c;"], check=True)
        self.world.start_tmserver(b"A\t1\n")
        slow = "SELECT count(*) FROM n a, n b WHERE a.x + b.x > 0"
        self.world.write_template("INSERT INTO t(v) VALUES (%%A%%); %s; INSERT INTO t(v) VALUES (2)" % slow)
        process = self.world.start(["PLANT", "\\\\127.0.0.1", "-p1"])
        wait_until(lambda: slow + "\n" in self.world.stderr(), 60, "the slow statement")
        # Wine hands an interrupt of its process to the console control handler
        # as Ctrl+C.
        process.send_signal(signal.SIGINT)
        self.assertEqual(self.end(process), 0, self.world.stderr())
        self.assertIn(b"\n16000000 \n", self.world.stdout(), "the slow query ran to its end")
        stderr = self.world.stderr()
        self.assertTrue(stderr.endswith(MSG_END_STOP), stderr)
        self.assertLess(stderr.rfind("VALUES (2)"), stderr.rfind(MSG_END_STOP))
        rows = subprocess.run(["sqlite3", self.world.db, "SELECT v FROM t ORDER BY rowid"], capture_output=True,
                              text=True, check=True).stdout.split()
        self.assertEqual(rows[:2], ["1", "2"])

    def test_ready_and_stop_events_of_the_process_monitor(self):
        self.world.start_tmserver(b"A\t1\n")
        self.world.write_template("SELECT 1 WHERE 1 = 0")
        tag = "%d-%d" % (os.getpid(), time.monotonic_ns())
        self.world.env.update(CDL_READY_EVENT="quillon-ready-" + tag, CDL_STOP_EVENT="quillon-stop-" + tag)
        waiter = subprocess.Popen([WINE_RUN, WINTOOL, "wait-event", "quillon-ready-" + tag, "120000"],
                                  env=self.world.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (waiter.kill(), waiter.wait(), waiter.stdout.close()))
        self.assertEqual(waiter.stdout.readline().rstrip(), b"waiting")
        process = self.world.start(["PLANT", "\\\\127.0.0.1", "-p1"])
        self.assertEqual(self.end(waiter, 120), 0, "the ready event is set")
        self.assertIn(MSG_DB_CONNECTED, self.world.stderr(), "set once both connections stand")
        self.assertIsNone(process.poll())
        setter = subprocess.run([WINE_RUN, WINTOOL, "set-event", "quillon-stop-" + tag], env=self.world.env,
                                stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(setter.returncode, 0)
        self.assertEqual(self.end(process), 0)
        self.assertTrue(self.world.stderr().endswith(MSG_END_STOP), self.world.stderr())


class TmLinkVersions(WindowsTestCase):
    """The Win32 client speaks both versions of the wire protocol, and under
    version 2 an answer too many is never taken for the next one."""

    def run_row(self, options):
        server = self.world.start_tmserver(b"A\t2\nB\t3\nC\t4\nD\t5\n", options=options)
        self.world.write_template("CREATE TABLE t(a, b, c, d);\n"
                                  "INSERT INTO t VALUES ('%A%', '%B%', '%C%', '%D%')")
        run = self.world.run(["PLANT", "\\\\127.0.0.1", "-p0"])
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        with sqlite3.connect(self.world.db) as db:
            return server, db.execute("SELECT a, b, c, d FROM t").fetchall()

    def test_an_answer_too_many_is_never_taken_for_the_next_one(self):
        server, rows = self.run_row(["--extra-answer"])
        self.assertEqual(rows, [("2", "3", "4", "5")])
        self.assertEqual([line for line in server.requests() if line.startswith("EVAL")][0].split(" ")[1], "A")

    def test_server_of_version_one_is_served_as_before(self):
        server, rows = self.run_row(["--protocol", "1"])
        self.assertEqual(rows, [("2", "3", "4", "5")])


class TmServerLost(WindowsTestCase):
    def test_lost_and_back(self):
        self.world.write_template("SELECT '%A%' WHERE 1 = 0")
        first = self.world.start_tmserver(b"A\t1\n")
        process = self.world.start(["PLANT", "\\\\127.0.0.1", "-p1"])
        wait_until(lambda: first.requests().count("EVAL A -> 1 1") >= 2, 60, "evaluations")
        first.stop()
        time.sleep(2.5)  # cycles without the server: the task keeps going
        self.assertIsNone(process.poll(), self.world.stderr())
        second = self.world.start_tmserver(b"A\t2\n", port=first.port)
        wait_until(lambda: "EVAL A -> 1 2" in second.requests(), 60, "evaluations by the new server")
        self.assertEqual(second.requests()[0], "HELLO <ODBC> -> 1")
        process.send_signal(signal.SIGINT)
        self.assertEqual(self.end(process), 0)
        self.assertIn("SELECT '2'", self.world.stderr())


class StoreContainment(WindowsTestCase):
    def test_paths_that_leave_the_store_are_refused(self):
        secret = os.path.join(self.world.remote, "secret.sql")
        with open(secret, "w") as f:
            f.write("CREATE TABLE leaked(v)")
        os.symlink(secret, os.path.join(self.world.store, "link"))
        os.symlink(os.path.dirname(secret), os.path.join(self.world.store, "up"))
        server = self.world.start_tmserver()
        names = ["..\\..\\..\\secret.sql", "sub\\.\\..\\..\\..\\secret.sql", "\\secret.sql", "C:\\secret.sql",
                 "Z:secret.sql", "x\\\\secret.sql", "CON", "nul.txt", "Com1.sql", "a:stream", "tail.", "link",
                 "up\\secret.sql"]
        for name in names:
            with self.subTest(name=name):
                run = self.world.run(["PLANT", "\\\\127.0.0.1", "/f" + name, "-p0"])
                self.assertEqual(run.returncode, 0)
                m = re.fullmatch(texts.pattern(MSG_FETCH_FAILED, "(.*)", re.escape("127.0.0.1"), "(.+)"),
                                 run.stderr.decode())
                self.assertIsNotNone(m, run.stderr.decode())
                self.assertEqual(m.group(1), "TM_SERVER\\PLANT\\" + name)
                if os.environ.get("QUILLON_SHOW_REASONS"):
                    print(name, "->", m.group(2))
                self.assertFalse(os.path.exists(os.path.join(self.world.work, "lastquery.sql")))
        self.assertEqual(server.requests(), [])
        # Beside them, a plain name in a sub-folder is fetched, and its copy
        # replaces a local copy left behind, through no temporary file that stays.
        os.mkdir(os.path.join(self.world.store, "sub"))
        self.world.write_template("SELECT 'fresh' WHERE 1 = 0", "sub/inner.sql")
        with open(os.path.join(self.world.work, "lastquery.sql"), "w") as f:
            f.write("SELECT 'stale'")
        run = self.world.run(["PLANT", "\\\\127.0.0.1", "/fsub\\inner.sql", "-p0"])
        self.assertEqual(run.returncode, 0)
        self.assertIn(MSG_DB_CONNECTED, run.stderr.decode())
        self.assertIn("SELECT 'fresh'", run.stderr.decode())
        self.assertNotIn("stale", run.stderr.decode())
        self.assertEqual(os.listdir(self.world.work), [])


class ExportTable(WindowsTestCase):
    def exports(self, image):
        """Name -> the 260 bytes at each exported data address of a PE32+ file."""
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        self.assertEqual(image[pe:pe + 4], b"PE\0\0")
        sections = struct.unpack_from("<H", image, pe + 6)[0]
        optional = pe + 24
        self.assertEqual(struct.unpack_from("<H", image, optional)[0], 0x20B, "PE32+")
        export_rva = struct.unpack_from("<I", image, optional + 112)[0]
        table = optional + struct.unpack_from("<H", image, pe + 20)[0]
        spans = [struct.unpack_from("<IIII", image, table + 40 * i + 8) for i in range(sections)]

        def offset(rva):
            for size, address, raw_size, raw in spans:
                if address <= rva < address + max(size, raw_size):
                    return raw + rva - address
            raise AssertionError("address %#x in no section" % rva)

        directory = offset(export_rva)
        functions, names, ordinals = struct.unpack_from("<III", image, directory + 28)
        count = struct.unpack_from("<I", image, directory + 24)[0]
        found = {}
        for i in range(count):
            name_at = offset(struct.unpack_from("<I", image, offset(names) + 4 * i)[0])
            name = image[name_at:image.index(b"\0", name_at)].decode()
            ordinal = struct.unpack_from("<H", image, offset(ordinals) + 2 * i)[0]
            data = offset(struct.unpack_from("<I", image, offset(functions) + 4 * ordinal)[0])
            found[name] = image[data:data + 260]
        return found

    def test_exactly_the_two_texts(self):
        found = self.exports(read(QUILLON))
        self.assertEqual(sorted(found), ["lpszServerTraceName", "lpszServerTypeString"])
        self.assertEqual(found["lpszServerTraceName"], b"<ODBC>".ljust(260, b"\0"))
        self.assertEqual(found["lpszServerTypeString"], "Шлюз MERID<->ODBC".encode("cp1251").ljust(260, b"\0"))

    def test_imports_only_system_dlls(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", QUILLON], capture_output=True, text=True,
                              check=True).stdout
        dlls = sorted(re.findall(r"DLL Name: (\S+)", dump), key=str.upper)
        self.assertEqual([d.upper() for d in dlls],
                         ["ADVAPI32.DLL", "KERNEL32.DLL", "MSVCRT.DLL", "ODBC32.DLL", "WS2_32.DLL"])


class Crash(WindowsTestCase):
    def test_a_crash_is_a_failure(self):
        run = subprocess.run([WINE_RUN, WINTOOL, "crash"], env=self.world.env, capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=120)
        self.assertNotEqual(run.returncode, 0)


if __name__ == "__main__":
    unittest.main()
