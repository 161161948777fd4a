#!/usr/bin/python3
"""In a tree where only some test programs are built, `ctest -R` runs the tests of those, as the
daily workflow in HACKING.md has it: build one target, then run one of its suites.

CTest registers the tests of each GoogleTest program when it runs, through
cmake/test_groups_list.cmake, from the program's own list of its cases. Here a small CTest
directory registers three programs through that script as the build tree does: this tree's
base_test (built), a program that is not built, and one that cannot list its cases. Then
- `ctest -R` on one suite of base_test runs the one test whose process runs that suite (with the
  few suites listed beside it), which passes, and nothing else;
- the cases of a suite named to run alone are one test each, every other suite in one test;
- a run that reaches every program shows the missing one as one failing test,
  <program>_NOT_BUILT, and the broken one as <program>_NOT_LISTED, beside the suite that passes,
  instead of stopping before it runs anything.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

GROUPED = "ParseYmd"  # a suite whose cases share one process
ALONE = "Utf8Case"  # a suite whose cases run one per process


def cmake_list(items):
    return "[==[" + ";".join(items) + "]==]"


def register(target, binary, work, alone):
    return "\n".join([
        f"set(TM_TARGET [==[{target}]==])",
        f"set(TM_BINARY [==[{binary}]==])",
        f"set(TM_LIST_FILE [==[{os.path.join(work, target + '_tests.cmake')}]==])",
        "set(TM_PREFIX [==[]==])",
        f"set(TM_ALONE {cmake_list(alone)})",
        f"set(TM_PROPERTIES {cmake_list(['WORKING_DIRECTORY', work, 'LABELS', 'unit'])})",
        "",
    ])


def ctest(ctest_path, work, *args):
    run = subprocess.run([ctest_path, "--output-on-failure", *args], cwd=work, capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def grouped(names):
    """The one name among `names` whose filter runs the suite GROUPED, or None."""
    found = [n for n in names if f"{GROUPED}.*" in n.split(":")]
    return found[0] if len(found) == 1 else None


def test_names(output):
    """The tests a ctest run reports, by name, with their outcome ("Passed", "Failed", "Not Run")."""
    found = {}
    for line in output.splitlines():
        m = re.match(r"\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(\**)(Passed|Failed|Not Run)", line)
        if m:
            found[m.group(1)] = m.group(3)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--program", required=True, help="a built GoogleTest program (base_test)")
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    script = os.path.abspath(os.path.join(args.source_dir, "cmake", "test_groups_list.cmake"))
    program = os.path.abspath(args.program)
    failures = []

    with tempfile.TemporaryDirectory(prefix="tm_partly_built_") as work:
        include = f"include([==[{script}]==])\n"
        with open(os.path.join(work, "CTestTestfile.cmake"), "w") as f:
            f.write(register("base_test", program, work, [ALONE]) + include)
            f.write(register("factor_core_test", os.path.join(work, "factor_core_test"), work, []) + include)
            f.write(register("lister", "/bin/false", work, []) + include)

        status, output = ctest(args.ctest, work, "-N")
        names = re.findall(r"Test\s+#\d+: (\S+)", output)
        alone = [n for n in names if n.startswith(ALONE + ".")]
        group = grouped(names)
        if status != 0 or group is None or ":" not in group or not alone \
                or any(ALONE + ".*" in n.split(":") for n in names) or any(":" in n for n in alone):
            failures.append(f"ctest -N should list one test that runs '{GROUPED}.*' among other suites, and "
                            f"every case of {ALONE} by itself; status {status}:\n{output}")
        group = group or f"{GROUPED}.*"

        status, output = ctest(args.ctest, work, "-R", f"(^|:){GROUPED}\\.")
        if status != 0 or test_names(output) != {group: "Passed"}:
            failures.append(f"ctest -R '(^|:){GROUPED}\\.' should run the test of that suite alone and pass; "
                            f"status {status}:\n{output}")

        status, output = ctest(args.ctest, work, "-R", f"((^|:){GROUPED}\\.|factor_core_test|lister)")
        want = {group: "Passed", "factor_core_test_NOT_BUILT": "Not Run", "lister_NOT_LISTED": "Failed"}
        if status == 0 or test_names(output) != want:
            failures.append(f"a run reaching the missing and the broken program should fail them, one test each, "
                            f"and pass the suite: want {want}; status {status}:\n{output}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
