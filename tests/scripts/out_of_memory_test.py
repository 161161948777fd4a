#!/usr/bin/python3
"""Running out of memory is an error the user can act on, not a crash, and costs no report.

`analyze` runs on 2 million distinct labels (about 20 MB of CSV) under a limit on its address
space (RLIMIT_AS, what `ulimit -v` sets) far too small for their table, so that an allocation
fails on a thread of the record pass. The run must end with status 1 and one line on standard
error, "Error: out of memory while reading '<input>'; ...", print nothing on standard output, and
leave the reports of an earlier run byte-identical with no temporary file beside them.

AddressSanitizer reserves terabytes of address space before the program starts, and its operator
new ends the process instead of throwing, so the checked tree runs this against a build of the
program under UndefinedBehaviorSanitizer alone (`--binary`).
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
    stderr = proc.stderr.decode("utf-8", errors="replace")
    if proc.returncode != 1:
        failures.append(f"status {proc.returncode}, not 1")
    lines = stderr.splitlines()
    expected = "Error: out of memory while reading 'labels.csv'; "
    if len(lines) != 1 or not lines[0].startswith(expected):
        failures.append(f"standard error is not one line starting {expected!r}: {stderr[:2000]!r}")
    if proc.stdout:
        failures.append(f"standard output: {proc.stdout[:500]!r}")
    left = sorted(os.listdir(out))
    if left != sorted(earlier):
        failures.append(f"the report folder holds {left}")
    for name, text in earlier.items():
        path = os.path.join(out, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                if f.read() != text:
                    failures.append(f"{name} was replaced")

    if failures:
        print(f"out of memory (work directory kept: {work})")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print("out of memory: one error line, status 1, the earlier reports kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
