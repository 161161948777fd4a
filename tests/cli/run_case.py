#!/usr/bin/env python3
"""Runs one end-to-end case file against the built tallowmere binary.

The case format is described in tests/cli/README.md. Exit status 0 when the case passes; on a
mismatch the differences are printed (unified diff) and the status is 1.

Set TM_UPDATE_GOLDEN=1 to rewrite the expected sections and golden files from the actual run
(review the diff before committing: the expected text is the contract).
"""

import argparse
import difflib
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

SECTION = re.compile(r"^@@ (\S+)(?: (.*))?$")
HEADER_KEYS = {"args", "env", "unset", "status", "stdout-to", "requires", "stdin", "stdin-pipe", "stdin-repeat",
               "timeout", "path", "redirect"}
# "redirect: 7>>FILE" or "redirect: 1<>FILE", as in a shell.
REDIRECT = re.compile(r"^(\d+)(>>|<>)(\S+)$")


class Case:
    def __init__(self, path):
        self.path = path
        self.args = None
        self.env = []          # (name, value)
        self.unset = []
        self.status = 0
        self.stdout_to = None
        self.stdin = None
        self.stdin_pipe = None
        self.stdin_repeat = None
        self.timeout = 120
        self.path_dirs = []    # prepended to PATH
        self.redirects = []    # (descriptor, ">>" or "<>", file)
        self.sections = []     # dicts: kind, arg, mods, body, start, end (line indexes)
        self.lines = []


