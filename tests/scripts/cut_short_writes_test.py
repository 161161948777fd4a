#!/usr/bin/python3
"""A write cut short never costs the files of an earlier run.

Every command that writes files runs twice in one work directory: once to leave complete
outputs, then again under a file-size limit (RLIMIT_FSIZE, what `ulimit -f` sets) too small for
its first file. The second run must fail with status 1 and one line naming the file it could not
write, claim nothing written on standard output, and leave every file of the directory
byte-identical, with no temporary file beside them.

Then a signal mid-write: factors fit streams a large factors.json; as soon as its temporary file
appears the run gets SIGTERM. It must die by that signal and, again, leave the earlier artifacts
byte-identical and no temporary file behind.
"""
import argparse
import datetime
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from file_snapshots import compare, snapshot

LIMIT_BYTES = 100


def write_prices(path, tickers, days):
    lines = ["date,ticker,close"]
    day = datetime.date(2024, 1, 1)
    written = 0
    while written < days:
        if day.weekday() < 5:
            for t in range(tickers):
                lines.append(f"{day.isoformat()},T{t:03d},{50 + t + ((written * (t + 3)) % 7) * 0.5:.2f}")
            written += 1
        day += datetime.timedelta(days=1)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def run(binary, args, cwd, limit=None):
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([binary] + args, cwd=cwd, capture_output=True, text=True,
                          preexec_fn=limited if limit is not None else None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    fixtures = os.path.join(opts.source_dir, "tests", "fixtures")
    work = tempfile.mkdtemp(prefix="tm_cut_short_")
    failures = []

    shutil.copy(os.path.join(fixtures, "analysis", "orders.csv"), os.path.join(work, "orders.csv"))
    write_prices(os.path.join(work, "prices.csv"), 3, 30)
    # (arguments, the line the limited run must print on standard error)
    cases = [
        (["analyze", "--input", "orders.csv", "--out", "out/a.md"],
         "Error: cannot write report 'out/a.md': File too large"),
        (["analyze-compare", "--base", f"{fixtures}/compare/ties_base.json", "--new",
          f"{fixtures}/compare/ties_new.json", "--out", "cmp/c.md"],
         "Error: cannot write report 'cmp/c.md': File too large"),
        (["analyze-suggest", "--input", "orders.csv", "--out", "out/s.md"],
         "Error: cannot write suggested profile 'out/s.toml': File too large"),
        (["analyze-drivers", "--input", f"{fixtures}/drivers/orders_base.csv", "--input-new",
          f"{fixtures}/drivers/orders_new.csv", "--metric", "revenue", "--out", "drv/d.md"],
         "Error: cannot write report 'drv/d.md': File too large"),
        (["investigate", "--question", "What changed?", "--base", f"{fixtures}/investigate/base_report.json",
          "--new", f"{fixtures}/investigate/new_report.json", "--out", "inv/i.md"],
         "Error: cannot write report 'inv/i.md': File too large"),
        (["factors", "fit", "--prices", "prices.csv", "--k", "1", "--out", "art"],
         "Error: cannot write artifact 'art/factors.json': File too large"),
        (["factors", "regress", "--prices", f"{fixtures}/regress/prices_tiny.csv", "--factors",
          f"{fixtures}/regress/factors_tiny.csv", "--out", "reg"],
         "Error: cannot write artifact 'reg/regression.json': File too large"),
        (["report", "--artifacts", "art", "--out", "art/report.md"],
         "Error: cannot write report 'art/report.md': File too large"),
    ]
    for args, expected in cases:
        name = " ".join(args[:2])
        first = run(opts.binary, args, work)
        if first.returncode != 0:
            failures.append(f"{name}: the complete run failed ({first.returncode}): {first.stderr}")
            continue
        before = snapshot(work)
        cut = run(opts.binary, args, work, limit=LIMIT_BYTES)
        if cut.returncode != 1 or "written" in cut.stdout or cut.stderr != expected + "\n":
            failures.append(f"{name}: status {cut.returncode}, stdout {cut.stdout!r}, stderr {cut.stderr!r}")
        failures += [f"{name}: {p}" for p in compare(before, snapshot(work))]

    # A signal while factors.json is being streamed out. Should the run be too quick to be caught,
    # it is tried again on more data.
    for attempt, days in enumerate((1500, 4000, 10000)):
        big = os.path.join(work, f"big{attempt}")
        os.makedirs(big)
        write_prices(os.path.join(big, "prices.csv"), 60, days)
        args = ["factors", "fit", "--prices", "prices.csv", "--k", "3", "--out", "art"]
        first = run(opts.binary, args, big)
        if first.returncode != 0:
            failures.append(f"signal: the complete run failed ({first.returncode}): {first.stderr}")
            break
        before = snapshot(big)
        art = os.path.join(big, "art")
        proc = subprocess.Popen([opts.binary] + args, cwd=big, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        caught = False
        while proc.poll() is None:
            if any(n.startswith(".") and n.endswith(".tmp") for n in os.listdir(art)):
                proc.send_signal(signal.SIGTERM)
                caught = True
                break
            time.sleep(0.0005)
        proc.communicate()
        if not caught:
            continue
        if proc.returncode != -signal.SIGTERM:
            failures.append(f"signal: status {proc.returncode}, expected death by SIGTERM")
        failures += [f"signal: {p}" for p in compare(before, snapshot(big))]
        break
    else:
        failures.append("signal: every run ended before its temporary file was seen")

    if failures:
        print("cut-short writes (work directory kept: " + work + ")")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print(f"cut-short writes: {len(cases)} commands under a file-size limit and one signal left every file whole")
    return 0


if __name__ == "__main__":
    sys.exit(main())
