#!/usr/bin/python3
"""The model program never outlives the tool, never keeps it waiting after it has ended, and
never fills its memory.

Each run is `tallowmere explain-analyze` with a stand-in `llama-completion` written here, first
on PATH. The stand-in records its process id and that of a background process it leaves behind
(both holding its standard output and error):

- interrupted: the stand-in hangs, the tool gets SIGTERM, SIGINT, SIGHUP, SIGQUIT (Ctrl-\),
  SIGUSR1 or SIGALRM; the tool must die by that signal, and neither the stand-in nor its
  background process may still run afterwards, also when both ignore the signal (they are then
  killed after a grace period);
- killed: the tool gets SIGKILL and can do nothing; the stand-in and its background process must
  still end, also when both ignore SIGTERM (the keeper of their process group kills the group
  once the tool is gone);
- left behind: the stand-in answers and exits while its background process holds the pipes; the
  tool must print the answer and finish instead of waiting for the background process, and the
  background process must be gone;
- unbounded: the stand-in writes a gigabyte as its reply, or 100 MB on standard error before it
  fails; the tool must end with a clear error, holding little memory (the figure is loose on
  purpose: the sanitizer build holds more than the release build).
"""
import argparse
import os
import resource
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


def still_running(named_pids):
    """The (name, pid) pairs that still run after a grace period: a process adopted by init may
    take a moment to be collected."""
    deadline = time.monotonic() + 10
    while any(running(pid) for _, pid in named_pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [(name, pid) for name, pid in named_pids if running(pid)]


def write_stub(work, stub_body):
    stub_dir = os.path.join(work, "bin")
    state = os.path.join(work, "state")
    os.makedirs(stub_dir)
    os.makedirs(state)
    stub = os.path.join(stub_dir, "llama-completion")
    with open(stub, "w") as f:
        f.write(stub_body)
    os.chmod(stub, 0o755)
    return stub_dir, state


def start(binary, work, stub_body, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    stub_dir, state = write_stub(work, stub_body)
    report = os.path.join(work, "report.json")
    with open(report, "w") as f:
        f.write('{"groups": []}\n')
    # The model file must exist (the tool refuses a missing one); the stand-in never reads it.
    open(os.path.join(work, "m.gguf"), "w").close()
    env = {
        "PATH": stub_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": work,
        "TM_STUB_DIR": state,
        "LANG": "C.UTF-8",
    }
    # Whoever runs the suite may have these ignored (a background job); the tool must see them.
    # SIGQUIT would leave a core file.
    def default_signals():
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM):
            signal.signal(s, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    proc = subprocess.Popen(
        [binary, "explain-analyze", "--model", "m.gguf", "--analysis-json", report, "--question", "Anything?",
         "--strict-facts", "false"],
        cwd=work, env=env, stdout=stdout, stderr=stderr, preexec_fn=default_signals)
    return proc, state


def interrupted(binary, sig, ignores):
    traps = "trap '' INT TERM HUP QUIT USR1 ALRM" if ignores else ""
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
            # The tool reaps its child before it dies; the background process is adopted by init.
            # A tool killed outright does nothing: the keeper of the group ends both.
            for name, pid in still_running((("child", child), ("grandchild", grandchild))):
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
            # It was in the stand-in's process group, which goes with the stand-in.
            grandchild = read_pid(os.path.join(state, "grandchild"))
            for name, pid in still_running((("background process", grandchild),)):
                failures.append(f"the {name} (pid {pid}) still runs after the tool ended")
            return failures
        finally:
            pid_file = os.path.join(state, "grandchild")
            if os.path.exists(pid_file) and running(read_pid(pid_file)):
                os.kill(read_pid(pid_file), signal.SIGKILL)


# The most memory the tool may hold while the stand-in writes without end.
MEMORY_LIMIT_KB = 200 * 1024


def unbounded(binary, body, expected):
    """Runs the tool against a stand-in with `body`; returns the failures."""
    with tempfile.TemporaryDirectory(prefix="tm_child_cleanup_") as work:
        with open(os.path.join(work, "out"), "w+b") as out, open(os.path.join(work, "err"), "w+b") as err:
            proc, _ = start(binary, work, "#!/bin/sh\n" + body + "\n", stdout=out, stderr=err)
            # wait4 gives the peak memory of the tool itself (and of the children it waited for).
            deadline = time.monotonic() + PATIENCE
            while True:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid != 0:
                    break
                if time.monotonic() > deadline:
                    proc.kill()
                    os.wait4(proc.pid, 0)
                    return [f"the tool did not end within {PATIENCE} s"]
                time.sleep(0.05)
            proc.returncode = os.waitstatus_to_exitcode(status)
            err.seek(0)
            message = err.read()
        failures = []
        if proc.returncode != 1:
            failures.append(f"status {proc.returncode}, not 1")
        if expected not in message:
            failures.append(f"no {expected!r} in the message: {message[:300]!r}")
        if len(message) > 20000:
            failures.append(f"a message of {len(message)} bytes")
        if usage.ru_maxrss > MEMORY_LIMIT_KB:
            failures.append(f"peak memory {usage.ru_maxrss} KB, more than {MEMORY_LIMIT_KB} KB")
        return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)

    failures = []
    for sig, ignores in ((signal.SIGTERM, True), (signal.SIGTERM, False), (signal.SIGINT, False),
                         (signal.SIGHUP, True), (signal.SIGQUIT, False), (signal.SIGQUIT, True),
                         (signal.SIGUSR1, True), (signal.SIGALRM, False), (signal.SIGKILL, False),
                         (signal.SIGKILL, True)):
        label = f"{signal.Signals(sig).name}{' (ignored by the stand-in)' if ignores else ''}"
        failures += [f"{label}: {f}" for f in interrupted(opts.binary, sig, ignores)]
    failures += [f"left behind: {f}" for f in left_behind(opts.binary)]
    failures += [f"a gigabyte reply: {f}" for f in unbounded(
        opts.binary, "head -c 1073741824 /dev/zero", b"wrote more than 16 MiB to standard output")]
    failures += [f"100 MB on standard error: {f}" for f in unbounded(
        opts.binary, "head -c 100000000 /dev/zero | tr '\\0' x >&2; exit 1",
        b"[... 99991808 bytes of standard error left out ...]")]

    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
