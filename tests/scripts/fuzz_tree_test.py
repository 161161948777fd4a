#!/usr/bin/python3
"""The fuzz tree that `make fuzz` builds (build/fuzz) configures from the sources as they are, so
that a build change that breaks it fails the suite rather than the next fuzzing session.

A fresh tree is configured in a temporary folder as the Makefile configures build/fuzz (Ninja,
Debug, TALLOWMERE_FUZZ, Clang), with the compilers given; CMake's configure and generate steps
must succeed, and the generated build must hold the target `fuzz_targets` and one fuzz target per
fuzz/<name>_fuzz.cc. Nothing is compiled or fuzzed.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--c-compiler", required=True)
    parser.add_argument("--cxx-compiler", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tm_fuzz_tree_")
    try:
        run = subprocess.run(
            [args.cmake, "-S", args.source_dir, "-B", work, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
             "-DTALLOWMERE_FUZZ=ON", f"-DCMAKE_C_COMPILER={args.c_compiler}",
             f"-DCMAKE_CXX_COMPILER={args.cxx_compiler}"],
            capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print(f"FAIL: the fuzz tree does not configure (cmake exited with {run.returncode})")
            return 1
        targets = subprocess.run([args.cmake, "--build", work, "--target", "help"], capture_output=True,
                                 text=True)
        listed = {line.split(":")[0].strip() for line in targets.stdout.splitlines()}
        expected = ["fuzz_targets"] + [
            os.path.basename(source)[:-len(".cc")]
            for source in sorted(glob.glob(os.path.join(args.source_dir, "fuzz", "*_fuzz.cc")))
        ]
        missing = [name for name in expected if name not in listed]
        if targets.returncode != 0 or missing:
            print(targets.stdout + targets.stderr)
            print(f"FAIL: the fuzz tree has no target {', '.join(missing)}")
            return 1
        print(f"the fuzz tree configures, with {len(expected) - 1} fuzz targets")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
