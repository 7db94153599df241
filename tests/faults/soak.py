#!/usr/bin/python3
"""A soak of the real gateway: many cycles at a period of one second on SQLite,
each with TM values into the database and a SELECT of many rows back into the
TM server, while its open descriptors and resident memory are sampled.

    soak.py [--cycles N] [--rows R] [--valgrind] [--keep]

Needs QUILLON_BIN and TMSERVER_BIN (as the tests have them). Prints one line
per sample and a summary; the exit code is 1 when a check fails:
  - no cycle missed: one heartbeat row per second, without a double, and no
    slot left out that the gateway had time to see (see judge_slots);
  - descriptors: the same count from the 10th cycle on as in the last ones;
  - memory: VmRSS in the last cycles at most --rss-slack KiB above that from
    the 10th on (not judged under AddressSanitizer, whose quarantine grows by
    design);
  (a sample is taken while a cycle may still run, with a statement's file or
  buffers open for a moment: each side is the least of a few samples);
  - at exit no leak report (LeakSanitizer) or, with --valgrind, no error and
    nothing definitely lost.
"""

import argparse
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import faultlib  # noqa: E402
import plant  # noqa: E402
from faultlib import FaultPlant  # noqa: E402

MARK = "<7>END\t"   # the detail line of the last row of each cycle's SELECT
TAIL = 1 << 16       # of the output, only this much is kept between samples
VALGRIND_SUPPRESSIONS = os.path.join(plant.SUPPORT_DIR, "valgrind.supp")


def proc_sample(pid):
    """Open descriptors and VmRSS of the process. The database's rollback journal
    is open only while a write statement runs, so it is not counted."""
    fds = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue   # closed since the listing
        if not target.endswith(("-journal", "-journal (deleted)")):
            fds += 1
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    return fds, rss


# The calendar time with its fraction, in SQLite terms without a "%".
NOW_EXACT = "((julianday('now') - 2440587.5) * 86400.0)"
# The slot a heartbeat belongs to, from the database's clock at the cycle's
# first statement. A cycle starts a millisecond or two after its boundary, and
# on a busy virtual machine the clock the database reads may stand a few
# milliseconds behind the one the task read: 50 ms of room keeps such a start
# in its own slot, and a cycle that starts that early would still be caught by
# the run loop's own tests.
SLOT_TIME = "CAST((julianday('now') - 2440587.5) * 86400.0 + 0.05 AS INTEGER)"
# Of a slot that follows a cycle's end, at least this much must have been left
# for the loop (which looks about ten times a second) to count it as missed.
SLOT_LEFT = 0.5


def judge_slots(beats):
    """Judges the heartbeats of a run: beats are (slot, ended) in order, slot the
    whole second of a cycle's first statement and ended the calendar time (with
    its fraction) of its last. A slot without a cycle is missed only when the
    cycle before it ended in time, with half that slot still to come: a cycle
    that outlasts its slot rightly lets the slots pass that it overlaps, and on
    a loaded machine that is the machine's doing, not the gateway's. A missed
    slot right before two cycles in one second is one cycle whose first
    statement ran only after its slot had passed (late, not missed or doubled).
    Gives (missed, doubled, late, overlapped)."""
    missed, doubled, late, overlapped = [], [], [], []
    for (slot0, ended0), (slot1, _) in zip(beats, beats[1:]):
        if slot1 == slot0:
            if missed and missed[-1] == slot1 - 1:
                late.append(missed.pop())
            else:
                doubled.append(slot1)
            continue
        for gap in range(slot0 + 1, slot1):
            if ended0 is not None and ended0 < gap + 1 - SLOT_LEFT:
                missed.append(gap)
            else:
                overlapped.append(gap)
    return missed, doubled, late, overlapped


