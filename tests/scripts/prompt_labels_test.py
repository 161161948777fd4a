#!/usr/bin/python3
"""Every prompt reaches the model program, whatever the labels of the data hold.

A prompt is one argument of the model program: it can hold no NUL byte, and the system bounds its
size (131,071 bytes for one argument on 4 KiB pages). Labels come from data: analyze writes a NUL
of a CSV cell into its report, and a cell may be 140 KB long. Each run here puts such labels
before a model, through the stand-in programs of tests/stubs (which record the arguments they
receive), and checks that the program is run with the label escaped and shortened to its first
512 bytes and its length, while the reports written from the data keep it whole:

- explain-analyze on a report analyze wrote from a CSV with a NUL label and a 140 KB label, with
  the local program and with the cloud client;
- explain with a labels file holding the same two labels;
- investigate under the model planner on datasets with a 140 KB label: every planner turn and the
  final summary reach the program.

And a prompt that still cannot be passed ends the run with one Error line that names the input
that made it long (the report's context, or the question) before any program starts.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

LONG = "L" * 140_000
KEPT = "L" * 512 + "\u2026 (140000 bytes in all)"
ROOM_LINE = (r"the prompt for llama-completion is \d+ bytes, more than the \d+ bytes the system lets one "
             r"argument hold")


class Work:
    def __init__(self, binary, source_dir):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="tm_prompt_labels_")
        self.stub = os.path.join(self.dir, "stub")
        self.env = {"PATH": os.path.join(source_dir, "tests", "stubs") + ":/usr/bin:/bin",
                    "HOME": self.dir, "LANG": "C.UTF-8", "TZ": "UTC"}
        self.failures = []

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def fresh_stub(self, replies):
        """An empty stub folder holding the given reply files."""
        shutil.rmtree(self.stub, ignore_errors=True)
        os.makedirs(self.stub)
        for name, text in replies.items():
            self.write(os.path.join("stub", name), text)
        self.env["TM_STUB_DIR"] = self.stub

    def run(self, what, args, status=0):
        proc = subprocess.run([self.binary] + args, cwd=self.dir, env=self.env, capture_output=True,
                              timeout=300)
        if proc.returncode != status:
            self.fail(what, f"status {proc.returncode}, not {status}; standard error "
                            f"{proc.stderr.decode(errors='replace')[:400]!r}")
        return proc.stdout.decode(), proc.stderr.decode()

    def calls(self, program):
        path = os.path.join(self.stub, program + ".calls")
        return int(open(path).read()) if os.path.exists(path) else 0

    def args(self, program, n):
        with open(os.path.join(self.stub, f"{program}.{n}.args"), "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]]

    def prompt(self, n):
        """The prompt of call n of llama-completion."""
        args = self.args("llama-completion", n)
        return args[args.index("-p") + 1]

    def fail(self, what, message):
        self.failures.append(f"{what}: {message}")

    def check(self, what, condition, message):
        if not condition:
            self.fail(what, message)


def explain_analyze_labels(w):
    """analyze writes both labels as they are; explain-analyze shows them escaped and shortened."""
    w.write("labels.csv", "region,revenue\n" + '"No\0rth",10\n' + LONG + ",7\nSouth,5\n")
    w.run("analyze", ["analyze", "--input", "labels.csv", "--group-by", "region", "--metrics", "revenue",
                      "--output-format", "json", "--out", "report.json"])
    groups = json.load(open(os.path.join(w.dir, "report.json")))["groups"]
    w.check("analyze", sorted(g["group"] for g in groups) == sorted(["No\0rth", LONG, "South"]),
            "the report does not hold the labels whole")

    for backend, program, reply in [
            ("local", "llama-completion", "- South holds revenue of 5.00 [E3]\n"),
            ("bedrock", "aws", json.dumps({"output": {"message": {"content": [
                {"text": "- South holds revenue of 5.00 [E3]"}]}}}))]:
        what = f"explain-analyze --backend {backend}"
        w.fresh_stub({program + ".stdout": reply})
        out, err = w.run(what, ["explain-analyze", "--backend", backend, "--model", "m.gguf",
                                "--analysis-json", "report.json", "--question", "Which region leads?"])
        w.check(what, out.startswith("- South holds revenue of 5.00 [E3]\n\nEvidence:\n"),
                f"the model's answer is not printed: {out[:300]!r}")
        w.check(what, err == "", f"standard error {err[:300]!r}")
        w.check(what, w.calls(program) == 1, "the model program did not run once")
        if w.calls(program) != 1:
            continue
        args = w.args(program, 1)
        prompt = w.prompt(1) if backend == "local" else \
            json.loads(args[args.index("--messages") + 1])[0]["content"][0]["text"]
        for line in ["group='No\\x00rth' records=1", f"group='{KEPT}' records=1", "group='South' records=1"]:
            w.check(what, line in prompt, f"the prompt lacks {line[:40]!r}...")
            w.check(what, line in out, f"the evidence printed lacks {line[:40]!r}...")


def explain_labels(w):
    """A labels file's NUL and 140 KB labels reach explain's prompt escaped and shortened."""
    w.write("factor_labels.csv", "1,Mar\0ket\n2," + LONG + "\n")
    w.write("m.gguf", "")
    w.fresh_stub({"llama-completion.stdout": "Factor 1 explains most of the variance.\n"})
    out, err = w.run("explain", ["explain", "--model", "m.gguf", "--artifacts", w.fit,
                                 "--question", "Which factor explains most?",
                                 "--factor-labels", "factor_labels.csv", "--focus-factors", "1,2"])
    w.check("explain", out == "Factor 1 explains most of the variance.\n", f"standard output {out[:300]!r}")
    if w.calls("llama-completion") == 1:
        prompt = w.prompt(1)
        for part in ["factor_1_contrib (Mar\\x00ket)=", f"factor_2_contrib ({KEPT})="]:
            w.check("explain", part in prompt, f"the prompt lacks {part[:40]!r}...")
    else:
        w.fail("explain", "the model program did not run once")


def investigate_labels(w):
    """Every planner turn and the final summary reach the program; the reports keep the label."""
    w.write("base.csv", f"region,channel,revenue\n{LONG},Web,100\nSouth,Web,50\nSouth,Shop,20\n")
    w.write("new.csv", f"region,channel,revenue\n{LONG},Web,300\nSouth,Web,40\nSouth,Shop,20\n")
    w.fresh_stub({
        "llama-completion.1.stdout": '{"action": "analyze_compare", "reason": "regions first", '
                                     '"params": {"group_by": ["region"]}}\n',
        # A stop while a drill remains is followed by that drill: the second turn is the last.
        "llama-completion.2.stdout": '{"action": "stop", "reason": "the change is in one region"}\n',
        "llama-completion.3.stdout": "Revenue rose by 200 in the largest region.\n",
    })
    out, err = w.run("investigate", ["investigate", "--question", "Why did revenue change?", "--planner", "llm",
                                     "--planner-model", "m.gguf", "--base", "base.csv", "--new", "new.csv",
                                     "--metric", "revenue", "--dimensions", "region,channel",
                                     "--max-depth", "2", "--output-format", "both"])
    w.check("investigate", "Warning" not in out + err, f"a model could not be run: {(out + err)[:400]!r}")
    w.check("investigate", w.calls("llama-completion") == 3,
            f"{w.calls('llama-completion')} calls of the model program, not 3 (two turns, the summary)")
    if w.calls("llama-completion") == 3:
        payload = w.prompt(2)
        w.check("investigate", f'"value": "{KEPT}"' in payload and LONG not in payload,
                "the second turn's payload does not hold the label shortened")
        facts = w.prompt(3)
        w.check("investigate", f'"segment": "{KEPT}"' in facts and LONG not in facts,
                "the summary's facts do not hold the label shortened")
    report = json.load(open(os.path.join(w.dir, "artifacts", "investigate_workflow.json")))
    w.check("investigate", report["steps"][0]["movers"][0]["segment"] == LONG,
            "the investigation report does not hold the label whole")
    w.check("investigate", report.get("final_summary") == "Revenue rose by 200 in the largest region.",
            f"the final summary is not the model's: {str(report.get('final_summary'))[:200]!r}")


def too_long(w):
    """A prompt that cannot be passed: one Error line naming the input, and no program runs."""
    alerts = [f"alert number {i} of a report with very many alerts" for i in range(3000)]
    report = {"primary_metric": "revenue", "groups": [{"group": "North", "count": 1, "revenue": 1.0}]}
    w.write("alerts.json", json.dumps(dict(report, alerts=alerts)))
    w.write("some_alerts.json", json.dumps(dict(report, alerts=alerts[:250])))
    runs = [
        ("a report with 3,000 alerts", "alerts.json", "Which region leads?",
         r"the analysis context of 'alerts\.json' is \d+ bytes, too long for the prompt: " + ROOM_LINE +
         r"; explain a report with fewer alerts, group-by columns and metrics"),
        ("a question of 120,000 bytes", "some_alerts.json", "q" * 120_000,
         r"--question is 120000 bytes, too long for the prompt: " + ROOM_LINE + r"; ask a shorter question"),
    ]
    for what, path, question, message in runs:
        w.fresh_stub({})
        out, err = w.run(what, ["explain-analyze", "--model", "m.gguf", "--analysis-json", path,
                                "--question", question], status=1)
        w.check(what, re.fullmatch("Error: " + message + "\n", err) is not None, f"standard error {err[:400]!r}")
        w.check(what, out == "" and w.calls("llama-completion") == 0, "the model program ran")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()

    w = Work(os.path.abspath(opts.binary), opts.source_dir)
    w.fit = os.path.join(opts.source_dir, "tests", "fixtures", "explain", "fit")
    w.write("m.gguf", "")
    for test in (explain_analyze_labels, explain_labels, investigate_labels, too_long):
        test(w)

    if w.failures:
        print(f"prompt labels (work directory kept: {w.dir})")
        for f in w.failures:
            print("  " + f)
        return 1
    shutil.rmtree(w.dir)
    print("prompt labels: every prompt reached the model program, labels escaped and shortened")
    return 0


if __name__ == "__main__":
    sys.exit(main())
