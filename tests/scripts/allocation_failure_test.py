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
error; a run that does not end within TIMEOUT seconds, with a thread waiting for ever; an end on a
thread other than the main one, which the shim reports on standard error) fails the test. Each
fault names the allocation, so that `TM_FAIL_ALLOCATION_AT=<n>` with the same
`TM_FAIL_ALLOCATION_FROM` (and `TM_FAIL_ALLOCATION_THREADED`, `TALLOWMERE_THREADS`) reproduces it
under a debugger (in a folder whose path has the same length: the program's strings grow with it).

The error names what the run was doing where it can: each command lists the names that some of
its failing runs must give ("while reading 'orders_of_march.csv'", "while fitting the factor model",
"while writing report 'out/brief.md'"), so that a stage that stops naming itself is caught.

Three sweeps per command keep the run time reasonable, the first two at one thread:
  - every allocation counted: those of the command's start (the copies of its arguments, then the
    reading of its options: each option's value, the defaults, the record they fill), those from
    the first output on (the shim notes when a folder or an output's temporary file is first
    created), and the few before it that make and check its paths and begin its file, each fail in
    turn, so that everything the command does while it reads its command line, writes, puts in
    place and prints is covered; those between are taken at a stride. A command marked `every` has
    each of its allocations fail in turn (repeats as below): factors fit, whose eigensolver once
    freed a buffer twice when one allocation in the middle of its work failed. The command table that the program builds
    before it reads the options (most of the allocations of `--version`) is the same in every
    command, so it is swept there, in full, and taken at the stride in the others. Every command
    has an option whose value is long enough to be held on the heap (16 bytes and more): copying
    such a value once jumped to a wild address when its allocation failed (GCC 12's std::variant).
  - only allocations of at least 4096 bytes (read buffers, tables, the factor model's matrices),
    each in turn (not for a command whose every allocation is swept).
  - at eight threads, only the allocations made while a thread the program started runs (the
    record pass's readers and lanes, the side analyses, the threads being started), each in turn:
    where a failure must cross from one thread to another, a waiter must wake and a thread that
    cannot start must leave the others joined. Which allocation is the nth then depends on the
    timing, so each run is judged on its own; the inputs are large enough that the threads start
    (a dataset of two chunks for analyze, from a file and from a pipe).
Where "each in turn" would fail the same code again and again, it does not: the undisturbed run
also notes the call stack of each allocation (the shim's TM_ALLOCATION_SITES_FILE), and of the
allocations made through one and the same stack (one site met again in a loop: a cell, a row, a
segment, a scope) the first REPEATS_IN_FULL fail in turn, then every REPEAT_STRIDE-th, and the
last. A failure there takes the same path out of the same calls each time; what differs is how
much of the loop was done before it, which the first ones (nothing, then one) and the last (all
but one) show, and the stride samples between. The windows of a command's start are swept in full
as they are. At eight threads the stacks noted are those of the undisturbed run's order, which
the timing may change, as it changes which allocation a number fails.
Runs go in parallel (`--jobs` at a time).

It runs the program users run, the release build (`--binary`: GCC, -O2), because a toolchain's
library can crash where another's does not; AddressSanitizer's allocator could not be replaced
anyway.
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
# The start of a command that is all made to fail: its first allocations, the copies of its
# arguments (the list, and one for each argument of 16 bytes or more, the program's path among
# them); and from OPTIONS_BEFORE allocations before the count of `--version` (the command table and
# that one option) to OPTIONS_AFTER after it, the reading of its options. (The longest command line
# here reads its options, defaults and record in about 70.)
OPTIONS_BEFORE = 20
OPTIONS_AFTER = 120
# The size from which the second sweep counts allocations.
LARGE = 4096
# The threads of the third sweep: as many as the program uses at most, so that every thread of the
# parallel work starts.
THREADS = 8
# Seconds a run may take before it counts as hanging; an undisturbed run takes well under one.
TIMEOUT = 60
# Of the allocations made through one call stack, how many fail in turn before the stride, and
# the stride through the others (the last fails too).
REPEATS_IN_FULL = 2
REPEAT_STRIDE = 8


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


def write_orders(path, rows):
    """Orders in 13 regions, about 27 bytes a record."""
    lines = ["order_id,region,channel,revenue,cost"]
    for i in range(rows):
        lines.append(f"{100000 + i},R{i % 13:02d},C{i % 5},{(i * 37) % 1000 / 4:.2f},{(i * 11) % 500 / 4:.2f}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def fixture(source_dir, *parts):
    return os.path.join(source_dir, "tests", "fixtures", *parts)


# One command: its arguments, its inputs put into the run's folder ({name: source file, bytes, or a
# function that writes the file at the path it is given}, or None for those `write_inputs` writes),
# the names that some failing runs give, the input fed to it through a pipe on standard input
# (None: none), and whether every allocation fails in turn in the first sweep.
Run = collections.namedtuple("Run", "name args inputs names stdin every", defaults=(None, False))


def runs(source_dir):
    orders = fixture(source_dir, "analysis", "orders.csv")
    base = fixture(source_dir, "investigate", "orders_base.csv")
    new = fixture(source_dir, "investigate", "orders_new.csv")
    windows = ["--date-column", "order_date", "--previous-start", "2024-01-01", "--previous-end", "2024-01-31",
               "--current-start", "2024-02-01", "--current-end", "2024-02-29"]
    return [
        Run("analyze", ["analyze", "--input", "orders_of_march.csv", "--group-by", "region", "--metrics",
                        "revenue,cost", "--output-format", "both", "--out", "out/brief.md"],
            {"orders_of_march.csv": orders},
            ["reading 'orders_of_march.csv'", "writing report 'out/brief.md'", "writing report 'out/brief.json'"]),
        # The group-by is detected, so the run prints which groups it used. A small page: the
        # markdown converter allocates for every piece of the text.
        Run("analyze html", ["analyze", "--input", "orders_of_march.csv", "--output-format", "html", "--out",
                             "out/brief.html"],
            {"orders_of_march.csv": b"region,revenue\nNorth,10\nSouth,5\nNorth,2\n"},
            ["writing report 'out/brief.html'", "rendering the HTML page"]),
        Run("analyze-compare", ["analyze-compare", "--base", "report_of_march.json", "--new", "report_of_april.json",
                                "--output-format", "both", "--out", "out/cmp.md"],
            {"report_of_march.json": fixture(source_dir, "investigate", "base_report.json"),
             "report_of_april.json": fixture(source_dir, "investigate", "new_report.json")},
            ["reading 'report_of_march.json'", "reading 'report_of_april.json'", "comparing the reports",
             "writing report 'out/cmp.md'", "writing report 'out/cmp.json'"]),
        Run("analyze-suggest", ["analyze-suggest", "--input", "orders_of_march.csv", "--output-format", "both",
                                "--out", "out/suggest.md", "--out-profile", "out/profile.toml"],
            {"orders_of_march.csv": fixture(source_dir, "suggest", "orders.csv")},
            ["writing suggested profile 'out/profile.toml'", "writing report 'out/suggest.md'"]),
        Run("analyze-drivers", ["analyze-drivers", "--input", "orders_of_march.csv", "--input-new",
                                "orders_of_april.csv", "--metric", "revenue", "--output-format", "both",
                                "--out", "out/drivers.md"],
            {"orders_of_march.csv": fixture(source_dir, "drivers", "orders_base.csv"),
             "orders_of_april.csv": fixture(source_dir, "drivers", "orders_new.csv")},
            ["reading 'orders_of_march.csv'", "writing report 'out/drivers.md'"]),
        Run("analyze-investigate", ["analyze-investigate", "--input", "orders_of_march.csv", "--metric", "revenue",
                                    "--drivers", "units,discount", *windows, "--output-format", "both",
                                    "--out", "out/inv.md"],
            {"orders_of_march.csv": fixture(source_dir, "analyze_investigate", "orders.csv")},
            ["reading 'orders_of_march.csv'", "writing report 'out/inv.md'"]),
        Run("investigate", ["investigate", "--question", "What changed in revenue?", "--base", "orders_of_march.csv",
                            "--new", "orders_of_april.csv", "--metric", "revenue", "--dimensions", "region,channel",
                            "--output-format", "both", "--out", "out/run.md"],
            {"orders_of_march.csv": base, "orders_of_april.csv": new},
            ["reading 'orders_of_march.csv'", "reading 'orders_of_april.csv'", "writing report 'out/run.md'"]),
        # More tickers than the size up to which the factor model keeps the full decomposition, so
        # that the partial eigensolver runs. Each of its allocations fails in turn: the
        # eigensolver's reduction (20 x 20 doubles) is smaller than the second sweep's size.
        Run("factors fit", ["factors", "fit", "--prices", "prices_of_march.csv", "--k", "3", "--out", "fit"], None,
            ["reading 'prices_of_march.csv'", "fitting the factor model", "writing artifact 'fit/factors.json'",
             "writing artifact 'fit/outliers.csv'"], every=True),
        # An --out ending in a separator, and file names too long to be held inside a path's own
        # text: a join there once left a path its destructor could not free.
        Run("factors regress", ["factors", "regress", "--prices", "prices_of_march.csv", "--factors",
                                "factors_of_march.csv", "--out", "regress/"], None,
            ["reading 'factors_of_march.csv'", "fitting the known-factor regression",
             "writing artifact 'regress/regression.json'", "writing artifact 'regress/regression_residuals.csv'"]),
    ]


def threaded_runs(source_dir):
    """The runs of the sweep at several threads: every command, analyze on a dataset of two chunks
    (CsvChunks::kChunkBytes is 256 KiB) so that the record pass starts its readers, from a file
    and from a pipe. The others start their threads on the inputs of the first sweeps (those that
    start none are run all the same: should they start some one day, the sweep covers them)."""
    orders = lambda path: write_orders(path, 12000)
    analyze = ["analyze", "--group-by", "region", "--metrics", "revenue,cost", "--output-format", "both",
               "--out", "out/brief.md"]
    threaded = [
        Run("analyze", ["analyze", "--input", "orders_of_march.csv", *analyze[1:]], {"orders_of_march.csv": orders},
            ["reading 'orders_of_march.csv'"]),
        Run("analyze from a pipe", ["analyze", "--input", "/dev/stdin", *analyze[1:]], {"orders_of_march.csv": orders},
            ["reading '/dev/stdin'"], stdin="orders_of_march.csv"),
    ]
    # Names are asked of the first sweeps; here the faults are the endings themselves.
    for r in runs(source_dir):
        if r.name == "investigate":
            # A third dimension: each mover is drilled into by two, so that two analyses of one
            # scope of one file run at once, and one of them waits for the records the other keeps.
            r = r._replace(args=[a if a != "region,channel" else "region,channel,product" for a in r.args])
        if r.name != "analyze":
            threaded.append(r._replace(names=[], every=False))
    return [r._replace(name=f"{r.name} at {THREADS} threads") for r in threaded]


def write_inputs(folder):
    write_prices(os.path.join(folder, "prices_of_march.csv"), 20, 40)
    write_factors(os.path.join(folder, "factors_of_march.csv"), 60)


# What one run with a failing allocation gave: its status, its last line on standard error when it
# failed, and what is wrong with it (None: nothing).
Outcome = collections.namedtuple("Outcome", "status error fault")


class Sweep:
    """One command and which of its allocations fail in turn: `kind` is "all" (every one, at one
    thread), "large" (those of at least LARGE bytes, at one thread) or "threaded" (those made
    beside a thread the program started, at THREADS threads)."""

    def __init__(self, opts, work, run, kind, setup):
        self.opts = opts
        self.run_def = run
        self.kind = kind
        self.setup = setup
        self.name = {"all": run.name, "large": f"{run.name} (from {LARGE} bytes)",
                     "threaded": f"{run.name} (beside its threads)"}[kind]
        self.root = os.path.join(work, run.name.replace(" ", "_") + {"all": "", "large": "_large",
                                                                      "threaded": "_threaded"}[kind])
        self.template = os.path.join(self.root, "template")
        os.makedirs(self.template)
        if run.inputs is None:
            write_inputs(self.template)
        else:
            for dest, source in run.inputs.items():
                path = os.path.join(self.template, dest)
                if isinstance(source, bytes):
                    with open(path, "wb") as f:
                        f.write(source)
                elif callable(source):
                    source(path)
                else:
                    shutil.copyfile(source, path)
        self.inputs = snapshot(self.template, folders=True)
        self.stdin = None
        if run.stdin is not None:
            with open(os.path.join(self.template, run.stdin), "rb") as f:
                self.stdin = f.read()
        self.env = dict(os.environ, LD_PRELOAD=opts.shim,
                        TALLOWMERE_THREADS=str(THREADS if kind == "threaded" else 1),
                        TM_FAIL_ALLOCATION_FROM=str(LARGE if kind == "large" else 0),
                        TM_FAIL_ALLOCATION_THREADED="1" if kind == "threaded" else "0")
        for key in ("TM_FAIL_ALLOCATION_AT", "TM_ALLOCATION_COUNT_FILE", "TM_ALLOCATION_MARK_FILE",
                    "TM_FAIL_ALLOCATION_TRACE"):
            self.env.pop(key, None)

    def folder(self, nth):
        """The folder of the run whose allocation `nth` fails (0: none). Every one has a name of the
        same length: the program takes the length of a path into account as it grows a string, so a
        longer name would move the allocations that follow it to other numbers."""
        return os.path.join(self.root, f"at_{nth:07d}")

    def run(self, folder, extra_env):
        """The finished process, or None when it did not end within TIMEOUT seconds (it is killed)."""
        os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
        env = dict(self.env, TMPDIR=os.path.join(folder, "tmp"), **extra_env)
        try:
            return subprocess.run([self.opts.binary, *self.run_def.args], cwd=folder, capture_output=True, env=env,
                                  input=self.stdin, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return None

    def prepare(self):
        """The template the sweep starts from (the inputs and an earlier text of every file the run
        writes) and the undisturbed run from it. Returns a fault, or None with the allocation
        numbers to fail in `schedule`."""
        fresh = os.path.join(self.root, "fresh")
        shutil.copytree(self.template, fresh)
        proc = self.run(fresh, {})
        if proc is None:
            return f"{self.name}: no end within {TIMEOUT} s without a failing allocation"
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
        sites_file = os.path.join(self.root, "sites")
        proc = self.run(first, {"TM_ALLOCATION_COUNT_FILE": count_file, "TM_ALLOCATION_MARK_FILE": mark_file,
                                "TM_ALLOCATION_SITES_FILE": sites_file})
        if proc is None:
            return f"{self.name}: no end within {TIMEOUT} s over earlier outputs"
        if proc.returncode != 0:
            return f"{self.name}: status {proc.returncode} over earlier outputs: {proc.stderr[:500]!r}"
        self.stdout, self.stderr = proc.stdout, proc.stderr
        self.written = snapshot(first, folders=True)
        shutil.rmtree(first)
        with open(count_file) as f:
            self.count = int(f.read())
        # A command may start no thread on its inputs: nothing is then counted beside them.
        if self.count < 5 and self.kind != "threaded":
            return f"{self.name}: only {self.count} allocations counted; is the shim preloaded?"
        # Every allocation from shortly before the first output on, and enough of those before.
        # The program's set-up comes first, the same in every command: swept in full by the
        # command marked `every`, it is taken at the stride in the others' first sweep, and left
        # out of their second; the copies of the arguments and the reading of the options, which
        # differ, are swept in full in every command's first sweep.
        first = 1 if self.kind != "large" or self.run_def.every else self.setup + 1
        full_from = first
        start = set()
        if self.kind == "all" and not self.run_def.every:
            mark = self.count
            if os.path.exists(mark_file):
                with open(mark_file) as f:
                    mark = int(f.read())
            full_from = max(first, mark + 1 - LEAD)
            arguments = len(self.run_def.args) + 2
            start = set(range(1, arguments + 1)) | set(range(self.setup - OPTIONS_BEFORE,
                                                             self.setup + OPTIONS_AFTER + 1))
        # The stride is the one the whole start of the run would have, set-up included.
        stride = max(1, full_from // BEFORE_OUTPUTS)
        with open(sites_file) as f:
            sites = f.read().split()
        self.schedule = sorted(set(range(first, full_from, stride)) | {n for n in start if 1 <= n < full_from}
                               | set(unrepeated(range(full_from, self.count + 1), sites)))
        return None

    def check(self, nth):
        """The outcome of the run whose allocation `nth` fails."""
        folder = self.folder(nth)
        shutil.copytree(self.template, folder)
        proc = self.run(folder, {"TM_FAIL_ALLOCATION_AT": str(nth)})
        if proc is None:
            # The kill leaves its folder as it was; kept to look at.
            return Outcome(None, "", f"{self.name}, allocation {nth} of {self.count}: no end within {TIMEOUT} s "
                                     "(a thread waiting for ever?)")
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


def unrepeated(numbers, sites):
    """Of the allocation `numbers` (from 1), those that fail: where several were made through the
    same call stack (`sites`, one per allocation counted), its first REPEATS_IN_FULL, every
    REPEAT_STRIDE-th after them and its last; any allocation beyond what `sites` lists (a threaded
    run counted more this time) fails in turn."""
    numbers = list(numbers)
    last = {sites[n - 1]: n for n in numbers if n <= len(sites)}
    met = collections.Counter()
    for n in numbers:
        if n > len(sites):
            yield n
            continue
        site = sites[n - 1]
        seen = met[site]
        met[site] += 1
        if seen < REPEATS_IN_FULL or (seen - REPEATS_IN_FULL) % REPEAT_STRIDE == REPEAT_STRIDE - 1 \
                or last[site] == n:
            yield n


def setup_allocations(opts, counted_from):
    """How many allocations (of at least `counted_from` bytes) the program makes in its set-up,
    before it turns to its arguments: those of `--version`, whose run is that set-up and one line
    of output. Every command starts with the same ones."""
    with tempfile.TemporaryDirectory(prefix="tm_allocation_setup_") as folder:
        count_file = os.path.join(folder, "count")
        env = dict(os.environ, LD_PRELOAD=opts.shim, TALLOWMERE_THREADS="1", TM_FAIL_ALLOCATION_FROM=str(counted_from),
                   TM_FAIL_ALLOCATION_THREADED="0", TM_ALLOCATION_COUNT_FILE=count_file)
        env.pop("TM_FAIL_ALLOCATION_AT", None)
        subprocess.run([opts.binary, "--version"], cwd=folder, env=env, capture_output=True, check=True,
                       timeout=TIMEOUT)
        with open(count_file) as f:
            return int(f.read())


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
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4, help="how many runs go at once")
    ap.add_argument("--only", help="the name of one command as the sweep names it ('factors fit', "
                    f"'analyze at {THREADS} threads'), to sweep that alone")
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    opts.shim = os.path.abspath(opts.shim)

    work = tempfile.mkdtemp(prefix="tm_allocation_failure_")
    chosen = lambda runs: [r for r in runs if opts.only in (None, r.name)]
    setup = {"all": setup_allocations(opts, 0), "large": setup_allocations(opts, LARGE), "threaded": 0}
    sweeps = [Sweep(opts, work, r, kind, setup[kind]) for r in chosen(runs(opts.source_dir))
              for kind in (("all",) if r.every else ("all", "large"))]
    sweeps += [Sweep(opts, work, r, "threaded", 0) for r in chosen(threaded_runs(opts.source_dir))]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        prepared = list(pool.map(Sweep.prepare, sweeps))
        failures = [p for p in prepared if p is not None]
        jobs = [(s, nth) for s, p in zip(sweeps, prepared) if p is None for nth in s.schedule]
        outcomes = list(zip((s for s, _ in jobs), pool.map(lambda job: job[0].check(job[1]), jobs)))
    failures += [o.fault for _, o in outcomes if o.fault is not None]
    failures += missing_names(sweeps, outcomes)
    statuses = collections.Counter(o.status for _, o in outcomes)
    tally = ", ".join(f"{n} with status {status}" if status is not None else f"{n} without an end"
                      for status, n in sorted(statuses.items(), key=str))
    one = len({s.run_def.name for s in sweeps if s.kind != "threaded"})
    several = len({s.run_def.name for s in sweeps if s.kind == "threaded"})
    if failures:
        print(f"allocation failures: {len(failures)} faults in {len(jobs)} runs ({tally}); "
              f"work directory kept: {work}")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print(f"allocation failures: {len(jobs)} runs of {one} commands at one thread and {several} at {THREADS} "
          f"({tally}), each with its outputs all written or none and one out-of-memory line when it failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
