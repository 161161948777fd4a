#!/usr/bin/python3
"""Holds the direction of the includes between the folders under src/.

Includes run one way: main.cc -> cli/ -> the command folders -> inputs/, outputs/, grounding/ ->
options/ and the libraries -> base/. ALLOWED below is the table of which folder may include which;
every quoted include of every .h and .cc under src/ (unit tests included: a _test.cc may include
what its folder may) is checked against it. An include of a folder the table does not know, and a
file in such a folder, are refused too, so that a new folder has to be placed in the table.

Before the real tree, a self-check plants wrong includes in a small temporary tree and makes sure
they are reported (and that the allowed ones beside them are not), so a checker that has stopped
finding anything cannot pass.
"""
import argparse
import os
import posixpath
import re
import sys
import tempfile

# Which folder may include which, besides itself. Folders below src/factor_cli/ go by their own
# name, main.cc by its file name, the libraries by their folder directly below src/. A folder may
# include every folder on its line and nothing else; a new edge is a deliberate change to one line.
# Read top to bottom, an include only ever goes down the table: the command folders do not include
# each other (investigate runs the analysis core for a step, the one exception), nor do inputs,
# outputs and grounding; the analysis core never reaches investigate or drivers.
ALLOWED = {
    "main.cc":     "cli analysis suggest drivers investigate factors explain"
                   " inputs outputs grounding options report factor_io factor_core llm base",
    "cli":         "analysis suggest drivers investigate factors explain"
                   " inputs outputs grounding options report factor_io factor_core llm base",
    "analysis":    "inputs outputs grounding options report factor_io factor_core llm base",
    "suggest":     "inputs outputs grounding options report factor_io factor_core llm base",
    "drivers":     "inputs outputs grounding options report factor_io factor_core llm base",
    "investigate": "analysis"
                   " inputs outputs grounding options report factor_io factor_core llm base",
    "factors":     "inputs outputs grounding options report factor_io factor_core llm base",
    "explain":     "inputs outputs grounding options report factor_io factor_core llm base",
    "inputs":      "options report factor_io factor_core llm base",
    "outputs":     "options report factor_io factor_core llm base",
    "grounding":   "options report factor_io factor_core llm base",
    "options":     "base",
    "report":      "factor_io factor_core base",
    "factor_io":   "factor_core base",
    "factor_core": "base",
    "llm":         "base",
    "base":        "",
}

# The folders of the table that sit directly below src/; all others sit below src/factor_cli/.
LIBRARIES = {"base", "factor_core", "factor_io", "report", "llm"}

INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]*)"')


def folder_of(path):
    """The table name of a path relative to src/. A folder the table has no name for comes back
    as "src/<folder>", which never matches a name of the table."""
    parts = path.split("/")
    if parts[0] == "factor_cli" and len(parts) >= 2:
        if parts[1] in ALLOWED and parts[1] not in LIBRARIES:
            return parts[1]
        return "src/factor_cli/" + parts[1]
    return parts[0] if parts[0] in LIBRARIES else "src/" + parts[0]


def included_path(src_dir, including, target):
    """The path relative to src/ that a quoted include names. As the compiler does, a name is
    looked for beside the including file first and then from src/ (the include root); a name
    without a folder or one starting with ./ or ../ stays beside the including file."""
    local = posixpath.normpath(posixpath.join(posixpath.dirname(including), target))
    if ("/" not in target or target.startswith(("./", "../"))
            or os.path.isfile(os.path.join(src_dir, local))):
        return local
    return posixpath.normpath(target)


def check_table(table):
    """The table itself: every name it allows is a folder of the table, and its edges have no
    cycle (otherwise "one way" would no longer hold, whatever the sources do)."""
    problems = []
    for folder, allowed in table.items():
        for name in allowed.split():
            if name not in table:
                problems.append(f"table: {folder} allows '{name}', which is not a folder of the table")
    state = {}

    def visit(folder, trail):
        if state.get(folder) == "done":
            return
        if state.get(folder) == "open":
            circle = trail[trail.index(folder):]
            problems.append("table: the allowed includes go round in a circle: " + " -> ".join(circle))
            return
        state[folder] = "open"
        for name in table[folder].split():
            if name in table:
                visit(name, trail + [name])
        state[folder] = "done"

    for folder in table:
        visit(folder, [folder])
    return problems


