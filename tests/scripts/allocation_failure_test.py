#!/usr/bin/python3
"""Every allocation of a run may fail: the run then ends as an error that says it ran out of
memory, never as a crash, and it replaces all of its outputs or none of them.

Each command that writes outputs runs once undisturbed, counting its allocations, and then once
more for each of them with that one allocation failing (tests/shims/fail_allocation.c, preloaded).
Each run starts in a folder of its own that holds the inputs and an earlier text of every output.
A run must end in one of two ways:

  - status 0, with standard output, standard error and every file byte-identical to the
    undisturbed run: an allocation the program could do without. (A failure swallowed into a
    different report would be an error reported as success.)
  - status 1, with standard error the start of the undisturbed run's followed by one line,
    "Error: out of memory..."; on standard output the start of what the undisturbed run printed,
    never all of it; and every earlier output byte-identical, with no file added (no temporary
    file, no new output beside old ones). A status that says failure while the new outputs
    replaced the old ones would mislead the script that reads it.

Any other ending (a signal such as a double free, a segmentation fault or an abort; an internal
error) fails the test. Each fault names the allocation, so that `TM_FAIL_ALLOCATION_AT=<n>` with
the same `TM_FAIL_ALLOCATION_FROM` reproduces it under a debugger (in a folder whose path has the
same length: the program's strings grow with it).

The error names what the run was doing where it can: each command lists the names that some of
its failing runs must give ("while reading 'orders.csv'", "while fitting the factor model",
"while writing report 'out/brief.md'"), so that a stage that stops naming itself is caught.

Two sweeps per command keep the run time reasonable. The first counts every allocation: those
from the first output on (the shim notes when a folder or an output's temporary file is first
created), and the few before it that make and check its paths and begin its file, each fail in
turn, so that everything the command does while it writes, puts in place and prints is covered;
those before are taken at a stride. The second counts only
allocations of at least 4096 bytes (read buffers, tables, the factor model's matrices), and each
of them fails in turn. Runs go in parallel.

AddressSanitizer's allocator cannot be replaced, so the check-clang tree runs this against the
program under UndefinedBehaviorSanitizer alone (`--binary`).
"""
import argparse
import collections
import concurrent.futures
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

from file_snapshots import compare, snapshot

# How many of the allocations made before a command starts writing its outputs fail, at most, in
# the sweep that counts every allocation: a stride through them.
BEFORE_OUTPUTS = int(os.environ.get("TM_SWEEP_BEFORE_OUTPUTS", "150"))
# How many allocations before a command's first output are all made to fail too: those that make
# and check its paths and begin its file.
LEAD = 60
# The size from which the second sweep counts allocations.
LARGE = 4096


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


# One command: its arguments, its inputs put into the run's folder ({name: source file or bytes},
# or None for those `write_inputs` writes) and the names that some failing runs give.
Run = collections.namedtuple("Run", "name args inputs names")


