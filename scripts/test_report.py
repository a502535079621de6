#!/usr/bin/env python3
"""Reads the JUnit file that `ctest --output-junit` wrote and prints one line
"NAME: N passed, N failed, N skipped", then each failed test and each skipped
test with its reason.  A test that skipped names its reasons on output lines
beginning "SKIP: " (tests/support/gtest_main.cpp, the shell tests); without
such lines the last line of its output stands as the reason.

Usage: test_report.py NAME JUNIT_FILE
Exit status 0 when nothing failed, 1 otherwise (also when the file is
missing or unreadable, since then nothing can be counted)."""
import re
import sys
import xml.etree.ElementTree as ET

SKIP_MARKS = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    name, path = argv[1], argv[2]
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"{name}: no test results ({e})")
        return 1
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    passed, failed, skipped = [], [], []
    for suite in suites:
        for case in suite.findall("testcase"):
            test = case.get("name", "?")
            out = case.findtext("system-out") or ""
            skip = case.find("skipped")
            if case.get("status") == "run" and case.find("failure") is None:
                passed.append(test)
            elif skip is not None and skip.get("message", "").startswith(SKIP_MARKS):
                reasons = [l[len("SKIP: "):] for l in out.splitlines() if l.startswith("SKIP: ")]
                m = re.search(r"^(\d+ of \d+) cases skipped:$", out, re.M)
                if m:
                    test += f" ({m.group(1)} cases)"
                if not reasons:
                    lines = [l for l in out.splitlines() if l.strip()]
                    reasons = [lines[-1] if lines else "no reason given"]
                skipped.append((test, reasons))
            else:
                # A failure, a time-out, or a test that could not be started.
                why = case.find("failure")
                msg = why.get("message", "") if why is not None else (skip.get("message", "") if skip is not None else "")
                failed.append((test, msg))
    print(f"{name}: {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
    for test, msg in failed:
        print(f"  failed  {test}" + (f" ({msg})" if msg else ""))
    for test, reasons in skipped:
        print(f"  skipped {test}: {reasons[0]}")
        for r in reasons[1:]:
            print(f"          {' ' * len(test)}  {r}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
