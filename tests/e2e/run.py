#!/usr/bin/env python3
"""Runs one end-to-end case against the shell executable.

    run.py --list
    run.py --exe build/kolvastrend --artifacts <folder> <case>

Meant to run inside `dbus-run-session`, which gives every case its own session bus; the case
starts its own X server. Exit status 0: passed, 1: failed, 77: skipped (no executable).
Screenshots and logs of the case stay in the artifacts folder.
"""
import argparse
import os
import pathlib
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import cases_startup  # noqa: F401,E402  (registers its cases)
import cases_deeplink  # noqa: F401,E402
import cases_navigation  # noqa: F401,E402
import cases_migration  # noqa: F401,E402
import cases_update  # noqa: F401,E402
import cases_http_alias  # noqa: F401,E402
from harness import E2EFailure, Session  # noqa: E402
from registry import CASES  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--exe")
    ap.add_argument("--artifacts")
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.list:
        print(";".join(CASES))
        return 0
    if a.case not in CASES:
        print(f"unknown case {a.case!r}; known: {', '.join(CASES)}", file=sys.stderr)
        return 2
    if not a.exe or not os.access(a.exe, os.X_OK):
        print(f"SKIP: no executable at {a.exe}", file=sys.stderr)
        return 77
    fn, options = CASES[a.case]
    artifacts = pathlib.Path(a.artifacts or f"e2e-{a.case}")
    try:
        with Session(a.case, a.exe, artifacts, **options) as s:
            fn(s)
    except E2EFailure as e:
        print(f"FAIL {a.case}: {e}", file=sys.stderr)
        print(f"artifacts: {artifacts}", file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        print(f"artifacts: {artifacts}", file=sys.stderr)
        return 1
    print(f"PASS {a.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