def runs(source_dir):
    orders = fixture(source_dir, "analysis", "orders.csv")
    base = fixture(source_dir, "investigate", "orders_base.csv")
    new = fixture(source_dir, "investigate", "orders_new.csv")
    windows = ["--date-column", "order_date", "--previous-start", "2024-01-01", "--previous-end", "2024-01-31",
               "--current-start", "2024-02-01", "--current-end", "2024-02-29"]
    return [
        Run("analyze", ["analyze", "--input", "orders.csv", "--group-by", "region", "--metrics", "revenue,cost",
                        "--output-format", "both", "--out", "out/brief.md"], {"orders.csv": orders},
            ["reading 'orders.csv'", "writing report 'out/brief.md'", "writing report 'out/brief.json'"]),
        # The group-by is detected, so the run prints which groups it used. A small page: the
        # markdown converter allocates for every piece of the text.
        Run("analyze html", ["analyze", "--input", "orders.csv", "--output-format", "html", "--out", "out/brief.html"],
            {"orders.csv": b"region,revenue\nNorth,10\nSouth,5\nNorth,2\n"},
            ["writing report 'out/brief.html'", "rendering the HTML page"]),
        Run("analyze-compare", ["analyze-compare", "--base", "base.json", "--new", "new.json", "--output-format",
                                "both", "--out", "out/cmp.md"],
            {"base.json": fixture(source_dir, "investigate", "base_report.json"),
             "new.json": fixture(source_dir, "investigate", "new_report.json")},
            ["reading 'base.json'", "reading 'new.json'", "comparing the reports", "writing report 'out/cmp.md'",
             "writing report 'out/cmp.json'"]),
        Run("analyze-suggest", ["analyze-suggest", "--input", "orders.csv", "--output-format", "both",
                                "--out", "out/suggest.md", "--out-profile", "out/profile.toml"],
            {"orders.csv": fixture(source_dir, "suggest", "orders.csv")},
            ["writing suggested profile 'out/profile.toml'", "writing report 'out/suggest.md'"]),
        Run("analyze-drivers", ["analyze-drivers", "--input", "base.csv", "--input-new", "new.csv", "--metric",
                                "revenue", "--output-format", "both", "--out", "out/drivers.md"],
            {"base.csv": fixture(source_dir, "drivers", "orders_base.csv"),
             "new.csv": fixture(source_dir, "drivers", "orders_new.csv")},
            ["reading 'base.csv'", "writing report 'out/drivers.md'"]),
        Run("analyze-investigate", ["analyze-investigate", "--input", "orders.csv", "--metric", "revenue",
                                    "--drivers", "units,discount", *windows, "--output-format", "both",
                                    "--out", "out/inv.md"],
            {"orders.csv": fixture(source_dir, "analyze_investigate", "orders.csv")},
            ["reading 'orders.csv'", "writing report 'out/inv.md'"]),
        Run("investigate", ["investigate", "--question", "What changed in revenue?", "--base", "base.csv", "--new",
                            "new.csv", "--metric", "revenue", "--dimensions", "region,channel", "--output-format",
                            "both", "--out", "out/run.md"],
            {"base.csv": base, "new.csv": new},
            ["reading 'base.csv'", "reading 'new.csv'", "writing report 'out/run.md'"]),
        # More tickers than the size up to which the factor model keeps the full decomposition, so
        # that the partial eigensolver runs.
        Run("factors fit", ["factors", "fit", "--prices", "prices.csv", "--k", "3", "--out", "fit"], None,
            ["reading 'prices.csv'", "fitting the factor model", "writing artifact 'fit/factors.json'",
             "writing artifact 'fit/outliers.csv'"]),
        # An --out ending in a separator, and file names too long to be held inside a path's own
        # text: a join there once left a path its destructor could not free.
        Run("factors regress", ["factors", "regress", "--prices", "prices.csv", "--factors", "factors.csv",
                                "--out", "regress/"], None,
            ["reading 'factors.csv'", "fitting the known-factor regression",
             "writing artifact 'regress/regression.json'", "writing artifact 'regress/regression_residuals.csv'"]),
    ]


def write_inputs(folder):
    write_prices(os.path.join(folder, "prices.csv"), 20, 40)
    write_factors(os.path.join(folder, "factors.csv"), 60)


# What one run with a failing allocation gave: its status, its last line on standard error when it
# failed, and what is wrong with it (None: nothing).
Outcome = collections.namedtuple("Outcome", "status error fault")


