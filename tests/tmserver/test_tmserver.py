#!/usr/bin/python3
"""tmserver through its real process and real sockets."""

import grp
import math
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import plant
from plant import wait_until

# The server on its own, in a folder of its own: not the gateway's plant, whose
# tmserver starts as the gateway's tests want it.
BIN = plant.TMSERVER_BIN
MIB = 1024 * 1024


class Client:
    """A client of the wire protocol, encoding every frame itself."""

    def __init__(self, address, family=socket.AF_UNIX):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(address)

    def close(self):
        self.sock.close()

    def send_frame(self, body):
        self.sock.sendall(struct.pack("<I", len(body)) + body)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def request(self, body):
        self.send_frame(body)
        (length,) = struct.unpack("<I", self.recv_exact(4))
        return self.recv_exact(length)

    def plain(self, body, opcode):
        reply = self.request(body)
        if reply[:1] != opcode or len(reply) != 3:
            raise AssertionError("bad reply %r" % reply)
        return struct.unpack("<h", reply[1:3])[0]

    def hello(self, name=b"<ODBC>"):
        return self.plain(b"H" + name, b"h")

    def evaluate(self, expression):
        reply = self.request(b"E" + expression)
        assert reply[:1] == b"e", reply
        return struct.unpack("<h", reply[1:3])[0], reply[3:]

    def status(self, a1, a2, a3, value, flag=0, text=b"N/A"):
        return self.plain(b"S" + struct.pack("<hhhii", a1, a2, a3, value, flag) + text, b"s")

    def analog(self, a1, a2, a3, value, text=b"N/A"):
        return self.plain(b"A" + struct.pack("<hhhf", a1, a2, a3, value) + text, b"a")

    def hello2(self, name=b"<ODBC>", offer=2):
        """A hello that offers a version; gives (result, the version the reply names or None)."""
        reply = self.request(b"H" + name + b"\0" + struct.pack("<H", offer))
        if reply[:1] != b"h" or len(reply) not in (3, 5):
            raise AssertionError("bad hello reply %r" % reply)
        result = struct.unpack("<h", reply[1:3])[0]
        return result, (struct.unpack("<H", reply[3:5])[0] if len(reply) == 5 else None)

    def evaluate2(self, identity, expression):
        """A version 2 evaluation; gives (identity, result, value) of the answer."""
        self.send_frame(b"E" + struct.pack("<I", identity) + expression)
        return self.read_evaluation2()

    def read_evaluation2(self):
        (length,) = struct.unpack("<I", self.recv_exact(4))
        reply = self.recv_exact(length)
        assert reply[:1] == b"e", reply
        identity, result = struct.unpack("<Ih", reply[1:7])
        return identity, result, reply[7:]

    def is_closed(self, timeout=5.0):
        """True when the server closes the connection; False when it stays open and quiet."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        if data:
            raise AssertionError("unexpected byte %r" % data)
        return True


class Server:
    """One tmserver process in a folder of its own, stopped at the end of the test."""

    def __init__(self, test, *args, points=None, pipe="PIPE1", env=None, tcp=False):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="tmserver-test-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        # Two levels that do not exist yet: the server makes the pipe folder itself.
        self.pipe_dir = os.path.join(self.dir, "run", "pipes")
        self.log = os.path.join(self.dir, "server.log")
        self.ready = os.path.join(self.dir, "ready")
        self.dump = os.path.join(self.dir, "dump.txt")
        self.control = os.path.join(self.dir, "control")
        self.points = os.path.join(self.dir, "points.txt")
        command = [BIN, "--log", self.log, "--ready-file", self.ready, "--dump", self.dump,
                   "--control", self.control]
        if points is not None:
            self.write_points(points)
            command += ["--points", self.points]
        if tcp:
            command += ["--tcp", "0"]
        command += list(args)
        if pipe is not None:
            command.append(pipe)
        environment = dict(os.environ)
        environment.pop("XDG_RUNTIME_DIR", None)
        environment["RXL_PIPE_DIR"] = self.pipe_dir
        environment.update(env or {})
        self.proc = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        test.addCleanup(self.check_clean_stop)
        wait_until(lambda: os.path.exists(self.ready) or self.proc.poll() is not None,
                   what="the ready file")
        if self.proc.poll() is not None:
            raise AssertionError("tmserver ended at start: %r" % self.proc.stderr.read())
        with open(self.ready) as f:
            self.listening = dict(line.split(" ", 1) for line in f.read().splitlines())

    def write_points(self, data):
        with open(self.points, "wb") as f:
            f.write(data)

    def write_control(self, text):
        with open(self.control, "w") as f:
            f.write(text)

    def connect(self, hello=True):
        client = Client(self.listening["unix"])
        self.test.addCleanup(client.close)
        if hello:
            self.test.assertEqual(client.hello(), 1)
        return client

    def connect_tcp(self):
        client = Client(("127.0.0.1", int(self.listening["tcp"])), socket.AF_INET)
        self.test.addCleanup(client.close)
        return client

    def log_lines(self):
        with open(self.log, "rb") as f:
            return f.read().decode("ascii").splitlines()

    def wait_log(self, prefix, count=1):
        return wait_until(lambda: sum(l.startswith(prefix) for l in self.log_lines()) >= count,
                          what="log line " + prefix)

    def signal(self, number, prefix):
        """Sends a signal and waits for the log line that says it was handled."""
        before = sum(l.startswith(prefix) for l in self.log_lines())
        self.proc.send_signal(number)
        self.wait_log(prefix, before + 1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stderr.closed:
            self.stderr = self.proc.stderr.read()
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode

    def check_clean_stop(self):
        # Every server of a test ends through SIGTERM with 0 and nothing on standard error,
        # so a crash, a sanitizer report or a leak fails the test that caused it.
        returncode = self.stop()
        if returncode != 0 or self.stderr:
            raise AssertionError("tmserver ended with %r: %r" % (returncode, self.stderr))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class ProtocolTest(unittest.TestCase):
    def test_hello_evaluate_unknown_and_write_then_read_back(self):
        server = Server(self, points=b"T.P1\t42.5\n")
        client = server.connect()
        self.assertEqual(client.evaluate(b"T.P1"), (1, b"42.5"))
        # Exact bytes: no trimming, no case folding.
        for unknown in (b"T.P2", b"t.p1", b"T.P1 ", b"", b"TC(1,2,3)"):
            self.assertEqual(client.evaluate(unknown), (0, b""), unknown)

        self.assertEqual(client.status(1, 2, 3, 42), 1)
        self.assertEqual(client.status(-1, 32767, -32768, -7, 1), 1)
        self.assertEqual(client.analog(1, 2, 3, 0.1), 1)
        self.assertEqual(client.analog(0, 0, -5, -2.5), 1)
        self.assertEqual(client.analog(7, 7, 7, 1e20), 1)
        for expression, value in [(b"TC(1,2,3)", b"42"), (b"TC(-1,32767,-32768)", b"-7"),
                                  (b"TT(1,2,3)", b"0.100000001"), (b"TT(0,0,-5)", b"-2.5"),
                                  (b"TT(7,7,7)", b"1.00000002e+20")]:
            self.assertEqual(client.evaluate(expression), (1, value), expression)
        # A second write replaces the first, and another client sees it.
        self.assertEqual(client.status(1, 2, 3, 0), 1)
        self.assertEqual(server.connect().evaluate(b"TC(1,2,3)"), (1, b"0"))

    def test_many_clients_at_once(self):
        server = Server(self, points=b"X\t1\n")
        first, second = server.connect(), server.connect()
        # A client that sent half a request must not hold up the others.
        stalled = server.connect(hello=False)
        stalled.sock.sendall(struct.pack("<I", 10) + b"E12")
        for round_ in range(20):
            self.assertEqual(first.status(9, 9, round_, round_), 1)
            self.assertEqual(second.evaluate(b"TC(9,9,%d)" % round_), (1, str(round_).encode()))
        stalled.sock.sendall(b"3456789")
        reply = stalled.recv_exact(7)
        self.assertEqual(reply, struct.pack("<I", 3) + b"e" + struct.pack("<h", 0))
        # Requests sent back to back are answered in order, one reply each.
        first.sock.sendall(b"".join(struct.pack("<I", 2) + b"EX" for _ in range(3)))
        expected = struct.pack("<I", 4) + b"e" + struct.pack("<h", 1) + b"1"
        self.assertEqual(first.recv_exact(3 * len(expected)), expected * 3)

    def test_tcp_on_loopback_when_asked(self):
        server = Server(self, points=b"X\t1\n", tcp=True)
        client = server.connect_tcp()
        self.assertEqual(client.hello(), 1)
        self.assertEqual(client.evaluate(b"X"), (1, b"1"))
        self.assertTrue(any(l.startswith("LISTEN tcp 127.0.0.1:") for l in server.log_lines()))
        self.assertNotIn("tcp", Server(self, pipe="PIPE2").listening)

    def test_bad_messages_close_only_their_connection(self):
        server = Server(self, points=b"X\t1\n")
        cases = [
            ("over 1 MiB", struct.pack("<I", MIB + 1) + b"E"),
            ("empty body", struct.pack("<I", 0)),
            ("unknown opcode", struct.pack("<I", 2) + b"Zx"),
            ("short status", struct.pack("<I", 5) + b"S" + b"\0" * 4),
            ("short analog", struct.pack("<I", 3) + b"A\0\0"),
            ("reply opcode", struct.pack("<I", 3) + b"h\1\0"),
        ]
        for name, frame in cases:
            with self.subTest(name):
                client = server.connect()
                client.sock.sendall(frame)
                self.assertTrue(client.is_closed(), name)
        self.assertEqual(sum(l.startswith("ERROR ") for l in server.log_lines()), len(cases))
        # A body of exactly 1 MiB is still a request.
        client = server.connect()
        self.assertEqual(client.evaluate(b"x" * (MIB - 1)), (0, b""))
        self.assertEqual(client.evaluate(b"X"), (1, b"1"))


class VersionTest(unittest.TestCase):
    def test_version_two_when_offered_and_identities_echoed(self):
        server = Server(self, points=b"X\t1\nY\t2\n")
        client = server.connect(hello=False)
        self.assertEqual(client.hello2(), (1, 2))
        self.assertEqual(client.evaluate2(7, b"X"), (7, 1, b"1"))
        self.assertEqual(client.evaluate2(0xFFFFFFFF, b"Y"), (0xFFFFFFFF, 1, b"2"))
        client.send_frame(b"S" + struct.pack("<Ihhhii", 9, 1, 2, 3, 42, 0) + b"N/A")
        (length,) = struct.unpack("<I", client.recv_exact(4))
        self.assertEqual(client.recv_exact(length), b"s" + struct.pack("<Ih", 9, 1))
        # The name without the offer in the log, as for a client of version 1.
        server.wait_log("STATUS")
        self.assertIn("HELLO <ODBC> -> 1", server.log_lines())
        self.assertIn("EVAL Y -> 1 2", server.log_lines())
        # A client of version 1 beside it is served as before.
        self.assertEqual(server.connect().evaluate(b"TC(1,2,3)"), (1, b"42"))

    def test_forced_versions(self):
        with self.subTest("--protocol 1"):
            server = Server(self, "--protocol", "1", points=b"X\t1\n")
            client = server.connect(hello=False)
            # Not a word of version 2: the whole text is the name, the reply names no version.
            self.assertEqual(client.hello2(), (1, None))
            self.assertEqual(client.evaluate(b"X"), (1, b"1"))
            self.assertIn("HELLO <ODBC>\\x00\\x02\\x00 -> 1", server.log_lines())
        with self.subTest("--protocol 2"):
            server = Server(self, "--protocol=2", points=b"X\t1\n")
            old = server.connect(hello=False)
            self.assertEqual(old.hello(), 0)
            self.assertTrue(old.is_closed())
            client = server.connect(hello=False)
            self.assertEqual(client.hello2(offer=3), (1, 2))
            self.assertEqual(client.evaluate2(5, b"X"), (5, 1, b"1"))

    def test_answers_out_of_step_on_purpose(self):
        points = b"X\t1\nY\t2\nZ\t3\n"
        with self.subTest("--extra-answer"):
            server = Server(self, "--extra-answer", points=points)
            client = server.connect(hello=False)
            self.assertEqual(client.hello2(), (1, 2))
            self.assertEqual(client.evaluate2(1, b"X"), (1, 1, b"1"))
            # The answer before comes again, then the real one.
            self.assertEqual(client.evaluate2(2, b"Y"), (1, 1, b"1"))
            self.assertEqual(client.read_evaluation2(), (2, 1, b"2"))
            self.assertEqual(client.evaluate2(3, b"Z"), (2, 1, b"2"))
            self.assertEqual(client.read_evaluation2(), (3, 1, b"3"))
            server.wait_log("EXTRA", 2)
        with self.subTest("--wrong-identity"):
            client = Server(self, "--wrong-identity", points=points).connect(hello=False)
            self.assertEqual(client.hello2(), (1, 2))
            self.assertEqual(client.evaluate2(41, b"X"), (42, 1, b"1"))
        with self.subTest("--late-answer"):
            client = Server(self, "--late-answer", "300", points=points).connect(hello=False)
            self.assertEqual(client.hello2(), (1, 2))  # the hello is never held back
            started = time.monotonic()
            self.assertEqual(client.evaluate2(1, b"X"), (1, 1, b"1"))
            self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_control_words_for_the_new_faults(self):
        server = Server(self, points=b"X\t1\n")
        server.write_control("extra-answer\nwrong-identity\nlate-answer 20\nlate-answer x\n")
        server.signal(signal.SIGUSR1, "CONTROL ")
        self.assertIn("CONTROL unknown word late-answer x", server.log_lines())
        self.assertEqual(server.log_lines()[-1], "CONTROL extra-answer wrong-identity late-answer 20")


class PointsFileTest(unittest.TestCase):
    POINTS = (b"# a comment\tthat has a tab\n"
              b"\n"
              b"  \t \n"
              b"name\tval\\twith\\ttab\\0nul\\xE0\\xff\\\\end\n"
              b"exp\\twith\\ntab\\r\tv\n"
              b"lit\t\\=a+b\n"
              b"raw\ta\tb\n"
              b"crlf\tx\r\n"
              b"dup\t1\n"
              b"dup\t2\n"
              b"\\x23hash\tH\n"
              b"\tempty expression\n"
              b"empty value\t\n"
              b"cyr\xcf\xf0\t\xc0\xc1\n"
              b"last\tno line end")
    EXPECTED = {
        b"name": b"val\twith\ttab\0nul\xe0\xff\\end",
        b"exp\twith\ntab\r": b"v",
        b"lit": b"=a+b",
        b"raw": b"a\tb",
        b"crlf": b"x",
        b"dup": b"2",
        b"#hash": b"H",
        b"": b"empty expression",
        b"empty value": b"",
        b"cyr\xcf\xf0": b"\xc0\xc1",
        b"last": b"no line end",
    }

    def check_points(self, server):
        client = server.connect()
        for expression, value in self.EXPECTED.items():
            self.assertEqual(client.evaluate(expression), (1, value), expression)
        for absent in (b"# a comment", b"  ", b"exp\\twith\\ntab\\r", b"val"):
            self.assertEqual(client.evaluate(absent)[0], 0, absent)

    def test_escapes_comments_and_dump_round_trip(self):
        server = Server(self, points=self.POINTS)
        self.check_points(server)
        server.signal(signal.SIGUSR2, "DUMP ")
        dump = read_bytes(server.dump)
        self.assertIn(b"name\tval\\twith\\ttab\\0nul\\xE0\\xFF\\\\end\n", dump)
        self.assertIn(b"lit\t\\=a+b\n", dump)
        self.assertIn(b"\\x23hash\tH\n", dump)
        # The dump is a points file that gives the same table.
        self.check_points(Server(self, points=dump, pipe="PIPE2"))

    def test_bad_points_file_stops_the_start(self):
        for bad in [b"no tab here", b"a\tb\\q", b"a\t\\x4", b"a\t\\xZZ", b"a\tb\\", b"\\\tb",
                    b"a\t=foo 1", b"a\t=", b"a\t=wave 1 2", b"a\t=wave 1 2 0", b"a\t=wave x 1 1",
                    b"a\t=ramp 1", b"a\t=ramp 0 1 5", b"a\t=ramp 0 1 5 5", b"a\t=wave 1 2 3 4"]:
            with self.subTest(bad):
                folder = tempfile.mkdtemp(prefix="tmserver-test-")
                self.addCleanup(shutil.rmtree, folder, True)
                points = os.path.join(folder, "points")
                with open(points, "wb") as f:
                    f.write(b"good\t1\n" + bad + b"\n")
                result = subprocess.run([BIN, "--points", points, "P"], capture_output=True,
                                        env=dict(os.environ, RXL_PIPE_DIR=folder), timeout=10)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"line 2:", result.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder, "P")))

    def test_sighup_reloads_and_a_bad_reload_keeps_the_table(self):
        server = Server(self, points=b"A\t1\n")
        client = server.connect()
        server.write_points(b"A\t2\nB\t3\n")
        server.signal(signal.SIGHUP, "RELOAD ")
        self.assertIn("RELOAD 2 points", server.log_lines())
        self.assertEqual(client.evaluate(b"A"), (1, b"2"))
        self.assertEqual(client.evaluate(b"B"), (1, b"3"))
        server.write_points(b"A\t9\nB\t=nonsense\n")
        server.signal(signal.SIGHUP, "RELOAD failed: ")
        self.assertEqual(client.evaluate(b"A"), (1, b"2"))


class MovingPointsTest(unittest.TestCase):
    def sample(self, client, expression, count=12, gap=0.1):
        values = []
        for _ in range(count):
            result, value = client.evaluate(expression)
            self.assertEqual(result, 1)
            values.append(value)
            time.sleep(gap)
        return values

    def test_wave_moves_within_its_bounds(self):
        server = Server(self, points=b"FLOW\t=wave 50 10 2\n")
        values = self.sample(server.connect(), b"FLOW")
        numbers = [float(v) for v in values]
        self.assertGreater(len(set(values)), 3, values)
        self.assertTrue(all(40 <= n <= 60 for n in numbers), numbers)
        self.assertTrue(all(len(v.replace(b"-", b"").replace(b".", b"")) <= 6 for v in values), values)
        # The value belongs to a moment between the request and its answer; on a
        # loaded machine that may be long, so it is judged against the whole span.
        client = server.connect()
        before = time.time()
        value = float(client.evaluate(b"FLOW")[1])
        after = time.time()
        span = [50 + 10 * math.sin(2 * math.pi * ((before + (after - before) * i / 200) % 2) / 2)
                for i in range(201)]
        self.assertTrue(min(span) - 0.01 <= value <= max(span) + 0.01, (value, before, after))

    def test_ramp_moves_and_wraps(self):
        server = Server(self, points=b"UP\t=ramp 0 100 0 50\nDOWN\t=ramp 1000 -10\n"
                                     b"LIT\t\\=ramp 0 1\n")
        client = server.connect()
        up = [float(v) for v in self.sample(client, b"UP")]
        self.assertTrue(all(0 <= n < 50 for n in up), up)
        self.assertGreater(len(set(up)), 3, up)
        self.assertTrue(any(b < a for a, b in zip(up, up[1:])), "never wrapped: %r" % up)
        t0 = time.monotonic()
        first = float(client.evaluate(b"DOWN")[1])
        t1 = time.monotonic()
        time.sleep(0.3)
        t2 = time.monotonic()
        second = float(client.evaluate(b"DOWN")[1])
        t3 = time.monotonic()
        self.assertTrue(second < first <= 1000, (first, second))
        # -10 a second over the time between the two evaluations, which lies
        # between the sleep alone and the sleep with both round trips.
        self.assertTrue(10 * (t2 - t1) - 0.01 <= first - second <= 10 * (t3 - t0) + 0.01,
                        (first, second, t2 - t1, t3 - t0))
        self.assertEqual(client.evaluate(b"LIT"), (1, b"=ramp 0 1"))
        server.signal(signal.SIGUSR2, "DUMP ")
        self.assertIn(b"UP\t=ramp 0 100 0 50\n", read_bytes(server.dump))


class FaultsTest(unittest.TestCase):
    def test_fault_options(self):
        points = b"X\t1\n"
        with self.subTest("--refuse"):
            client = Server(self, "--refuse", points=points).connect(hello=False)
            self.assertEqual(client.hello(), 0)
            self.assertTrue(client.is_closed())
        with self.subTest("--fail-eval"):
            client = Server(self, "--fail-eval", points=points).connect()
            self.assertEqual(client.evaluate(b"X"), (0, b""))
            self.assertEqual(client.status(1, 1, 1, 5), 1)
        with self.subTest("--fail-writes"):
            client = Server(self, "--fail-writes", points=points).connect()
            self.assertEqual(client.status(1, 1, 1, 5), 0)
            self.assertEqual(client.analog(1, 1, 1, 5.0), 0)
            self.assertEqual(client.evaluate(b"TC(1,1,1)"), (0, b""))
            self.assertEqual(client.evaluate(b"TT(1,1,1)"), (0, b""))
            self.assertEqual(client.evaluate(b"X"), (1, b"1"))
        with self.subTest("--silent"):
            server = Server(self, "--silent", points=points)
            client = server.connect(hello=False)
            client.send_frame(b"H<ODBC>")
            self.assertFalse(client.is_closed(timeout=0.5))
            client.send_frame(b"EX")
            self.assertFalse(client.is_closed(timeout=0.3))
            server.wait_log("EVAL X -> silent")

    def test_control_file_toggles_faults_at_run_time(self):
        server = Server(self, points=b"X\t1\n")
        client = server.connect()
        server.write_control("# faults\n fail-eval \nbogus\n\nfail-writes\n")
        server.signal(signal.SIGUSR1, "CONTROL fail")
        self.assertIn("CONTROL unknown word bogus", server.log_lines())
        self.assertEqual(server.log_lines()[-1], "CONTROL fail-eval fail-writes")
        self.assertEqual(client.evaluate(b"X"), (0, b""))
        self.assertEqual(client.status(1, 2, 3, 4), 0)

        server.write_control("refuse\n")
        server.signal(signal.SIGUSR1, "CONTROL refuse")
        refused = server.connect(hello=False)
        self.assertEqual(refused.hello(), 0)
        self.assertTrue(refused.is_closed())
        self.assertEqual(client.evaluate(b"X"), (1, b"1"))  # a standing connection goes on

        server.write_control("silent\n")
        server.signal(signal.SIGUSR1, "CONTROL silent")
        client.send_frame(b"EX")
        self.assertFalse(client.is_closed(timeout=0.3))

        os.unlink(server.control)
        server.signal(signal.SIGUSR1, "CONTROL none")
        fresh = server.connect()
        self.assertEqual(fresh.evaluate(b"X"), (1, b"1"))


class LogTest(unittest.TestCase):
    def test_one_line_per_request(self):
        server = Server(self, points=b"T.P1\t42.5\nTAB\ta\\tb\\xE9\n")
        client = server.connect()
        client.evaluate(b"T.P1")
        client.evaluate(b"bad\x01\xe9\\\n")
        client.evaluate(b"TAB")
        client.status(1, -2, 3, 42, 7, b"N/A")
        client.status(-32768, 0, 0, -1, 0, b"")
        client.analog(1, 2, -3, 0.1, b"N/\xc0")
        client.close()
        server.wait_log("DISCONNECT")
        lines = server.log_lines()
        start = lines.index("CONNECT")
        self.assertEqual(lines[start:], [
            "CONNECT",
            "HELLO <ODBC> -> 1",
            "EVAL T.P1 -> 1 42.5",
            "EVAL bad\\x01\\xE9\\\\\\x0A -> 0",
            "EVAL TAB -> 1 a\\x09b\\xE9",
            "STATUS 1 -2 3 42 7 N/A -> 1",
            "STATUS -32768 0 0 -1 0  -> 1",
            "ANALOG 1 2 -3 0.100000001 N/\\xC0 -> 1",
            "DISCONNECT",
        ])
        self.assertTrue(any(l.startswith("LISTEN unix ") for l in lines[:start]), lines)

    def test_fault_results_are_logged(self):
        server = Server(self, "--fail-eval", "--fail-writes", points=b"X\t1\n")
        client = server.connect()
        client.evaluate(b"X")
        client.analog(1, 2, 3, 1.5)
        server.wait_log("ANALOG")
        self.assertEqual(server.log_lines()[-2:], ["EVAL X -> 0", "ANALOG 1 2 3 1.5 N/A -> 0"])


class LifecycleTest(unittest.TestCase):
    def test_help_documents_everything_and_exits_0(self):
        result = subprocess.run([BIN, "--help"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        for word in ["--tcp", "--points", "--log", "--control", "--ready-file", "--dump",
                     "--refuse", "--fail-eval", "--fail-writes", "--silent", "RXL_PIPE_DIR",
                     "XDG_RUNTIME_DIR", "=wave", "=ramp", "\\xHH", "SIGHUP", "SIGUSR1", "SIGUSR2",
                     "SIGTERM", "TC(a1,a2,a3)", "TT(a1,a2,a3)", "%.9g", "%.6g", "HELLO", "EVAL",
                     "STATUS", "ANALOG", "CONNECT", "DISCONNECT", "1 MiB", "--extra-answer",
                     "--wrong-identity", "--late-answer", "--protocol", "--socket-group",
                     "--socket-mode", "--folder-group", "--folder-mode", "EXTRA"]:
            self.assertIn(word, text)

    def test_bad_command_lines_exit_2(self):
        for args in [["--bogus", "P"], ["--tcp", "70000", "P"], ["--tcp", "x", "P"], ["P", "--tcp"],
                     [], ["a/b"], [""], ["P", "Q"], ["--refuse=yes", "P"], ["-x", "P"],
                     ["--protocol", "3", "P"], ["--late-answer", "-1", "P"], ["--socket-mode", "9", "P"],
                     ["--folder-mode", "17777", "P"], ["--socket-group=", "P"]]:
            with self.subTest(args):
                result = subprocess.run([BIN] + args, capture_output=True, timeout=10,
                                        env=dict(os.environ, RXL_PIPE_DIR="/nonexistent/never"))
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"tmserver: ", result.stderr)

    def test_socket_files_folder_and_clean_stop(self):
        folder = tempfile.mkdtemp(prefix="tmserver-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        pipe_dir = os.path.join(folder, "pipes")
        os.mkdir(pipe_dir, 0o700)
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(os.path.join(pipe_dir, "PIPE1"))
        stale.close()  # the file stays behind, and nobody listens
        server = Server(self, env={"RXL_PIPE_DIR": pipe_dir})
        path = server.listening["unix"]
        self.assertEqual(path, os.path.join(pipe_dir, "PIPE1"))
        self.assertEqual(server.connect().status(1, 2, 3, 5), 1)

        # The same name while a server listens on it, or a start that fails
        # earlier: the second one does not start, and no old ready file of its
        # own says that it listens.
        stale_ready = os.path.join(folder, "stale-ready")
        for why, extra in [("another server", []),
                           ("", ["--points", os.path.join(folder, "missing")]),
                           ("", ["--log", os.path.join(folder, "missing", "log")])]:
            with self.subTest(extra=extra):
                with open(stale_ready, "w") as f:
                    f.write("unix /an/old/socket\n")
                second = subprocess.run([BIN, "--ready-file", stale_ready] + extra + ["PIPE1"],
                                        capture_output=True, timeout=10,
                                        env=dict(os.environ, RXL_PIPE_DIR=pipe_dir))
                self.assertEqual(second.returncode, 1)
                self.assertIn(why.encode(), second.stderr)
                self.assertFalse(os.path.exists(stale_ready))
        self.assertEqual(server.connect().evaluate(b"TC(1,2,3)"), (1, b"5"))

        self.assertEqual(server.stop(), 0)
        self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists(server.ready))
        self.assertEqual(read_bytes(server.dump), b"TC(1,2,3)\t5\n")
        self.assertIn("STOP SIGTERM", server.log_lines())

    def test_socket_and_folder_group_and_mode_applied_at_each_start(self):
        # A group other than the folder's own where the user has one, so that a change shows.
        groups = [g for g in ([os.getgid()] + os.getgroups()) if g != os.getgid()] or [os.getgid()]
        if os.geteuid() == 0:
            groups = [65534]
        gid = groups[0]
        try:
            name = grp.getgrgid(gid).gr_name
        except KeyError:
            name = str(gid)
        folder = tempfile.mkdtemp(prefix="tmserver-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        pipe_dir = os.path.join(folder, "pipes")
        args = ("--socket-group", name, "--socket-mode", "0660", "--folder-group", str(gid),
                "--folder-mode=750")
        for start in (1, 2):
            with self.subTest(start=start):
                server = Server(self, *args, env={"RXL_PIPE_DIR": pipe_dir})
                folder_stat = os.stat(pipe_dir)
                socket_stat = os.stat(server.listening["unix"])
                self.assertEqual((folder_stat.st_gid, stat.S_IMODE(folder_stat.st_mode)), (gid, 0o750))
                self.assertEqual((socket_stat.st_gid, stat.S_IMODE(socket_stat.st_mode)), (gid, 0o660))
                self.assertEqual(server.connect().evaluate(b"X"), (0, b""))
                self.assertEqual(server.stop(), 0)
                # What an operator's chmod does in between is undone by the next start.
                os.chmod(pipe_dir, 0o700)

        unknown = subprocess.run([BIN, "--socket-group", "no-such-group-here", "P"], capture_output=True,
                                 timeout=10, env=dict(os.environ, RXL_PIPE_DIR=pipe_dir))
        self.assertEqual(unknown.returncode, 1)
        self.assertIn(b"no-such-group-here: no such group", unknown.stderr)

    def test_default_pipe_folder_is_made_private(self):
        runtime = tempfile.mkdtemp(prefix="tmserver-test-")
        self.addCleanup(shutil.rmtree, runtime, True)
        environment = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        environment.pop("RXL_PIPE_DIR", None)
        ready = os.path.join(runtime, "ready")
        proc = subprocess.Popen([BIN, "--ready-file", ready, "--log", os.path.join(runtime, "log"), "P9"],
                                env=environment)
        try:
            wait_until(lambda: os.path.exists(ready), what="the ready file")
            folder = os.path.join(runtime, "rexlink")
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertTrue(stat.S_ISSOCK(os.stat(os.path.join(folder, "P9")).st_mode))
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(10), 0)
            self.assertFalse(os.path.exists(os.path.join(folder, "P9")))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
