#!/usr/bin/python3
"""Every allocation of a run may fail: the run then ends as an error that says what it was doing,
never as a crash, and it replaces all of its outputs or none of them.

Each command that writes outputs runs once undisturbed, counting its allocations, and then once
more for each of them with that one allocation failing (tests/shims/fail_allocation.c, preloaded).
Each run starts in a folder of its own that holds the inputs and an earlier text of every output.
A run must end in one of two ways:

  - status 0, with standard output, standard error and every file byte-identical to the
    undisturbed run: an allocation the program could do without. (A failure swallowed into a
    different report would be an error reported as success.)
  - status 1, with standard error the undisturbed run's warnings followed by one line
    "Error: out of memory while ..." that names the file being read or written, or the stage
    ("while fitting the factor model"); nothing on standard output but what the undisturbed run
    printed before its outputs; and every earlier output byte-identical, with no file added (no
    temporary file, no new output beside old ones). A status that says failure while the new
    outputs replaced the old ones would mislead the script that reads it.

A signal (a double free, a segmentation fault, an abort) fails the test too. Each fault names the
allocation, so that `TM_FAIL_ALLOCATION_AT=<n>` with `TM_FAIL_ALLOCATION_FROM=0` reproduces it under
a debugger.

Runs go in parallel. Where a command makes very many allocations, those made before it starts
writing its outputs are taken at a stride (the shim notes when the first output's temporary file is
created); every allocation from there on is made to fail.

AddressSanitizer's allocator cannot be replaced, so the check-clang tree runs this against the
program under UndefinedBehaviorSanitizer alone (`--binary`).
"""
import argparse
import concurrent.futures
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

# How many of the allocations made before a command starts writing its outputs are made to fail,
# at most: a stride through them.
BEFORE_OUTPUTS = int(os.environ.get("TM_SWEEP_BEFORE_OUTPUTS", "100"))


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


def write_factors(path, days):
    lines = ["date,MKT,SMB"]
    day = datetime.date(2024, 1, 1)
    for i in range(days):
        lines.append(f"{day.isoformat()},{((i * 7) % 13 - 6) * 0.001:.4f},{((i * 5) % 11 - 5) * 0.0007:.5f}")
        day += datetime.timedelta(days=1)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def fixture(source_dir, *parts):
    return os.path.join(source_dir, "tests", "fixtures", *parts)


def runs(source_dir):
    """(name, arguments, inputs put into the run's folder as {name: source file or bytes}, or None
    for those written by `write_inputs`)."""
    orders = fixture(source_dir, "analysis", "orders.csv")
    base = fixture(source_dir, "investigate", "orders_base.csv")
    new = fixture(source_dir, "investigate", "orders_new.csv")
    windows = ["--date-column", "order_date", "--previous-start", "2024-01-01", "--previous-end", "2024-01-31",
               "--current-start", "2024-02-01", "--current-end", "2024-02-29"]
    return [
        ("analyze", ["analyze", "--input", "orders.csv", "--group-by", "region", "--metrics", "revenue,cost",
                     "--output-format", "both", "--out", "out/brief.md"], {"orders.csv": orders}),
        # The group-by is detected, so the run prints which groups it used.
        # A small page: the markdown converter allocates for every piece of the text.
        ("analyze html", ["analyze", "--input", "orders.csv", "--output-format", "html", "--out", "out/brief.html"],
         {"orders.csv": b"region,revenue\nNorth,10\nSouth,5\nNorth,2\n"}),
        ("analyze-compare", ["analyze-compare", "--base", "base.json", "--new", "new.json", "--output-format", "both",
                             "--out", "out/cmp.md"],
         {"base.json": fixture(source_dir, "investigate", "base_report.json"),
          "new.json": fixture(source_dir, "investigate", "new_report.json")}),
        ("analyze-suggest", ["analyze-suggest", "--input", "orders.csv", "--output-format", "both",
                             "--out", "out/suggest.md", "--out-profile", "out/profile.toml"],
         {"orders.csv": fixture(source_dir, "suggest", "orders.csv")}),
        ("analyze-drivers", ["analyze-drivers", "--input", "base.csv", "--input-new", "new.csv", "--metric", "revenue",
                             "--output-format", "both", "--out", "out/drivers.md"],
         {"base.csv": fixture(source_dir, "drivers", "orders_base.csv"),
          "new.csv": fixture(source_dir, "drivers", "orders_new.csv")}),
        ("analyze-investigate", ["analyze-investigate", "--input", "orders.csv", "--metric", "revenue",
                                 "--drivers", "units,discount", *windows, "--output-format", "both",
                                 "--out", "out/inv.md"],
         {"orders.csv": fixture(source_dir, "analyze_investigate", "orders.csv")}),
        ("investigate", ["investigate", "--question", "What changed in revenue?", "--base", "base.csv", "--new",
                         "new.csv", "--metric", "revenue", "--dimensions", "region,channel", "--output-format", "both",
                         "--out", "out/run.md"],
         {"base.csv": base, "new.csv": new}),
        # More tickers than the size up to which the factor model keeps the full decomposition, so
        # that the partial eigensolver runs.
        ("factors fit", ["factors", "fit", "--prices", "prices.csv", "--k", "3", "--out", "fit"], None),
        # An --out ending in a separator, and file names too long to be held inside a path's own text.
        ("factors regress", ["factors", "regress", "--prices", "prices.csv", "--factors", "factors.csv",
                             "--out", "regress/"], None),
    ]