class Sweep:
    """One command, with the allocations of at least `counted_from` bytes counted."""

    def __init__(self, opts, work, run, counted_from):
        self.opts = opts
        self.run_def = run
        self.counted_from = counted_from
        self.name = run.name if counted_from == 0 else f"{run.name} (from {counted_from} bytes)"
        self.root = os.path.join(work, run.name.replace(" ", "_") + ("" if counted_from == 0 else "_large"))
        self.template = os.path.join(self.root, "template")
        os.makedirs(self.template)
        if run.inputs is None:
            write_inputs(self.template)
        else:
            for dest, source in run.inputs.items():
                if isinstance(source, bytes):
                    with open(os.path.join(self.template, dest), "wb") as f:
                        f.write(source)
                else:
                    shutil.copyfile(source, os.path.join(self.template, dest))
        self.inputs = snapshot(self.template, folders=True)
        self.env = dict(os.environ, LD_PRELOAD=opts.shim, TALLOWMERE_THREADS="1",
                        TM_FAIL_ALLOCATION_FROM=str(counted_from))
        for key in ("TM_FAIL_ALLOCATION_AT", "TM_ALLOCATION_COUNT_FILE", "TM_ALLOCATION_MARK_FILE",
                    "TM_FAIL_ALLOCATION_TRACE"):
            self.env.pop(key, None)

    def folder(self, nth):
        """The folder of the run whose allocation `nth` fails (0: none). Every one has a name of the
        same length: the program takes the length of a path into account as it grows a string, so a
        longer name would move the allocations that follow it to other numbers."""
        return os.path.join(self.root, f"at_{nth:07d}")

    def run(self, folder, extra_env):
        os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
        env = dict(self.env, TMPDIR=os.path.join(folder, "tmp"), **extra_env)
        return subprocess.run([self.opts.binary, *self.run_def.args], cwd=folder, capture_output=True, env=env,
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
        for name in snapshot(fresh, folders=True):
            if name in self.inputs or name.endswith("/"):
                continue
            path = os.path.join(self.template, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"an earlier text of " + name.encode() + b"\n")
        os.makedirs(os.path.join(self.template, "tmp"), exist_ok=True)
        shutil.rmtree(fresh)
        self.earlier = snapshot(self.template, folders=True)

        first = self.folder(0)
        shutil.copytree(self.template, first)
        count_file = os.path.join(self.root, "count")
        mark_file = os.path.join(self.root, "mark")
        proc = self.run(first, {"TM_ALLOCATION_COUNT_FILE": count_file, "TM_ALLOCATION_MARK_FILE": mark_file})
        if proc.returncode != 0:
            return f"{self.name}: status {proc.returncode} over earlier outputs: {proc.stderr[:500]!r}"
        self.stdout, self.stderr = proc.stdout, proc.stderr
        self.written = snapshot(first, folders=True)
        shutil.rmtree(first)
        with open(count_file) as f:
            self.count = int(f.read())
        if self.count < 5:
            return f"{self.name}: only {self.count} allocations counted; is the shim preloaded?"
        mark = 0
        if self.counted_from == 0:
            mark = self.count
            if os.path.exists(mark_file):
                with open(mark_file) as f:
                    mark = int(f.read())
        # Every allocation from shortly before the first output on, and enough of those before.
        full_from = max(1, mark + 1 - LEAD) if self.counted_from == 0 else 1
        stride = max(1, full_from // BEFORE_OUTPUTS)
        self.schedule = sorted(set(range(1, full_from, stride)) | set(range(full_from, self.count + 1)))
        return None

    def check(self, nth):
        """The outcome of the run whose allocation `nth` fails."""
        folder = self.folder(nth)
        shutil.copytree(self.template, folder)
        proc = self.run(folder, {"TM_FAIL_ALLOCATION_AT": str(nth)})
        got = snapshot(folder, folders=True)
        stderr = proc.stderr.decode("utf-8", errors="replace")
        lines = proc.stderr.splitlines(keepends=True)
        error = lines[-1].decode("utf-8", errors="replace") if lines else ""
        faults = []
        if proc.returncode == 0:
            changed = compare(self.written, got)
            if changed or proc.stdout != self.stdout or proc.stderr != self.stderr:
                faults.append(f"status 0 but not the undisturbed run: {', '.join(changed[:4])} "
                              f"stdout {proc.stdout[-300:]!r} stderr {stderr[-300:]!r}")
        elif proc.returncode != 1 or "Sanitizer" in stderr or "runtime error" in stderr:
            faults.append(f"status {proc.returncode}: {stderr[-1000:]!r}")
        else:
            if not error.startswith("Error: out of memory") or not error.endswith("\n") \
                    or not self.stderr.startswith(b"".join(lines[:-1])):
                faults.append(f"standard error is not the undisturbed run's start and one out-of-memory line: "
                              f"{stderr[-1000:]!r}")
            changed = compare(self.earlier, got)
            if changed:
                faults.append(f"failed, but {', '.join(changed[:4])}")
            if not self.stdout.startswith(proc.stdout) or (proc.stdout and proc.stdout == self.stdout):
                faults.append(f"failed, yet printed {proc.stdout[-300:]!r}")
        fault = f"{self.name}, allocation {nth} of {self.count}: {'; '.join(faults)}" if faults else None
        if fault is None:
            shutil.rmtree(folder)
        return Outcome(proc.returncode, error, fault)


def missing_names(sweeps, outcomes):
    """The names each command lists that none of its failing runs gave."""
    errors = collections.defaultdict(list)
    for sweep, outcome in outcomes:
        if outcome.status == 1:
            errors[sweep.run_def.name].append(outcome.error)
    missing = []
    for run in {s.run_def.name: s.run_def for s in sweeps}.values():
        for name in run.names:
            if not any(f"Error: out of memory while {name};" in e for e in errors[run.name]):
                missing.append(f"{run.name}: no failing run says 'out of memory while {name}'")
    return missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--only", help="the name of one command, to sweep that alone")
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    opts.shim = os.path.abspath(opts.shim)

    work = tempfile.mkdtemp(prefix="tm_allocation_failure_")
    sweeps = [Sweep(opts, work, r, counted_from) for r in runs(opts.source_dir) if opts.only in (None, r.name)
              for counted_from in (0, LARGE)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        prepared = list(pool.map(Sweep.prepare, sweeps))
        failures = [p for p in prepared if p is not None]
        jobs = [(s, nth) for s, p in zip(sweeps, prepared) if p is None for nth in s.schedule]
        outcomes = list(zip((s for s, _ in jobs), pool.map(lambda job: job[0].check(job[1]), jobs)))
    failures += [o.fault for _, o in outcomes if o.fault is not None]
    failures += missing_names(sweeps, outcomes)
    statuses = collections.Counter(o.status for _, o in outcomes)
    tally = ", ".join(f"{n} with status {status}" for status, n in sorted(statuses.items()))
    if failures:
        print(f"allocation failures: {len(failures)} faults in {len(jobs)} runs ({tally}); "
              f"work directory kept: {work}")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print(f"allocation failures: {len(jobs)} runs of {len(sweeps) // 2} commands ({tally}), each with its "
          "outputs all written or none and one out-of-memory line when it failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
