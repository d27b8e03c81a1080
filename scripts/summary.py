"""Adds up the JUnit reports of a test run and prints one summary line.

Usage: summary.py RESULTS_DIR [FAILED_STEP ...]; exits 1 when anything failed.
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def count(path):
    passed = failed = skipped = 0
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def main():
    results = Path(sys.argv[1])
    failed_steps = sys.argv[2:]
    total = [0, 0, 0]
    for xml in sorted(results.glob("*.xml")):
        p, f, s = count(xml)
        print(f"{xml.stem:>16}: {p} passed, {f} failed, {s} skipped")
        total = [total[0] + p, total[1] + f, total[2] + s]
    for name in failed_steps:
        print(f"failed step: {name}")
    failed = total[1] + (len(failed_steps) if total[1] == 0 else 0)
    print(f"summary: {total[0]} passed, {failed} failed, {total[2]} skipped")
    return 1 if total[1] or failed_steps else 0


if __name__ == "__main__":
    sys.exit(main())
