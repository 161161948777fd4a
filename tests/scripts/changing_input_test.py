#!/usr/bin/python3
"""analyze-drivers gives the figures of one version of its files, or says that a file changed.

analyze-drivers reads a regular file twice when its residual search runs: the text columns come in
a second reading. A library preloaded into the program (tests/shims/hold_reading.c, built here)
holds the run at a chosen open or read of a file while this script changes the file, then lets it
go on. Two snapshots whose new file carries a fee the identity cannot explain make the search run.

- Rewritten in place between the readings with its size kept and its time put back (as `cp -p`
  or `touch -r` leave it), the base file or the new one: the run fails with the one "changed while
  it was read" line, never mixing the two versions.
- Touched, or replaced by an identical copy, between the readings: nothing changed, and the run
  gives what an undisturbed run gives, byte for byte.
- Cut short in the middle of a record while either reading reads it: the run says that the file
  changed, not that a record of it cannot be read.

Each case runs on one thread and on eight. Usage: changing_input_test.py --binary <tallowmere>
--source-dir <repo>
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROWS = 60000
WAIT_SECONDS = 120


def write_snapshots(work):
    """Two files of ROWS records; the new one's West rows carry a fee of 4000."""
    regions = ["North", "South", "East", "West"]
    for name, fee in (("base.csv", 0), ("new.csv", 4000)):
        lines = ["region,units,price,note,revenue"]
        for i in range(ROWS):
            units = 1 + i % 17
            price = 3 + (i % 101) / 4
            region = regions[i % 4]
            revenue = units * price + (fee if region == "West" else 0)
            lines.append(f"{region},{units},{price:.2f},n{i % 7},{revenue:.2f}")
        with open(os.path.join(work, name), "w") as f:
            f.write("\n".join(lines) + "\n")


def build_shim(source_dir, work):
    shim = os.path.join(work, "hold_reading.so")
    source = os.path.join(source_dir, "tests", "shims", "hold_reading.c")
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, source, "-ldl"], check=True)
    return shim


def rewrite_in_place(path):
    """Another revenue on the first West row, as many bytes, written into the file itself; the
    modification time put back to the nanosecond."""
    before = os.stat(path)
    with open(path, "r+b") as f:
        data = f.read()
        at = data.index(b"\nWest,")
        end = data.index(b"\n", at + 1)
        line = data[at:end]
        comma = line.rindex(b",")
        first_digit = line[comma + 1:comma + 2]
        f.seek(at + comma + 1)
        f.write(b"1" if first_digit == b"9" else b"9")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(path).st_size == before.st_size


def touch(path):
    later = time.time_ns() + 5_000_000_000
    os.utime(path, ns=(later, later))


def replace_by_copy(path):
    shutil.copyfile(path, path + ".copy")
    os.replace(path + ".copy", path)


def cut_mid_record(path, at):
    """Cuts the file in the middle of the record that holds byte `at`."""
    with open(path, "r+b") as f:
        f.truncate(at)


def run(binary, shim, work, args, threads, hold=None):
    """Runs the tool; `hold` = (file, open number, first byte or None, change) holds it there
    while `change(path)` changes the file. Returns (status, stdout, stderr, reports)."""
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, TALLOWMERE_THREADS=str(threads))
    # A preloaded library comes before AddressSanitizer's runtime in a checked build.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    ready = os.path.join(work, "held")
    release = os.path.join(work, "release")
    for marker in (ready, release):
        if os.path.exists(marker):
            os.remove(marker)
    if hold is not None:
        name, open_number, from_byte, _ = hold
        env.update(LD_PRELOAD=shim, TM_HOLD_PATH=name, TM_HOLD_OPEN=str(open_number), TM_HOLD_READY=ready,
                   TM_HOLD_RELEASE=release)
        if from_byte is not None:
            env["TM_HOLD_FROM_BYTE"] = str(from_byte)
    proc = subprocess.Popen([binary] + args + ["--out", "out/report.md"], cwd=work, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if hold is not None:
        deadline = time.monotonic() + WAIT_SECONDS
        while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        if os.path.exists(ready):
            hold[3](os.path.join(work, hold[0]))
        with open(release, "w"):
            pass
    stdout, stderr = proc.communicate(timeout=WAIT_SECONDS)
    reports = {}
    if os.path.isdir(out):
        for name in sorted(os.listdir(out)):
            with open(os.path.join(out, name), "rb") as f:
                reports[name] = f.read()
    held = hold is None or os.path.exists(ready)
    return proc.returncode, stdout, stderr, reports, held


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="tm_changing_input_")
    failures = []
    try:
        shim = build_shim(opts.source_dir, work)
        write_snapshots(work)
        originals = {}
        for name in ("base.csv", "new.csv"):
            with open(os.path.join(work, name), "rb") as f:
                originals[name] = f.read()
        size = len(originals["base.csv"])
        args = ["analyze-drivers", "--input", "base.csv", "--input-new", "new.csv", "--metric", "revenue"]

        def changed_line(role, name):
            return (f"Error: the {role} file '{name}' changed while it was read; run again once nothing "
                    "writes to it\n")

        # (what happens, file, open held, first byte held or None, change, expected stderr or None
        # for the undisturbed run's outputs)
        cases = [
            ("base rewritten in place, size and time kept", "base.csv", 2, None, rewrite_in_place,
             changed_line("input", "base.csv")),
            ("new rewritten in place, size and time kept", "new.csv", 2, None, rewrite_in_place,
             changed_line("new input", "new.csv")),
            ("base touched", "base.csv", 2, None, touch, None),
            ("base replaced by an identical copy", "base.csv", 2, None, replace_by_copy, None),
            ("base cut short in the first reading", "base.csv", 1, size * 3 // 4,
             lambda p: cut_mid_record(p, size // 2 + 3), changed_line("input", "base.csv")),
            ("new cut short in the second reading", "new.csv", 2, size * 3 // 4,
             lambda p: cut_mid_record(p, size // 2 + 3), changed_line("new input", "new.csv")),
        ]
        for threads in (1, 8):
            reference = run(opts.binary, shim, work, args, threads)
            if reference[0] != 0 or "Residual segments" not in reference[1]:
                failures.append(f"undisturbed run at {threads} threads: status {reference[0]}, the residual "
                                f"search not run\n{reference[1]}{reference[2]}")
                continue
            for what, name, open_number, from_byte, change, expected in cases:
                status, stdout, stderr, reports, held = run(opts.binary, shim, work, args, threads,
                                                            (name, open_number, from_byte, change))
                for restored, data in originals.items():
                    with open(os.path.join(work, restored), "wb") as f:
                        f.write(data)
                label = f"{what}, {threads} threads"
                if not held:
                    failures.append(f"{label}: the run was never held (status {status})\n{stderr}")
                elif expected is None and (status, stdout, stderr, reports) != reference[:4]:
                    failures.append(f"{label}: not what an undisturbed run gives: status {status}\n{stdout}{stderr}")
                elif expected is not None and (status != 1 or stdout or stderr != expected or reports):
                    failures.append(f"{label}: status {status}, stderr {stderr!r}, reports {sorted(reports)}\n"
                                    f"{stdout}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
