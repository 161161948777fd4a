#!/usr/bin/env python3
"""Every C++ file under src/, bench/ and fuzz/ is formatted as the repository's .clang-format says.

`make format` rewrites the tree; this test fails, naming the files, when a change skipped it, so the
style file never drifts from the code again. --binary is accepted (every script test gets it) and ignored.
"""
import argparse
import os
import shutil
import subprocess
import sys


def cxx_files(source_dir):
    for top in ("src", "bench", "fuzz"):
        for root, dirs, files in os.walk(os.path.join(source_dir, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cc")):
                    yield os.path.join(root, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()

    clang_format = shutil.which("clang-format")
    if clang_format is None:
        print("clang-format is not installed (scripts/install-deps installs it)")
        return 1
    files = list(cxx_files(args.source_dir))
    # One clang-format process per batch of files, a few batches side by side: starting a process
    # per file costs far more than formatting the file. --dry-run names each file whose formatting
    # would change in a line of its own ("<path>:<line>:<col>: ...").
    batches = [files[i::4] for i in range(4)]
    runs = [subprocess.Popen([clang_format, "--style=file", "--dry-run", *batch], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, cwd=args.source_dir) for batch in batches if batch]
    named = set()
    for run in runs:
        _, stderr = run.communicate()
        if run.returncode != 0:
            print(stderr.decode(errors="replace"))
            return 1
        for line in stderr.decode(errors="replace").splitlines():
            for path in files:
                if line.startswith(path + ":"):
                    named.add(path)
    unformatted = [os.path.relpath(path, args.source_dir) for path in files if path in named]
    if unformatted:
        print("not formatted with the repository's .clang-format (run `make format`):")
        for path in unformatted:
            print("  " + path)
        return 1
    print(f"{len(files)} files formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
