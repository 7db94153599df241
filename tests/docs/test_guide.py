"""The guide's examples, run against the real binaries, so that the guide stays true.

Every fenced block that follows a line "<!-- example: PATH -->" must equal the file PATH;
every folder under docs/examples/ is run: its template.sql as the template, its points.txt
as tmserver's points, an empty SQLite database through the DSN MERID2ODBC, and `quillon
PLANT -p0`; standard error, standard output and what tmserver received must equal
stderr.txt, stdout.txt and tmserver.txt.
"""
import glob
import os
import re
import subprocess
import tempfile
import time
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUILLON = os.environ["QUILLON_BIN"]
TMSERVER = os.environ["TMSERVER_BIN"]
GUIDE = os.path.join(TOP, "docs", "guide.md")


def sqlite_driver():
    for path in glob.glob("/usr/lib/*/odbc/libsqlite3odbc.so") + glob.glob("/usr/lib/odbc/libsqlite3odbc.so"):
        return path
    raise unittest.SkipTest("no SQLite3 ODBC driver")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class GuideBlocks(unittest.TestCase):
    def test_blocks_equal_their_files(self):
        guide = read(GUIDE).decode()
        found = re.findall(r"<!-- example: (\S+) -->\n```[a-z]*\n(.*?)```", guide, re.S)
        self.assertGreaterEqual(len(found), 5)
        for path, block in found:
            with self.subTest(path=path):
                content = read(os.path.join(TOP, path)).decode()
                # A file without a final line end is shown with one.
                self.assertEqual(block, content if content.endswith("\n") else content + "\n")

    def test_usage_text(self):
        run = subprocess.run([QUILLON], capture_output=True, timeout=10)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, b"")
        self.assertIn("```\n" + run.stdout.decode() + "```", read(GUIDE).decode())


class GuideExamples(unittest.TestCase):
    def run_example(self, folder):
        with tempfile.TemporaryDirectory() as scratch:
            store = os.path.join(scratch, "config", "TM_SERVER", "PLANT")
            pipes = os.path.join(scratch, "pipes")
            work = os.path.join(scratch, "work")
            for d in (store, pipes, work):
                os.makedirs(d)
            os.chmod(pipes, 0o700)
            with open(os.path.join(store, "_QUILLON"), "wb") as f:
                f.write(read(os.path.join(folder, "template.sql")))
            with open(os.path.join(scratch, "odbcinst.ini"), "w") as f:
                f.write("[SQLite3]\nDriver=%s\n" % sqlite_driver())
            with open(os.path.join(scratch, "odbc.ini"), "w") as f:
                f.write("[MERID2ODBC]\nDriver=SQLite3\nDatabase=%s/plant.db\nTimeout=5000\nStepAPI=1\n" % scratch)
            env = dict(os.environ, ODBCSYSINI=scratch, ODBCINI=os.path.join(scratch, "odbc.ini"),
                       CDL_CONFIG_ROOT=os.path.join(scratch, "config"), RXL_PIPE_DIR=pipes)
            env.pop("CDL_CHANNEL_TAGS", None)
            env.pop("JOURNAL_STREAM", None)
            ready = os.path.join(scratch, "ready")
            log = os.path.join(scratch, "tm.log")
            server = subprocess.Popen([TMSERVER, "PLANT", "--points", os.path.join(folder, "points.txt"),
                                       "--log", log, "--ready-file", ready], env=env)
            try:
                deadline = time.time() + 30
                while not os.path.exists(ready) and time.time() < deadline:
                    time.sleep(0.05)
                run = subprocess.run([QUILLON, "PLANT", "-p0"], cwd=work, env=env, capture_output=True,
                                     stdin=subprocess.DEVNULL, timeout=60)
            finally:
                server.terminate()
                server.wait(10)
            self.assertEqual(run.returncode, 0)
            self.assertEqual(run.stderr.decode(), read(os.path.join(folder, "stderr.txt")).decode())
            self.assertEqual(run.stdout, read(os.path.join(folder, "stdout.txt")))
            received = [line for line in read(log).decode().splitlines()
                        if line.split(" ")[0] in ("HELLO", "EVAL", "STATUS", "ANALOG")]
            self.assertEqual(received, read(os.path.join(folder, "tmserver.txt")).decode().splitlines())

    def test_examples(self):
        folders = sorted(glob.glob(os.path.join(TOP, "docs", "examples", "*")))
        self.assertTrue(folders)
        for folder in folders:
            with self.subTest(example=os.path.basename(folder)):
                self.run_example(folder)


if __name__ == "__main__":
    unittest.main()
