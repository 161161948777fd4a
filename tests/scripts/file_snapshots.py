"""How the script tests see what a run did to a folder: a snapshot of every file below it, and the
differences between two snapshots."""
import os


def snapshot(root, folders=False):
    """Every file below root with its bytes, by its path from root; with `folders`, every folder
    too (its path ending in "/", holding None), so that a new empty one shows."""
    files = {}
    for folder, dirs, names in os.walk(root):
        if folders:
            for name in dirs:
                files[os.path.relpath(os.path.join(folder, name), root) + "/"] = None
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def compare(before, after):
    """What differs between two snapshots, one phrase per path."""
    problems = []
    for name in sorted(set(before) | set(after)):
        if name not in after:
            problems.append(f"{name} is gone")
        elif name not in before:
            problems.append(f"{name} is new")
        elif before[name] != after[name]:
            problems.append(f"{name} changed ({len(before[name])} bytes, now {len(after[name])})")
    return problems
