#!/usr/bin/python3
"""A result printed into a closed standard output is no success.

Every command, and help and the version, runs twice in fresh work directories: once with
standard output open, and once started with it closed (`>&-`). The first run must succeed and
print something. The second must end with status 1 and the one line "Error: standard output is
closed (run the command with it open, or write to a file)" on standard error after the
warnings the first run gave, having placed every file the first run wrote, byte for byte the
same. A usage error, which prints to standard
error only, keeps its status 2 and its message.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from file_snapshots import compare, snapshot

CLOSED = "Error: standard output is closed (run the command with it open, or write to a file)\n"

# (what, arguments with {f} for the fixtures folder)
FORMS = [
    ("--help", ["--help"]),
    ("--version", ["--version"]),
    ("help of a command", ["help", "analyze"]),
    ("-h of a command", ["factors", "fit", "-h"]),
    ("factors fit", ["factors", "fit", "--prices", "{f}/factors/prices_tiny.csv", "--k", "1", "--out", "fit"]),
    ("factors regress", ["factors", "regress", "--prices", "{f}/regress/prices_tiny.csv", "--factors",
                         "{f}/regress/factors_tiny.csv", "--out", "reg"]),
    ("report", ["report", "--artifacts", "{f}/explain/fit", "--out", "report.md"]),
    ("explain", ["explain", "--model", "m.gguf", "--artifacts", "{f}/explain/fit", "--question",
                 "What drove the drawdown?"]),
    ("explain-analyze", ["explain-analyze", "--model", "m.gguf", "--analysis-json", "{f}/explain/analysis.json",
                         "--question", "Which segment leads revenue?"]),
    ("analyze", ["analyze", "--input", "{f}/analysis/orders.csv", "--group-by", "region", "--out", "a/r.md"]),
    ("analyze-period", ["analyze-period", "--input", "{f}/analysis/orders.csv", "--group-by", "region",
                        "--date-column", "order_date", "--current-start", "2024-02-01", "--current-end",
                        "2024-02-29", "--previous-start", "2024-01-01", "--previous-end", "2024-01-31",
                        "--out", "p/r.md"]),
    ("analyze-validate", ["analyze-validate", "--input", "{f}/analysis/orders.csv", "--group-by", "region",
                          "--metrics", "revenue"]),
    ("analyze-investigate", ["analyze-investigate", "--input", "{f}/analyze_investigate/orders.csv", "--metric",
                             "revenue", "--anchor-date", "2024-02-15", "--time-grain", "month", "--period",
                             "current", "--out", "ai/i.md"]),
    ("analyze-drivers", ["analyze-drivers", "--input", "{f}/drivers/orders_base.csv", "--input-new",
                         "{f}/drivers/orders_new.csv", "--metric", "revenue", "--out", "d/d.md"]),
    ("analyze-suggest", ["analyze-suggest", "--input", "{f}/suggest/orders.csv", "--out", "s/s.md"]),
    ("analyze-compare", ["analyze-compare", "--base", "{f}/investigate/base_report.json", "--new",
                         "{f}/investigate/new_report.json", "--out", "c/c.md"]),
    ("investigate", ["investigate", "--question", "What changed in revenue?", "--base",
                     "{f}/investigate/orders_base.csv", "--new", "{f}/investigate/orders_new.csv", "--metric",
                     "revenue", "--out", "w/w.md"]),
]


def run(binary, args, work, stubs, closed):
    os.makedirs(os.path.join(work, "stub"))
    with open(os.path.join(work, "m.gguf"), "w"):
        pass
    env = {"PATH": stubs + os.pathsep + os.environ.get("PATH", ""), "HOME": work, "TMPDIR": work,
           "LANG": "C.UTF-8", "TZ": "UTC", "TM_STUB_DIR": os.path.join(work, "stub")}
    proc = subprocess.run([binary] + args, cwd=work, env=env, stdin=subprocess.DEVNULL,
                          stdout=None if closed else subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=(lambda: os.close(1)) if closed else None, timeout=600)
    return proc, snapshot(work)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    binary = os.path.abspath(opts.binary)
    fixtures = os.path.join(os.path.abspath(opts.source_dir), "tests", "fixtures")
    stubs = os.path.join(os.path.abspath(opts.source_dir), "tests", "stubs")
    top = tempfile.mkdtemp(prefix="tm_closed_stdout_")

    failures = []
    for n, (what, form) in enumerate(FORMS):
        args = [a.replace("{f}", fixtures) for a in form]
        opened, files = run(binary, args, os.path.join(top, f"{n}_open"), stubs, closed=False)
        if opened.returncode != 0 or not opened.stdout:
            failures.append(f"{what}, standard output open: status {opened.returncode}, "
                            f"{len(opened.stdout or b'')} bytes printed, {opened.stderr[:300]!r}")
            continue
        closed, closed_files = run(binary, args, os.path.join(top, f"{n}_closed"), stubs, closed=True)
        # The warnings of the run stay; the error line follows them.
        expected = opened.stderr.decode(errors="replace") + CLOSED
        if closed.returncode != 1 or closed.stderr.decode(errors="replace") != expected:
            failures.append(f"{what}, standard output closed: status {closed.returncode}, {closed.stderr[:300]!r}")
        for problem in compare(files, closed_files):
            failures.append(f"{what}, standard output closed: {problem}")

    # A usage error prints to standard error only: nothing is lost, the status stays 2.
    usage, _ = run(binary, ["analyze", "--nope"], os.path.join(top, "usage"), stubs, closed=True)
    if usage.returncode != 2 or not usage.stderr.startswith(b"error: unexpected argument '--nope' found\n"):
        failures.append(f"usage error, standard output closed: status {usage.returncode}, {usage.stderr[:300]!r}")

    if failures:
        print(f"closed standard output (work directory kept: {top})")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(top)
    print(f"closed standard output: {len(FORMS)} forms fail after placing their files, a usage error keeps 2")
    return 0


if __name__ == "__main__":
    sys.exit(main())