def write_inputs(folder):
    write_prices(os.path.join(folder, "prices.csv"), 20, 40)
    write_factors(os.path.join(folder, "factors.csv"), 60)


def snapshot(folder):
    """Every file below the folder, with its bytes; folders too, so an empty new one shows."""
    files = {}
    for root, dirs, names in os.walk(folder):
        rel_root = os.path.relpath(root, folder)
        for d in dirs:
            files[os.path.normpath(os.path.join(rel_root, d)) + "/"] = None
        for n in names:
            path = os.path.join(root, n)
            with open(path, "rb") as f:
                files[os.path.normpath(os.path.join(rel_root, n))] = f.read()
    return files


def differences(got, expected):
    out = []
    for name in sorted(set(got) | set(expected)):
        if name not in expected:
            out.append(f"'{name}' added")
        elif name not in got:
            out.append(f"'{name}' removed")
        elif got[name] != expected[name]:
            out.append(f"'{name}' differs")
    return out


class Sweep:
    def __init__(self, opts, work, name, args, inputs):
        self.opts = opts
        self.name = name
        self.args = args
        self.root = os.path.join(work, name.replace(" ", "_"))
        self.template = os.path.join(self.root, "template")
        os.makedirs(self.template)
        if inputs is None:
            write_inputs(self.template)
        else:
            for dest, source in inputs.items():
                if isinstance(source, bytes):
                    with open(os.path.join(self.template, dest), "wb") as f:
                        f.write(source)
                else:
                    shutil.copyfile(source, os.path.join(self.template, dest))
        self.inputs = snapshot(self.template)
        self.env = dict(os.environ, LD_PRELOAD=opts.shim, TALLOWMERE_THREADS="1", TM_FAIL_ALLOCATION_FROM="0")
        for key in ("TM_FAIL_ALLOCATION_AT", "TM_ALLOCATION_COUNT_FILE", "TM_ALLOCATION_MARK_FILE"):
            self.env.pop(key, None)

    def folder(self, nth):
        """The folder of the run whose allocation `nth` fails (0: none). Every one has a name of the
        same length: the program takes the length of a path into account as it grows a string, so a
        longer name would move the allocations that follow it to other numbers."""
        return os.path.join(self.root, f"at_{nth:07d}")

    def run(self, folder, extra_env):
        os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
        env = dict(self.env, TMPDIR=os.path.join(folder, "tmp"), **extra_env)
        return subprocess.run([self.opts.binary, *self.args], cwd=folder, capture_output=True, env=env,
                              timeout=120)

    def prepare(self):
        """The template the sweep starts from (the inputs and an earlier text of every file the run
        writes) and the undisturbed run from it. Returns a fault, or None with the allocation
        numbers to fail in `schedule`."""
        fresh = os.path.join(self.root, "fresh")
        shutil.copytree(self.template, fresh)
        proc = self.run(fresh, {})
        if proc.returncode != 0:
            return f"{self.name}: status {proc.returncode} without a failing allocation: {proc.stderr[:500]!r}"
        for name in snapshot(fresh):
            if name in self.inputs or name.endswith("/"):
                continue
            path = os.path.join(self.template, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"an earlier text of " + name.encode() + b"\n")
        os.makedirs(os.path.join(self.template, "tmp"), exist_ok=True)
        shutil.rmtree(fresh)
        self.earlier = snapshot(self.template)

        first = self.folder(0)
        shutil.copytree(self.template, first)
        count_file = os.path.join(self.root, "count")
        mark_file = os.path.join(self.root, "mark")
        proc = self.run(first, {"TM_ALLOCATION_COUNT_FILE": count_file, "TM_ALLOCATION_MARK_FILE": mark_file})
        if proc.returncode != 0:
            return f"{self.name}: status {proc.returncode} over earlier outputs: {proc.stderr[:500]!r}"
        self.stdout, self.stderr = proc.stdout, proc.stderr
        self.written = snapshot(first)
        shutil.rmtree(first)
        with open(count_file) as f:
            self.count = int(f.read())
        if self.count < 5:
            return f"{self.name}: only {self.count} allocations counted; is the shim preloaded?"
        mark = self.count
        if os.path.exists(mark_file):
            with open(mark_file) as f:
                mark = int(f.read())
        # Every allocation from the first output on, and enough of those before it.
        self.mark = mark
        stride = max(1, mark // BEFORE_OUTPUTS)
        self.schedule = sorted(set(range(1, mark + 1, stride)) | set(range(mark + 1, self.count + 1)))
        return None

    def check(self, nth):
        """The fault of the run whose allocation `nth` fails, or None."""
        folder = self.folder(nth)
        shutil.copytree(self.template, folder)
        proc = self.run(folder, {"TM_FAIL_ALLOCATION_AT": str(nth)})
        got = snapshot(folder)
        stderr = proc.stderr.decode("utf-8", errors="replace")
        what = f"{self.name}, allocation {nth} of {self.count}"
        faults = []
        if proc.returncode == 0:
            changed = differences(got, self.written)
            if changed or proc.stdout != self.stdout or proc.stderr != self.stderr:
                faults.append(f"status 0 but not the undisturbed run: {', '.join(changed[:4])} "
                              f"stdout {proc.stdout[-300:]!r} stderr {stderr[-300:]!r}")
        elif proc.returncode != 1 or "Sanitizer" in stderr:
            faults.append(f"status {proc.returncode}: {stderr[-1000:]!r}")
        else:
            warnings = self.stderr.decode("utf-8", errors="replace")
            last = stderr[len(warnings):] if stderr.startswith(warnings) else stderr
            if len(last.splitlines()) != 1 or not last.startswith("Error: out of memory while "):
                faults.append(f"standard error does not end in one line naming what ran out: {stderr[-1000:]!r}")
            changed = differences(got, self.earlier)
            if changed:
                faults.append(f"failed, but {', '.join(changed[:4])}")
            if not self.stdout.startswith(proc.stdout) or (proc.stdout and proc.stdout == self.stdout):
                faults.append(f"failed, yet printed {proc.stdout[-300:]!r}")
        fault = f"{what}: {'; '.join(faults)}" if faults else None
        if fault is None:
            shutil.rmtree(folder)
        return fault


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--only", help="the name of one run, to sweep that alone")
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    opts.shim = os.path.abspath(opts.shim)

    work = tempfile.mkdtemp(prefix="tm_allocation_failure_")
    sweeps = [Sweep(opts, work, *r) for r in runs(opts.source_dir) if opts.only in (None, r[0])]
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        prepared = list(pool.map(Sweep.prepare, sweeps))
        failures += [p for p in prepared if p is not None]
        jobs = [(s, nth) for s, p in zip(sweeps, prepared) if p is None for nth in s.schedule]
        for fault in pool.map(lambda job: job[0].check(job[1]), jobs):
            if fault is not None:
                failures.append(fault)
    if failures:
        print(f"allocation failures ({len(failures)} runs; work directory kept: {work})")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print(f"allocation failures: {len(jobs)} runs of {len(sweeps)} commands, each ended with its outputs "
          "all written or none, and an error that names what ran out of memory")
    return 0


if __name__ == "__main__":
    sys.exit(main())
