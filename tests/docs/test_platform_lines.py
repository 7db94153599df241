"""Every explanation line that the platform's code can write (each format given to
explain()) is listed in the table "The platform's own lines" of docs/service-status.md,
word for word, and the table lists no line that the code has lost."""
import glob
import os
import re
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(TOP, "docs", "service-status.md")

# explain("...") or platform::explain("..." "..."): the format is the string literals
# that follow the parenthesis, side by side.
CALL_RE = re.compile(r'\bexplain\(\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)')
LITERAL_RE = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {'"': '"', "\\": "\\", "n": "\n", "t": "\t", "'": "'"}


def unescape(literal):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), "\\" + m.group(1)), literal)


def code_formats():
    formats = {}
    for path in sorted(glob.glob(os.path.join(TOP, "platform", "*.cpp"))):
        with open(path, encoding="utf-8") as f:
            source = f.read()
        for call in CALL_RE.finditer(source):
            text = "".join(unescape(m.group(1)) for m in LITERAL_RE.finditer(call.group(1)))
            formats[text] = os.path.relpath(path, TOP)
    return formats


def listed_lines():
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    section = page.split("## The platform's own lines", 1)[1].split("\n## ", 1)[0]
    return [m.group(1) for m in re.finditer(r"^\| `([^`]+)` \|", section, re.M)]


class PlatformLines(unittest.TestCase):
    def test_scanner_finds_the_calls(self):
        # A scanner that found nothing would pass every check below.
        self.assertIn('No configuration store is known for machine "%s": %s', code_formats())

    def test_each_line_of_the_code_is_listed(self):
        listed = set(listed_lines())
        for text, path in code_formats().items():
            with self.subTest(path=path, line=text):
                self.assertNotIn("\n", text, "one line each; explain() adds the line end")
                self.assertIn(text, listed)

    def test_each_listed_line_is_in_the_code(self):
        formats = code_formats()
        for text in listed_lines():
            with self.subTest(line=text):
                self.assertIn(text, formats)


if __name__ == "__main__":
    unittest.main()
