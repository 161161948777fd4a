#!/usr/bin/python3
"""Every allocation of a run may fail: the run then ends as an error, never as a crash.

Each run below is made once to count its allocations, then once more for each of them with that
one allocation failing (tests/shims/fail_allocation.c, preloaded). Every such run must end with
status 0 (the allocation was one the program can do without) or with status 1 and one line on
standard error, "Error: out of memory...". A signal (a double free, a segmentation fault, an
abort) fails the test and names the allocation, so that `TM_FAIL_ALLOCATION_AT=<n>` with the same
`TM_FAIL_ALLOCATION_FROM` reproduces it under a debugger.

AddressSanitizer's allocator cannot be replaced, so the check-clang tree runs this against the
program under UndefinedBehaviorSanitizer alone (`--binary`).
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile


def write_prices(path, tickers, days):
    lines = ["date,ticker,close"]
    day = datetime.date(2024, 1, 1)
    written = 0
    while written < days:
        if day.weekday() < 5:
            for t in range(tickers):
                lines.append(f"{day.isoformat()},T{t:03d},{50 + t + ((written * (t + 3)) % 11) * 0.25:.2f}")
            written += 1
        day += datetime.timedelta(days=1)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# (name, arguments, allocations counted from this many bytes). More tickers than the size up to
# which the factor model keeps the full decomposition, so that the partial eigensolver runs.
RUNS = [
    ("factors fit", ["factors", "fit", "--prices", "prices.csv", "--k", "3", "--out", "fit"], 4096),
]


def run(opts, work, args, env):
    return subprocess.run([opts.binary, *args], cwd=work, capture_output=True, env=env, timeout=120)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)

    work = tempfile.mkdtemp(prefix="tm_allocation_failure_")
    write_prices(os.path.join(work, "prices.csv"), 40, 80)
    count_file = os.path.join(work, "count")
    failures = []
    for name, args, counted_from in RUNS:
        env = dict(os.environ, LD_PRELOAD=os.path.abspath(opts.shim), TALLOWMERE_THREADS="1",
                   TM_FAIL_ALLOCATION_FROM=str(counted_from), TM_ALLOCATION_COUNT_FILE=count_file)
        first = run(opts, work, args, env)
        if first.returncode != 0:
            failures.append(f"{name}: status {first.returncode} without a failing allocation: {first.stderr[:500]!r}")
            continue
        with open(count_file) as f:
            count = int(f.read())
        if count < 5:
            failures.append(f"{name}: only {count} allocations counted; is the shim preloaded?")
        del env["TM_ALLOCATION_COUNT_FILE"]
        for nth in range(1, count + 1):
            proc = run(opts, work, args, dict(env, TM_FAIL_ALLOCATION_AT=str(nth)))
            stderr = proc.stderr.decode("utf-8", errors="replace")
            what = f"{name}, allocation {nth} of {count} (from {counted_from} bytes)"
            if proc.returncode == 0:
                continue
            if proc.returncode != 1:
                failures.append(f"{what}: status {proc.returncode}: {stderr[:1000]!r}")
            elif len(stderr.splitlines()) != 1 or not stderr.startswith("Error: out of memory"):
                failures.append(f"{what}: standard error is not one 'Error: out of memory' line: {stderr[:1000]!r}")
    if failures:
        print(f"allocation failures (work directory kept: {work})")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print("allocation failures: every run ended with status 0 or one out-of-memory error line")
    return 0


if __name__ == "__main__":
    sys.exit(main())
