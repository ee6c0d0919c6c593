#!/usr/bin/env python3
"""Fails when a test in a CTest JUnit report was skipped for anything but a
known property of the machine: a skipped test is a test that never ran."""
import re
import sys
import xml.etree.ElementTree as ET

# Skip reasons that describe the machine rather than something missing from
# it. Anything a test needs is installed by scripts/setup.sh instead. (As
# root, the read-only folder test runs as nobody; mounting needs root.)
ALLOWED_REASONS = [
    "cannot mount here: mounting needs CAP_SYS_ADMIN, which this run lacks",
]


def skip_reason(output):
    match = re.search(r": Skipped\n(.*)\n", output or "")
    return match.group(1).strip() if match else "(no reason given)"


def main(report):
    unexpected = []
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.find("skipped") is None:
            continue
        reason = skip_reason(case.findtext("system-out"))
        if reason not in ALLOWED_REASONS:
            unexpected.append(f"{case.get('name')}: {reason}")
    for line in unexpected:
        print(f"skipped: {line}", file=sys.stderr)
    if unexpected:
        print(f"{len(unexpected)} test(s) skipped; install what they need in scripts/setup.sh",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
