#!/usr/bin/python3
"""A name that is not there is refused at once, however long it is.

An unknown column name gets a list of the closest names in its error, and an unknown option or
value a tip naming a similar one. Both compare the name given with every known name, and a name
can be as long as the file or the argument that holds it: here 120 KB on the command line (near
the limit of one argument) and 1 MB from a profile file, against a header holding a 1 MB column
name. Each run must end with its usual error, the closest names listed as for any other request.
A comparison costing the product of the two lengths would take hours on these; the harness's
time limit stops such a run, and the test fails.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ARGUMENT = "a" * 120_000
FROM_FILE = "a" * 1_000_000
HEADER = [f"c{i}" for i in range(18)] + ["a", "b" * 1_000_000]
# No name but "a" shares a character with the requests, so it is the closest; the others keep
# the header's order.
CLOSEST = "a, c0, c1, c2, c3, c4"

RUNS = [
    # (what, arguments, status, standard error as a regular expression)
    ("--metrics on the command line",
     ["analyze-validate", "--input", "wide.csv", "--group-by", "c1", "--metrics", ARGUMENT], 1,
     rf"Error: metric column 'a{{120000}}' not found\. Closest of the 20 columns: {CLOSEST}\n"),
    ("metrics of a profile file",
     ["analyze-validate", "--input", "wide.csv", "--group-by", "c1", "--profile", "long",
      "--profile-config", "profiles.toml"], 1,
     rf"Error: metric column 'a{{1000000}}' not found\. Closest of the 20 columns: {CLOSEST}\n"),
    ("--metric of analyze-investigate",
     ["analyze-investigate", "--input", "wide.csv", "--metric", ARGUMENT, "--out", "out/i.md"], 1,
     rf"Error: metric column 'a{{120000}}' not found\. Closest of the 20 columns: {CLOSEST}\n"),
    ("an unknown option",
     ["analyze", "--" + ARGUMENT], 2,
     r"error: unexpected argument '--a{120000}' found\n.*"),
    ("an unknown value",
     ["analyze", "--input", "wide.csv", "--agg", ARGUMENT], 2,
     r"error: invalid value 'a{120000}' for '--agg <AGG>'\n.*"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tm_long_names_")
    with open(os.path.join(work, "wide.csv"), "w") as f:
        f.write(",".join(HEADER) + "\n")
        f.write(",".join(["2024-01-01"] + ["1"] * (len(HEADER) - 1)) + "\n")
    with open(os.path.join(work, "profiles.toml"), "w") as f:
        f.write(f'[profiles.long]\nmetrics = ["{FROM_FILE}"]\n')

    failures = []
    for what, args, status, stderr in RUNS:
        try:
            proc = subprocess.run([opts.binary] + args, cwd=work, capture_output=True, text=True, timeout=300)
        except subprocess.TimeoutExpired:
            failures.append(f"{what}: no answer after 300 s")
            continue
        if proc.returncode != status:
            failures.append(f"{what}: status {proc.returncode}, not {status}")
        if not re.fullmatch(stderr, proc.stderr, re.DOTALL):
            failures.append(f"{what}: standard error {proc.stderr[:300]!r}...{proc.stderr[-300:]!r}")

    if failures:
        print(f"long names (work directory kept: {work})")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print("long names: each refused at once with its closest names")
    return 0


if __name__ == "__main__":
    sys.exit(main())
