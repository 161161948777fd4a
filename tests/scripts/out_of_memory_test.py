#!/usr/bin/python3
"""Running out of memory is an error the user can act on, not a crash, and costs no report.

`analyze` runs on 2 million distinct labels (about 20 MB of CSV) under a limit on its address
space (RLIMIT_AS, what `ulimit -v` sets) far too small for their table, so that an allocation
fails on a thread of the record pass. The run must end with status 1 and one line on standard
error, "Error: out of memory while reading '<input>'; ...", print nothing on standard output, and
leave the reports of an earlier run byte-identical with no temporary file beside them.

The other readers of large inputs name the file they were reading the same way, each on one
thread under a tighter limit: analyze-compare reading a report of 300,000 groups, factors fit
reading a million price rows, analyze-drivers and analyze-investigate building their table of a
million orders.

An unknown name is refused before any work per column: on a header of 50,000 columns, whose
columns' tables would not fit under the readers' limit, analyze-drivers (two files, and one file
split by its dates) and analyze-investigate given a metric the header lacks end with the
unknown-column error, not with running out of memory.

Memory short from the start: under limits just below the smallest at which `--version` runs, the
program's start-up finds too little memory, the C++ library's reserve for exceptions among it, so
that not even an exception can be allocated (the library then ends the process through its
terminate handler). Each such run ends with the loader's refusal to start the program (status
127: a library could not be mapped, nothing of the program ran), runs through, or ends with status
1 and the one line "Error: out of memory; ..." last on standard error; never by a signal.

AddressSanitizer reserves terabytes of address space before the program starts, and its operator
new ends the process instead of throwing: this runs against the program users run, the release
build (`--binary`).
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

LABELS = 2_000_000
LIMIT_BYTES = 300_000 * 1024  # ulimit -v 300000
# The other runs: one thread (each thread's stack counts against the limit), what the program
# takes before it reads anything (the smallest limit under which `--version` runs, about 57 MB),
# and this much more, which the inputs need far more than (a million price rows about 55 MB).
READER_ROOM_KIB = 40 << 10
REPORT_GROUPS = 300_000
ROWS = 1_000_000


def write_reader_inputs(work):
    """The report, the prices and the orders that the other readers run out of memory on."""
    with open(os.path.join(work, "big.json"), "w") as f:
        f.write('{"records":%d,"segments":%d,"top5_count":5,"primary_metric":"v","group_by":["g"],'
                '"metrics":["v"],"groups":[' % (REPORT_GROUPS, REPORT_GROUPS))
        f.write(",".join('{"count":1,"count_share_pct":0.0001,"group":"G%019d","v":1.0}' % i
                         for i in range(REPORT_GROUPS)))
        f.write("]}")
    with open(os.path.join(work, "prices.csv"), "w") as f:
        f.write("date,ticker,close\n")
        f.writelines(f"2024-01-{(i % 20) + 2:02d},T{i:07d},{10 + i % 7}.5\n" for i in range(ROWS))
    with open(os.path.join(work, "orders.csv"), "w") as f:
        # analyze-drivers reads a text column such as order_id only when its residual search runs:
        # the numeric columns alone hold more than the readers' limit.
        f.write("order_date,order_id,units,revenue,list_price,cost,tax,shipping,weight\n")
        f.writelines(f"2024-0{1 + i % 2}-{(i % 27) + 1:02d},O{i:09d},{i % 13},{i % 101}.5,"
                     f"{i % 9973}.{i % 89},{i % 7919}.{i % 83},{i % 997}.{i % 79},{i % 499}.{i % 73},"
                     f"{i % 9001}.{i % 71}\n"
                     for i in range(ROWS))


WIDE_COLUMNS = 50_000


def write_wide_input(work):
    """A header of WIDE_COLUMNS columns over three records; the first ones named as the runs name them."""
    names = ["order_date", "region", "revenue"] + [f"amount_{c}" for c in range(3, WIDE_COLUMNS)]
    with open(os.path.join(work, "wide.csv"), "w") as f:
        f.write(",".join(names) + "\n")
        for r in range(3):
            f.write(",".join([f"2024-03-0{r + 1}", "North", str(100 + r)] +
                             [str((c + r) % 97) for c in range(3, WIDE_COLUMNS)]) + "\n")


WIDE_WINDOWS = ["--date-column", "order_date", "--current-start", "2024-03-02", "--current-end", "2024-03-03",
                "--previous-start", "2024-03-01", "--previous-end", "2024-03-01"]
UNKNOWN_NAME_RUNS = [
    ["analyze-drivers", "--input", "wide.csv", "--input-new", "wide.csv", "--metric", "nosuch", "--out", "w/d.md"],
    ["analyze-drivers", "--input", "wide.csv", "--metric", "nosuch", *WIDE_WINDOWS, "--out", "w/d.md"],
    ["analyze-investigate", "--input", "wide.csv", "--metric", "nosuch", *WIDE_WINDOWS, "--out", "w/i.md"],
]

WINDOWS = ["--date-column", "order_date", "--current-start", "2024-02-01", "--current-end", "2024-02-29",
           "--previous-start", "2024-01-01", "--previous-end", "2024-01-31"]
READER_RUNS = [
    ("big.json", ["analyze-compare", "--base", "big.json", "--new", "big.json", "--out", "cmp/c.md"]),
    ("prices.csv", ["factors", "fit", "--prices", "prices.csv", "--k", "2", "--out", "fit"]),
    ("orders.csv", ["analyze-drivers", "--input", "orders.csv", "--metric", "revenue", *WINDOWS,
                    "--out", "drv/d.md"]),
    ("orders.csv", ["analyze-investigate", "--input", "orders.csv", "--metric", "revenue", "--drivers", "units",
                    *WINDOWS, "--out", "inv/i.md"]),
]


# The out-of-memory line when nothing is known of what was being done.
PLAIN_LINE = ("Error: out of memory; free some memory or raise the limit on the tool's memory (ulimit -v), "
              "then run again")
# How far below the smallest limit that runs `--version` the start-up is tried, and in what steps.
SHORT_SPAN_KIB = 2048
SHORT_STEP_KIB = 8


def run_limited(binary, args, cwd, kib):
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))

    return subprocess.run([binary, *args], cwd=cwd, capture_output=True, preexec_fn=limited, timeout=600)


def smallest_limit(binary, work):
    """The smallest limit on the address space, in KiB, under which `--version` runs."""
    low, high = 1024, 4 << 20  # far too little to load the program; far more than it needs
    while high - low > 1:
        middle = (low + high) // 2
        if run_limited(binary, ["--version"], work, middle).returncode == 0:
            high = middle
        else:
            low = middle
    return high


def check_short_from_the_start(binary, work, smallest, failures):
    """Runs `--version` under limits below the smallest that it needs, memory short from the start
    (the module's docstring says how each must end); returns how many ended out of memory."""
    out_of_memory = 0
    for kib in range(smallest - SHORT_SPAN_KIB, smallest, SHORT_STEP_KIB):
        proc = run_limited(binary, ["--version"], work, kib)
        lines = proc.stderr.decode("utf-8", errors="replace").splitlines()
        if proc.returncode == 1:
            out_of_memory += 1
            if not lines or lines[-1] != PLAIN_LINE or lines.count(PLAIN_LINE) != 1 or proc.stdout:
                failures.append(f"--version under {kib} KiB: status 1 without the one out-of-memory line: "
                                f"{lines[-5:]!r} stdout {proc.stdout[:200]!r}")
        elif proc.returncode not in (0, 127):
            failures.append(f"--version under {kib} KiB: status {proc.returncode}: {lines[-5:]!r}")
    return out_of_memory


def check_one_error_line(proc, path, failures, what):
    if proc.returncode != 1:
        failures.append(f"{what}: status {proc.returncode}, not 1")
    stderr = proc.stderr.decode("utf-8", errors="replace")
    lines = stderr.splitlines()
    expected = f"Error: out of memory while reading '{path}'; "
    if len(lines) != 1 or not lines[0].startswith(expected):
        failures.append(f"{what}: standard error is not one line starting {expected!r}: {stderr[:2000]!r}")
    if proc.stdout:
        failures.append(f"{what}: standard output: {proc.stdout[:500]!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)

    work = tempfile.mkdtemp(prefix="tm_out_of_memory_")
    with open(os.path.join(work, "labels.csv"), "w") as f:
        f.write("label,amount\n")
        f.writelines(f"L{i:07d},{i % 97}\n" for i in range(LABELS))
    out = os.path.join(work, "out")
    os.makedirs(out)
    earlier = {"r.md": b"# the brief of an earlier run\n", "r.json": b"{\"earlier\": true}\n"}
    for name, text in earlier.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(text)

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT_BYTES, LIMIT_BYTES))

    proc = subprocess.run([opts.binary, "analyze", "--input", "labels.csv", "--group-by", "label",
                           "--out", "out/r.md"],
                          cwd=work, capture_output=True, preexec_fn=limited, timeout=600)
    failures = []
    check_one_error_line(proc, "labels.csv", failures, "analyze")
    left = sorted(os.listdir(out))
    if left != sorted(earlier):
        failures.append(f"the report folder holds {left}")
    for name, text in earlier.items():
        path = os.path.join(out, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                if f.read() != text:
                    failures.append(f"{name} was replaced")


    write_reader_inputs(work)
    smallest = smallest_limit(opts.binary, work)
    reader_limit = (smallest + READER_ROOM_KIB) * 1024

    def reader_limited():
        resource.setrlimit(resource.RLIMIT_AS, (reader_limit, reader_limit))

    env = dict(os.environ, TALLOWMERE_THREADS="1")
    for path, args in READER_RUNS:
        run = subprocess.run([opts.binary, *args], cwd=work, capture_output=True, preexec_fn=reader_limited,
                             env=env, timeout=600)
        check_one_error_line(run, path, failures, args[0] if args[0] != "factors" else "factors fit")

    write_wide_input(work)
    unknown = f"Error: metric column 'nosuch' not found. Closest of the {WIDE_COLUMNS} columns: "
    for args in UNKNOWN_NAME_RUNS:
        run = subprocess.run([opts.binary, *args], cwd=work, capture_output=True, preexec_fn=reader_limited,
                             env=env, timeout=600)
        stderr = run.stderr.decode("utf-8", errors="replace")
        if run.returncode != 1 or len(stderr.splitlines()) != 1 or not stderr.startswith(unknown):
            failures.append(f"{' '.join(args[:6])}: status {run.returncode}, {stderr[:300]!r}")

    short_runs = check_short_from_the_start(opts.binary, work, smallest, failures)
    if short_runs == 0:
        failures.append("no limit below the smallest that runs --version ended out of memory: "
                        "the start-up was never short of memory")

    if failures:
        print(f"out of memory (work directory kept: {work})")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print("out of memory: one error line naming the input, status 1, the earlier reports kept; "
          "unknown names refused on a wide header; "
          f"{short_runs} runs short of memory from the start, each with the one line")
    return 0


if __name__ == "__main__":
    sys.exit(main())