def feed_forever(fd, text):
    """Writes `text` to `fd` again and again until no one reads the pipe any more."""
    chunk = text * max(1, 65536 // len(text))
    try:
        while True:
            os.write(fd, chunk)
    except OSError:
        pass
    finally:
        os.close(fd)


def parse_case(path):
    case = Case(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    case.lines = text.split("\n")
    if case.lines and case.lines[-1] == "":
        case.lines.pop()
    i = 0
    n = len(case.lines)
    while i < n and not SECTION.match(case.lines[i]):
        line = case.lines[i]
        i += 1
        if not line.strip() or line.startswith("#"):
            continue
        key, sep, value = line.partition(":")
        key = key.strip()
        value = value.strip()
        if not sep or key not in HEADER_KEYS:
            raise SystemExit(f"{path}:{i}: unknown header line {line!r}")
        if key == "args":
            case.args = value
        elif key == "env":
            name, eq, val = value.partition("=")
            if not eq:
                raise SystemExit(f"{path}:{i}: env needs NAME=value")
            case.env.append((name, val))
        elif key == "unset":
            case.unset.append(value)
        elif key == "status":
            case.status = int(value)
        elif key == "stdout-to":
            if value not in ("closed", "full", "broken-pipe") and not value.startswith("append "):
                raise SystemExit(f"{path}:{i}: stdout-to is closed, full, broken-pipe or append FILE")
            case.stdout_to = value
        elif key == "stdin":
            case.stdin = value
        elif key == "stdin-pipe":
            case.stdin_pipe = value
        elif key == "stdin-repeat":
            case.stdin_repeat = value
        elif key == "timeout":
            case.timeout = int(value)
        elif key == "path":
            case.path_dirs.append(value)
        elif key == "redirect":
            m = REDIRECT.match(value)
            if not m or int(m.group(1)) in (0, 2):
                raise SystemExit(f"{path}:{i}: redirect is N>>FILE or N<>FILE, N being 1 or above 2")
            case.redirects.append((int(m.group(1)), m.group(2), m.group(3)))
        elif key == "requires":
            pass
    if case.args is None:
        raise SystemExit(f"{path}: missing 'args:' line")
    if sum(x is not None for x in (case.stdin, case.stdin_pipe, case.stdin_repeat)) > 1:
        raise SystemExit(f"{path}: use one of 'stdin:', 'stdin-pipe:' and 'stdin-repeat:'")
    if case.stdout_to is not None and any(fd == 1 for fd, _, _ in case.redirects):
        raise SystemExit(f"{path}: use either 'stdout-to:' or 'redirect: 1...'")
    while i < n:
        m = SECTION.match(case.lines[i])
        kind = m.group(1)
        rest = (m.group(2) or "").split()
        start = i
        i += 1
        body_start = i
        while i < n and not SECTION.match(case.lines[i]):
            i += 1
        body_lines = case.lines[body_start:i]
        mods = [r for r in rest if r in ("noeol", "re")]
        args = [r for r in rest if r not in ("noeol", "re")]
        body = "\n".join(body_lines)
        if body_lines and "noeol" not in mods:
            body += "\n"
        case.sections.append({"kind": kind, "args": args, "mods": mods, "body": body,
                              "start": start, "end": i})
    return case


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("case")
    opts = ap.parse_args()

    case = parse_case(opts.case)
    src = os.path.abspath(opts.source_dir)
    tests_dir = os.path.join(src, "tests")
    golden_dir = os.path.join(tests_dir, "cli", "golden")
    work = tempfile.mkdtemp(prefix="tm_case_")
    work = os.path.realpath(work)
    tmpdir = os.path.join(work, "tmp")
    os.mkdir(tmpdir)

    places = {
        "{tmp}": work,
        "{fixtures}": os.path.join(tests_dir, "fixtures"),
        "{stubs}": os.path.join(tests_dir, "stubs"),
        "{src}": src,
    }
    # Values the PostgreSQL fixture publishes (tests/pg/): {pg_...} placeholders.
    pg_state = os.environ.get("TM_PG_STATE") or os.path.join(
        os.path.dirname(os.path.abspath(opts.binary)), "pg", "state.env")
    if os.path.exists(pg_state):
        with open(pg_state, encoding="utf-8") as f:
            for line in f:
                name, eq, val = line.rstrip("\n").partition("=")
                if eq:
                    places["{" + name + "}"] = val

    def expand(text):
        for k, v in places.items():
            text = text.replace(k, v)
        return text

    def normalise(text):
        # Longest paths first so that {fixtures} wins over {src}.
        for k, v in sorted(places.items(), key=lambda kv: -len(kv[1])):
            if k.startswith("{pg_") or not v:
                continue
            text = text.replace(v, k)
        return text

    for sec in case.sections:
        if sec["kind"] == "input":
            target = os.path.join(work, sec["args"][0])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8", newline="") as f:
                f.write(expand(sec["body"]))
            if len(sec["args"]) >= 2:
                os.chmod(target, int(sec["args"][1], 8))
        elif sec["kind"] == "link":
            # "@@ link r.json r.md": a symbolic link r.json holding the text r.md, which need not
            # exist.
            link = os.path.join(work, sec["args"][0])
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(expand(sec["args"][1]), link)

    env = {}
    # TALLOWMERE_THREADS passes through so that the cases can be run again on any number of threads
    # (`TALLOWMERE_THREADS=3 ctest -R cli/`): the outputs must not change.
    for keep in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SSL_CERT_FILE", "SSL_CERT_DIR",
                 "TALLOWMERE_THREADS"):
        if keep in os.environ:
            env[keep] = os.environ[keep]
    env["HOME"] = work
    env["TMPDIR"] = tmpdir
    env["LANG"] = "C.UTF-8"
    env["TZ"] = "UTC"
    for d in reversed(case.path_dirs):
        env["PATH"] = expand(d) + os.pathsep + env.get("PATH", "")
    for name, val in case.env:
        env[name] = expand(val)
    for name in case.unset:
        env.pop(name, None)

    argv = [os.path.abspath(opts.binary)] + [expand(a) for a in shlex.split(case.args)]

    stdin = subprocess.DEVNULL
    piped = None
    if case.stdin is not None:
        stdin = open(os.path.join(work, case.stdin), "rb")
    elif case.stdin_pipe is not None:
        # The bytes go through a pipe, as from `cat file | tallowmere ...`: the program cannot
        # open its standard input a second time from the start.
        with open(os.path.join(work, expand(case.stdin_pipe)), "rb") as f:
            piped = f.read()
        stdin = None
    feeder = None
    if case.stdin_repeat is not None:
        # As `yes TEXT | tallowmere ...`: a pipe that never ends, fed until the program closes it.
        stdin, fed = os.pipe()
        feeder = threading.Thread(target=feed_forever, args=(fed, (expand(case.stdin_repeat) + "\n").encode()))
        feeder.start()

    stdout_target = subprocess.PIPE
    preexec = None
    pipe_fds = None
    if case.stdout_to == "full":
        stdout_target = open("/dev/full", "wb")
    elif case.stdout_to == "closed":
        stdout_target = None
        preexec = lambda: os.close(1)  # noqa: E731
    elif case.stdout_to and case.stdout_to.startswith("append "):
        # As `>> FILE` in a shell: the stream goes on after what the file holds.
        stdout_target = open(os.path.join(work, case.stdout_to.split(" ", 1)[1]), "ab")
    elif case.stdout_to == "broken-pipe":
        r, w = os.pipe()
        os.close(r)
        stdout_target = w
        pipe_fds = w

    # Each redirection opens its file as the shell would (`>>`: to append, created when missing;
    # `<>`: to read and write from the start) on the descriptor it names.
    passed = []
    for fd, how, name in case.redirects:
        flags = os.O_WRONLY | os.O_APPEND if how == ">>" else os.O_RDWR
        opened = os.open(os.path.join(work, name), flags | os.O_CREAT, 0o666)
        if fd == 1:
            stdout_target = opened
            pipe_fds = opened  # closed after the run
        else:
            try:
                os.fstat(fd)
                raise SystemExit(f"{case.path}: descriptor {fd} is taken in the runner")
            except OSError:
                pass
            os.dup2(opened, fd)
            os.close(opened)
            passed.append(fd)

    try:
        proc = subprocess.run(argv, cwd=work, env=env, stdin=stdin, input=piped, stdout=stdout_target,
                              stderr=subprocess.PIPE, timeout=case.timeout, preexec_fn=preexec,
                              pass_fds=passed)
    except subprocess.TimeoutExpired:
        print(f"FAIL {case.path}: timed out after {case.timeout}s")
        return 1
    finally:
        if pipe_fds is not None:
            os.close(pipe_fds)
        for fd in passed:
            os.close(fd)
        if feeder is not None:
            os.close(stdin)  # the last reader gone, the feeder's next write fails and it stops
            feeder.join()

    actual = {
        "stdout": normalise((proc.stdout or b"").decode("utf-8", errors="replace")),
        "stderr": normalise(proc.stderr.decode("utf-8", errors="replace")),
    }
    # Sanitizer reports are never expected output.
    if "ERROR: AddressSanitizer" in actual["stderr"] or "runtime error:" in actual["stderr"] \
            or "ERROR: LeakSanitizer" in actual["stderr"]:
        print(f"FAIL {case.path}: sanitizer report\n{actual['stderr']}")
        return 1

    failures = []
    updates = {}  # section index -> new body
    update = os.environ.get("TM_UPDATE_GOLDEN") == "1"

    # A run ended by a signal shows as a shell shows it: 128 + the signal (141 for SIGPIPE).
    status = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
    if status != case.status:
        failures.append(f"exit status {status}, expected {case.status}")

    def compare(label, expected, got, mods):
        if "re" in mods:
            if re.fullmatch(expected, got, re.DOTALL) is None:
                failures.append(f"{label} does not match the pattern:\n--- pattern\n{expected}\n--- actual\n{got}")
            return True
        if expected != got:
            diff = "".join(difflib.unified_diff(expected.splitlines(True), got.splitlines(True),
                                                f"expected {label}", f"actual {label}"))
            failures.append(f"{label} differs:\n{diff}")
            return False
        return True

    def locate(rel):
        # A path with "*" names the one file that matches it (files whose names carry a time
        # stamp, such as temporary exports); None when there is not exactly one.
        if "*" not in rel:
            return os.path.join(work, rel)
        matches = glob.glob(os.path.join(glob.escape(work), rel))
        if len(matches) != 1:
            failures.append(f"{len(matches)} files match {rel}, expected exactly one")
            return None
        return matches[0]

    seen_streams = set()
    for idx, sec in enumerate(case.sections):
        kind = sec["kind"]
        if kind in ("stdout", "stderr"):
            seen_streams.add(kind)
            got = actual[kind]
            if len(sec["args"]) >= 2 and sec["args"][0] == "<":
                # "@@ stdout < help/root.txt": the stream compared with a golden file.
                gpath = os.path.join(golden_dir, sec["args"][1])
                expected = open(gpath, encoding="utf-8").read() if os.path.exists(gpath) else None
                if expected is None:
                    failures.append(f"golden file {sec['args'][1]} is missing")
                if (expected is None or not compare(kind, expected, got, sec["mods"])) and update:
                    os.makedirs(os.path.dirname(gpath), exist_ok=True)
                    with open(gpath, "w", encoding="utf-8", newline="") as f:
                        f.write(got)
            elif not compare(kind, sec["body"], got, sec["mods"]) and update:
                updates[idx] = got
        elif kind == "file":
            rel = sec["args"][0]
            path = locate(rel)
            if path is None:
                continue
            if not os.path.exists(path):
                failures.append(f"file {rel} was not written")
                continue
            with open(path, "rb") as f:
                got = normalise(f.read().decode("utf-8", errors="replace"))
            if len(sec["args"]) >= 3 and sec["args"][1] == "<":
                gpath = os.path.join(golden_dir, sec["args"][2])
                expected = open(gpath, encoding="utf-8").read() if os.path.exists(gpath) else None
                if expected is None:
                    failures.append(f"golden file {sec['args'][2]} is missing")
                    if update:
                        os.makedirs(os.path.dirname(gpath), exist_ok=True)
                        with open(gpath, "w", encoding="utf-8", newline="") as f:
                            f.write(got)
                elif not compare(f"file {rel}", expected, got, sec["mods"]) and update:
                    with open(gpath, "w", encoding="utf-8", newline="") as f:
                        f.write(got)
            else:
                if not compare(f"file {rel}", sec["body"], got, sec["mods"]) and update:
                    updates[idx] = got
        elif kind == "absent":
            rel = sec["args"][0]
            # With a "*" (which matches any name) no file may match.
            if "*" in rel:
                present = bool(glob.glob(os.path.join(glob.escape(work), rel)))
            else:
                present = os.path.exists(os.path.join(work, rel))
            if present:
                failures.append(f"file {rel} exists but should not")
        elif kind == "mode":
            # "@@ mode PATH 600": the file's permission bits in octal.
            rel, want = sec["args"][0], sec["args"][1]
            path = locate(rel)
            if path is None:
                continue
            if not os.path.exists(path):
                failures.append(f"file {rel} was not written")
                continue
            got_mode = oct(os.stat(path).st_mode & 0o777)[2:]
            if got_mode != want:
                failures.append(f"file {rel} has mode {got_mode}, expected {want}")
        elif kind in ("input", "link"):
            pass
        else:
            failures.append(f"unknown section '@@ {kind}'")

    # A stream without a section must be empty: silence is part of the contract too.
    for stream in ("stdout", "stderr"):
        if stream not in seen_streams and actual[stream] != "":
            failures.append(f"unexpected {stream}:\n{actual[stream]}")

    if update and updates:
        lines = list(case.lines)
        for idx in sorted(updates, reverse=True):
            sec = case.sections[idx]
            body = updates[idx]
            header = lines[sec["start"]]
            mods = [m for m in sec["mods"] if m != "noeol"]
            new_body = body.split("\n")
            if body.endswith("\n"):
                new_body.pop()
            elif body:
                mods.append("noeol")
            header = "@@ " + " ".join([sec["kind"]] + sec["args"] + mods)
            lines[sec["start"]:sec["end"]] = [header] + new_body
        with open(case.path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    if failures:
        print(f"FAIL {case.path}")
        print("command: " + " ".join(shlex.quote(a) for a in argv))
        for f in failures:
            print(f)
        print(f"(work directory kept: {work})")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
