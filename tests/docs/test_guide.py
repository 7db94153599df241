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
import unittest

import plant

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUILLON = plant.QUILLON_BIN
TMSERVER = plant.TMSERVER_BIN
GUIDE = os.path.join(TOP, "docs", "guide.md")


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
            # The reader's own environment, as the guide's examples run in it,
            # with the plant's store, pipes and data source.
            site = plant.Plant(root=scratch, default_dsn=False, notify=False)
            site.write_template(read(os.path.join(folder, "template.sql")), pipe="PLANT")
            site.add_sqlite_dsn("MERID2ODBC", os.path.join(scratch, "plant.db"))
            work = os.path.join(scratch, "work")
            os.makedirs(work)
            env = dict(os.environ, **site.plant_env())
            env.pop("CDL_CHANNEL_TAGS", None)
            env.pop("JOURNAL_STREAM", None)
            log = os.path.join(scratch, "tm.log")
            server = plant.launch_tmserver(TMSERVER, "PLANT", os.path.join(folder, "points.txt"),
                                           os.path.join(scratch, "tm"), env, scratch)
            try:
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
