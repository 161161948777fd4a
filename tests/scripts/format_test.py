#!/usr/bin/env python3
"""Every C++ file under src/ and bench/ is formatted as the repository's .clang-format says.

`make format` rewrites the tree; this test fails, naming the files, when a change skipped it, so the
style file never drifts from the code again. --binary is accepted (every script test gets it) and ignored.
"""
import argparse
import os
import shutil
import subprocess
import sys


def cxx_files(source_dir):
    for top in ("src", "bench"):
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
    unformatted = []
    for path in files:
        with open(path, "rb") as f:
            original = f.read()
        formatted = subprocess.run([clang_format, "--style=file", path], check=True,
                                   capture_output=True, cwd=args.source_dir).stdout
        if formatted != original:
            unformatted.append(os.path.relpath(path, args.source_dir))
    if unformatted:
        print("not formatted with the repository's .clang-format (run `make format`):")
        for path in unformatted:
            print("  " + path)
        return 1
    print(f"{len(files)} files formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