def check_tree(src_dir):
    """Every include under src_dir against the table: (messages, files checked)."""
    problems = []
    files = []
    for root, dirs, names in os.walk(src_dir):
        dirs.sort()
        for name in sorted(names):
            if name.endswith((".h", ".cc")):
                files.append(os.path.relpath(os.path.join(root, name), src_dir).replace(os.sep, "/"))
    for rel in files:
        folder = folder_of(rel)
        shown = "src/" + rel
        if folder not in ALLOWED:
            problems.append(f"{shown}: the folder '{folder}' is not in the table; add a line for it"
                            " to ALLOWED in tests/scripts/include_directions_test.py")
            continue
        allowed = ALLOWED[folder].split()
        with open(os.path.join(src_dir, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = included_path(src_dir, rel, m.group(1))
                where = f'{shown}:{number}: #include "{m.group(1)}"'
                if target.startswith("../"):
                    problems.append(f"{where} reaches outside src/")
                    continue
                to = folder_of(target)
                if to == folder or to in allowed:
                    continue
                if to not in ALLOWED:
                    problems.append(f"{where} names the folder '{to}', which is not in the table;"
                                    " place it in ALLOWED in tests/scripts/include_directions_test.py")
                else:
                    rule = ": " + " ".join(allowed) if allowed else " only itself"
                    problems.append(f"{where}: {folder} may not include {to}"
                                    f' (rule "{folder} may include{rule}")')
    return problems, len(files)


def self_check():
    """Plants wrong includes in a small tree and checks that exactly those are reported; then
    the same for a table with an upward edge and a misspelt name."""
    tree = {
        # wrong: base includes only itself
        "base/x.h": '#include "base/ok.h"\n#include "factor_cli/cli/program.h"\n',
        "base/ok.h": "",
        # wrong: the analysis core never reaches investigate; its own folder and inputs are fine
        "factor_cli/analysis/y.cc": '#include "factor_cli/analysis/y.h"\n'
                                    '#include "factor_cli/inputs/periods.h"\n'
                                    '  #  include "factor_cli/investigate/search.h"\n',
        # wrong: a relative include that climbs into cli
        "factor_cli/analysis/y_test.cc": '#include "../cli/engine.h"\n#include "y.h"\n',
        # allowed: investigate -> analysis, the one edge between command folders; a commented-out
        # include is no include
        "factor_cli/investigate/step.cc": '#include "factor_cli/analysis/y.h"\n'
                                          '// #include "factor_cli/cli/program.h"\n',
        # wrong: neighbours among inputs, outputs and grounding; a path that leaves src/
        "factor_cli/outputs/page.cc": '#include "factor_cli/grounding/number_checks.h"\n'
                                      '#include "../../../config.h"\n',
        # wrong: a library reaching up into the program; a folder the table does not know
        "factor_io/readers.cc": '#include "factor_cli/options/options.h"\n#include "newlib/a.h"\n',
        # wrong: a file in a folder the table does not know
        "factor_cli/newcmd/z.cc": '#include "base/ok.h"\n',
    }
    expected = [
        "src/base/x.h:2:",
        "src/factor_cli/analysis/y.cc:3:",
        "src/factor_cli/analysis/y_test.cc:1:",
        "src/factor_cli/newcmd/z.cc:",
        "src/factor_cli/outputs/page.cc:1:",
        "src/factor_cli/outputs/page.cc:2:",
        "src/factor_io/readers.cc:1:",
        "src/factor_io/readers.cc:2:",
    ]
    with tempfile.TemporaryDirectory() as work:
        for rel, text in tree.items():
            path = os.path.join(work, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        problems, _ = check_tree(work)
    failures = []
    found = [p.split(" ", 1)[0] for p in problems]
    if found != expected:
        failures.append("self-check: the planted tree gave\n    " + "\n    ".join(problems)
                        + "\n  expected reports at\n    " + "\n    ".join(expected))
    for needle in ["base may not include cli", "analysis may not include investigate",
                   "analysis may not include cli", "outputs may not include grounding",
                   "factor_io may not include options", "'src/newlib', which is not in the table",
                   "'src/factor_cli/newcmd' is not in the table", "reaches outside src/"]:
        if not any(needle in p for p in problems):
            failures.append(f"self-check: no report says '{needle}'")
    bad_table = dict(ALLOWED, base="cli", options="bse")
    table_problems = check_table(bad_table)
    for needle in ["circle: ", "options allows 'bse'"]:
        if not any(needle in p for p in table_problems):
            failures.append(f"self-check: the table check gave {table_problems}, none saying '{needle}'")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", help="accepted for the suite's runner and ignored")
    ap.add_argument("--source-dir", required=True)
    args = ap.parse_args()

    failures = check_table(ALLOWED) + self_check()
    problems, count = check_tree(os.path.join(args.source_dir, "src"))
    failures += problems
    if failures:
        print("include directions: failed")
        for f in failures:
            print("  " + f)
        return 1
    print(f"include directions hold: {count} files under src/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
