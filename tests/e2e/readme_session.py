"""A README section's example session, as the tests run it: its `$ ` commands with the output
lines shown under each, and a matcher in which `…` stands for what differs between machines."""

import os
import re

SOURCE = os.environ.get("PORDAVIX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def steps(title):
    """[(command line, [output lines])] of the section's indented blocks."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]
    found = []
    for line in section.splitlines():
        if line.startswith("    $ "):
            found.append((line[6:], []))
        elif line.startswith("    ") and found:
            found[-1][1].append(line[4:])
    return found


def matches(pattern, line):
    return re.fullmatch(".*".join(re.escape(part) for part in pattern.split("…")), line) is not None


def missing(shown, printed):
    """The README's lines that no printed line matches."""
    return [pattern for pattern in shown if not any(matches(pattern, line) for line in printed)]
