#!/usr/bin/python3
"""The model program never outlives the tool, and never keeps it waiting after it has ended.

Each run is `tallowmere explain-analyze` with a stand-in `llama-completion` written here, first
on PATH. The stand-in records its process id and that of a background process it leaves behind
(both holding its standard output and error):

- interrupted: the stand-in hangs, the tool gets SIGTERM, SIGINT or SIGHUP; the tool must die by
  that signal, and neither the stand-in nor its background process may still run afterwards,
  also when both ignore the signal (they are then killed after a grace period);
- left behind: the stand-in answers and exits while its background process holds the pipes; the
  tool must print the answer and finish instead of waiting for the background process.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

STUB = """#!/bin/sh
{traps}
echo $$ > "$TM_STUB_DIR/child.tmp" && mv "$TM_STUB_DIR/child.tmp" "$TM_STUB_DIR/child"
sleep 300 &
echo $! > "$TM_STUB_DIR/grandchild.tmp" && mv "$TM_STUB_DIR/grandchild.tmp" "$TM_STUB_DIR/grandchild"
{rest}
"""

# What a run waits for at most before it counts as hung; generous, as the machine may be busy.
PATIENCE = 60


def running(pid):
    """False once the process is gone or is a zombie waiting for whoever adopted it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wait_for_file(path, proc):
    deadline = time.monotonic() + PATIENCE
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def read_pid(path):
    with open(path) as f:
        return int(f.read().strip())


def start(binary, work, stub_body):
    stub_dir = os.path.join(work, "bin")
    state = os.path.join(work, "state")
    os.makedirs(stub_dir)
    os.makedirs(state)
    stub = os.path.join(stub_dir, "llama-completion")
    with open(stub, "w") as f:
        f.write(stub_body)
    os.chmod(stub, 0o755)
    report = os.path.join(work, "report.json")
    with open(report, "w") as f:
        f.write('{"groups": []}\n')
    env = {
        "PATH": stub_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": work,
        "TM_STUB_DIR": state,
        "LANG": "C.UTF-8",
    }
    # Whoever runs the suite may have these ignored (a background job); the tool must see them.
    def default_signals():
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)

    proc = subprocess.Popen(
        [binary, "explain-analyze", "--model", "m.gguf", "--analysis-json", report, "--question", "Anything?",
         "--strict-facts", "false"],
        cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals)
    return proc, state


def interrupted(binary, sig, ignores):
    traps = "trap '' INT TERM HUP" if ignores else ""
    body = STUB.format(traps=traps, rest="wait")
    failures = []
    leftovers = []
    with tempfile.TemporaryDirectory(prefix="tm_child_cleanup_") as work:
        proc, state = start(binary, work, body)
        try:
            ready = wait_for_file(os.path.join(state, "grandchild"), proc)
            if not ready:
                proc.kill()
                out, err = proc.communicate()
                return [f"stand-in never got going (status {proc.returncode}): {err!r}"]
            child = read_pid(os.path.join(state, "child"))
            grandchild = read_pid(os.path.join(state, "grandchild"))
            leftovers = [child, grandchild]
            proc.send_signal(sig)
            try:
                proc.communicate(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                return [f"the tool did not end within {PATIENCE} s of the signal"]
            if proc.returncode != -sig:
                failures.append(f"tool ended with {proc.returncode}, not by signal {sig}")
            # The tool reaps its child before it dies; the background process is adopted by init,
            # which may take a moment to collect it.
            deadline = time.monotonic() + 10
            while any(running(p) for p in leftovers) and time.monotonic() < deadline:
                time.sleep(0.05)
            for name, pid in (("child", child), ("grandchild", grandchild)):
                if running(pid):
                    failures.append(f"the {name} (pid {pid}) still runs after the tool ended")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            for pid in leftovers:
                if running(pid):
                    os.kill(pid, signal.SIGKILL)
    return failures


def left_behind(binary):
    body = STUB.format(traps="", rest="echo '- The answer [E1].'\nexit 0")
    with tempfile.TemporaryDirectory(prefix="tm_child_cleanup_") as work:
        proc, state = start(binary, work, body)
        try:
            try:
                out, err = proc.communicate(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                return ["the tool waited for the background process that holds the pipes"]
            failures = []
            if proc.returncode != 0:
                failures.append(f"status {proc.returncode}: {err!r}")
            if b"The answer" not in out:
                failures.append(f"the answer is missing: {out!r}")
            return failures
        finally:
            pid_file = os.path.join(state, "grandchild")
            if os.path.exists(pid_file) and running(read_pid(pid_file)):
                os.kill(read_pid(pid_file), signal.SIGKILL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)

    failures = []
    for sig, ignores in ((signal.SIGTERM, True), (signal.SIGTERM, False), (signal.SIGINT, False),
                         (signal.SIGHUP, True)):
        label = f"{signal.Signals(sig).name}{' (ignored by the stand-in)' if ignores else ''}"
        failures += [f"{label}: {f}" for f in interrupted(opts.binary, sig, ignores)]
    failures += [f"left behind: {f}" for f in left_behind(opts.binary)]

    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