def sample_windows(samples, first, last):
    """The sampled cycles that stand for the start (from first on) and for the
    end (up to last) of a run: as many each as a third of the run allows, up
    to 10, apart from each other when the run is long enough."""
    cycles = sorted(c for c in samples if first <= c <= last)
    width = max(1, min(10, len(cycles) // 3))
    return cycles[:width], cycles[-width:]


def soak(cycles=60, rows=2000, valgrind=False, keep=False, rss_slack=1024, log=print):
    """Runs the soak; gives (ok, report) where report is a dict of what was seen."""
    world = FaultPlant("soak")
    report = {"cycles": cycles, "rows": rows, "failures": []}
    try:
        w = world
        w.db_exec("CREATE TABLE beat(at INTEGER, v, ended REAL)", "CREATE TABLE hist(v)",
                  "CREATE TABLE src(n INTEGER PRIMARY KEY, kind, a1, a2, a3, v)")
        conn = w.db()
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO src VALUES (?, ?, ?, ?, ?, ?)",
                         [(n, "#TT" if n % 2 else "#TC", n % 100, 1 + n % 5, 1 + n % 7, n * 0.5)
                          for n in range(1, rows)] + [(rows, "END", 1, 1, 1, 0)])
        conn.execute("COMMIT")
        conn.close()
        tm = w.start_tmserver({"T.P1": "=ramp 0 1", "T.P2": "=wave 50 10 60"})
        w.write_template("INSERT INTO beat(at, v) VALUES (%s, %%T.P1%%);\n"
                         "INSERT INTO hist(v) VALUES (%%T.P2%%);\n"
                         "DELETE FROM hist WHERE rowid <= (SELECT max(rowid) FROM hist) - 100;\n"
                         "SELECT kind, a1, a2, a3, v FROM src ORDER BY n;\n"
                         "UPDATE beat SET ended = %s WHERE rowid = (SELECT max(rowid) FROM beat);\n"
                         % (SLOT_TIME, NOW_EXACT))
        args = ["PIPE", "-p1"]
        exe = None
        if valgrind:
            exe = "/usr/bin/valgrind"
            args = ["--leak-check=full", "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                    "--suppressions=" + VALGRIND_SUPPRESSIONS, plant.QUILLON_BIN] + args
            w.env.pop("LSAN_OPTIONS", None)
        p = w.start_quillon(args, exe=exe)
        pid = p.proc.pid
        done = 0
        samples = {}
        scanned = ""
        deadline = time.monotonic() + cycles * (20 if valgrind else 3) + 60
        while done < cycles:
            if time.monotonic() > deadline:
                report["failures"].append("only %d of %d cycles within the time limit" % (done, cycles))
                break
            if not p.running():
                report["failures"].append("the gateway ended early (%r)" % p.proc.returncode)
                break
            p.pump(0.05)
            text = scanned + p.stderr_bytes.decode("utf-8", "replace")
            count = text.count(MARK)
            if count:
                done += count
                # Keep only what follows the last mark, so a long soak holds little.
                p.stderr_bytes = text[text.rfind(MARK) + len(MARK):].encode("utf-8")[-TAIL:]
                p.stdout_bytes = p.stdout_bytes[-TAIL:]
                scanned = ""
                fds, rss = proc_sample(pid)
                samples[done] = (fds, rss)
                log("cycle %d: fds %d, VmRSS %d kB" % (done, fds, rss))
        p.signal(signal.SIGTERM)
        p.wait_exit(60 if valgrind else 15)
        tail = p.stderr
        report["exit"] = p.returncode

        beats = w.db_rows("SELECT at, ended FROM beat ORDER BY rowid")
        report["heartbeats"] = len(beats)
        missed, doubled, late, overlapped = judge_slots(beats)
        report["missed"], report["doubled"] = len(missed), len(doubled)
        report["late"], report["overlapped"] = len(late), len(overlapped)
        if not beats:
            report["failures"].append("no heartbeat")
        if missed or doubled:
            report["failures"].append("%d slots missed %s, %d doubled %s"
                                      % (len(missed), missed, len(doubled), doubled))
        report["writes"] = sum(1 for l in tm.log_lines() if l.startswith(("ANALOG", "STATUS")))

        first = min(10, done)
        if first and done in samples and first in samples:
            early, late = sample_windows(samples, first, done)
            fd0, rss0 = min(samples[c][0] for c in early), min(samples[c][1] for c in early)
            fd1, rss1 = min(samples[c][0] for c in late), min(samples[c][1] for c in late)
            report.update(fds=(fd0, fd1), rss_kb=(rss0, rss1),
                          rss_max_kb=max(r for _, r in samples.values()))
            if fd1 != fd0:
                report["failures"].append("descriptors %d at cycles %d-%d, %d at cycles %d-%d"
                                          % (fd0, early[0], early[-1], fd1, late[0], late[-1]))
            asan = faultlib.sanitized(plant.QUILLON_BIN)
            report["sanitized"] = asan
            if not asan and not valgrind and rss1 - rss0 > rss_slack:
                report["failures"].append("VmRSS grew by %d kB from cycles %d-%d to %d-%d"
                                          % (rss1 - rss0, early[0], early[-1], late[0], late[-1]))
        for word in ("LeakSanitizer", "AddressSanitizer", "runtime error:"):
            if word in tail:
                report["failures"].append("sanitizer report at exit: " + word)
        if valgrind:
            lost = re.search(r"definitely lost: ([\d,]+) bytes", tail)
            errors = re.search(r"ERROR SUMMARY: (\d+) errors", tail)
            report["valgrind"] = (lost.group(0) if lost else "no leak summary",
                                  errors.group(0) if errors else "no error summary")
            if (lost and lost.group(1) != "0") or (errors and errors.group(1) != "0") or p.returncode == 99:
                report["failures"].append("valgrind: %s; %s" % report["valgrind"])
        elif p.returncode != 0:
            report["failures"].append("exit code %r" % p.returncode)
        if report["failures"]:
            report["beats"] = beats
            report["stderr_tail"] = tail[-3000:]
        return not report["failures"], report
    finally:
        if keep:
            plant.KEEP = True
        world.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=60)
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--valgrind", action="store_true", help="run the gateway under valgrind memcheck")
    parser.add_argument("--rss-slack", type=int, default=1024, help="allowed VmRSS growth, KiB")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    opts = parser.parse_args()
    ok, report = soak(opts.cycles, opts.rows, opts.valgrind, opts.keep, opts.rss_slack)
    for key, value in report.items():
        print("%s: %s" % (key, value))
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
