"""What the reliability tests add to the plant (tests/support/plant.py): a plant
that the database servers' users may look into, and a reading of the gateway's
standard error as a stream of events. The servers and the data sources for them
are tests/support/backends.py's.
"""

import os
import re
import threading
import time

import plant
import texts
from plant import wait_until

# The calendar time in whole seconds, in SQLite terms without a "%" (which would
# open an expression field).
UNIX_TIME = "CAST((julianday('now') - 2440587.5) * 86400 AS INTEGER)"


def sanitized(binary):
    """Whether the binary was built with AddressSanitizer."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class FaultPlant(plant.Plant):
    """A plant whose folder the servers' users may look in (never write)."""

    def __init__(self, name="faults"):
        super().__init__(name)
        os.chmod(self.root, 0o755)


class FaultTestCase(plant.PlantTestCase):
    """A test with a fresh FaultPlant in self.world."""

    plant_class = FaultPlant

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
    (re.compile(re.escape(texts.EXECUTING) + r"<7>(\S+)"), lambda m: "X:" + m.group(1).upper()),
    (re.compile(re.escape(texts.EXEC_ERROR)), lambda m: "ERR"),
    (re.compile(re.escape(texts.REOPEN_ERROR)), lambda m: "REOPENERR"),
    (re.compile(re.escape(texts.MSG_CLOSING)), lambda m: "CLOSE"),
    (re.compile(re.escape(texts.MSG_REOPENING)), lambda m: "REOPEN"),
    (re.compile(r"<7>[^\n]*\t-?\d+\t-?\d+\t-?\d+\t[^\n]*" + re.escape(texts.ROW_OK)), lambda m: "OK"),
    (re.compile(r"<7>[^\n]*\t-?\d+\t-?\d+\t-?\d+\t[^\n]*" + re.escape(texts.ERROR_MARK)), lambda m: "BAD"),
    (re.compile(re.escape(texts.MSG_END_STOP)), lambda m: "END"),
    (re.compile(re.escape(texts.MSG_PERIOD_PREFIX)), lambda m: "START"),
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
