#!/usr/bin/env python3
"""Differential run of the report readers: analyze-compare and investigate on well-formed,
malformed and hostile JSON reports, with this build and another tallowmere binary (say, the one a
change started from), comparing exit status, standard output, standard error and every report
written, byte for byte. Prints each difference and a count; exits 1 when any.

    bench/compare_differential.py NEW_BINARY OLD_BINARY

The well-formed pair is analyzed from generated order lines and read at 1, 2, 3 and 8 threads,
each report from a file and from a pipe; the other reports are read from files (the fixtures and
a few others from a pipe too). Timings are not taken here.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures", "compare")

ROW = '{"count": 3, "count_share_pct": 30.0, "group": "%s", "revenue": %s}'


def report(rows, extra=""):
    return ('{"base_metrics": ["revenue"], "group_by": ["region"], "metric_aggregation": "sum", '
            '"metrics": ["revenue"], "primary_metric": "revenue", "records": 10, "segments": %d, '
            '"top5_count": 10%s, "groups": [%s]}' % (len(rows), extra, ", ".join(rows)))


def hostile_texts():
    """Texts the fast reader must read as the general one does, or leave to it."""
    good = report([ROW % ("north", "12.5"), ROW % ("south", "7")])
    texts = {"good": good.encode()}
    for cut in range(0, len(good), 7):
        texts["cut_%d" % cut] = good[:cut].encode()
    numbers = ["1e308", "1e309", "-1e309", "-0", "-0.0", "0.0", "5e-324", "2.5e-324", "2.4e-324",
               "1e-400", "-1e-400", "4.9e-324", "1.7976931348623157e308", "1.7976931348623159e308",
               "18446744073709551615", "18446744073709551616", "-9223372036854775808",
               "-9223372036854775809", "9223372036854775808", "12345678901234567890123",
               "0.1234567890123456789012345", "123456789012345.6", "1234567890123456.7",
               "9007199254740993", "9007199254740993.0", "0.1", "0.3", "1E5", "1e+5", "1e-5",
               "1.5E-7", "1e22", "1e23", "123456789012345e7", "123456789012345e-22", "1e-22",
               "01", "1.", ".5", "-", "1e", "+1", "0x10", "1e+", "-01", "00", "1.5e", "Infinity",
               "NaN", "1" * 400, "0." + "1" * 400, "1" * 400 + "e-400", "true", "null", '"7"',
               "[1]", "{}", "1e0000000000000000000001", "1e-0000000000000000022"]
    for i, n in enumerate(numbers):
        texts["number_%d" % i] = report([ROW % ("a", n), ROW % ("b", "1")]).encode()
        texts["count_%d" % i] = report(['{"group": "a", "count": %s, "revenue": 1}' % n]).encode()
    labels = ["\\u00e9t\\u00e9", "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\u0000x",
              "\\x", "\\/\\b\\f\\n\\r\\t\\\"\\\\", "\\u00G0", "\\uD83D\\uDE00", "caf\u00e9 \u20ac \U0001F600",
              "tab\there", "a\x01b", "\x7f", "\\", "a\\u"]
    for i, label in enumerate(labels):
        texts["label_%d" % i] = report([ROW % (label, "1"), ROW % ("b", "2")]).encode("utf-8")
    bad_utf8 = [b"\xff", b"\xc3\x28", b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\x80"]
    for i, bad in enumerate(bad_utf8):
        texts["utf8_label_%d" % i] = good.replace("north", "no") .encode().replace(b"no", b"no" + bad, 1)
        texts["utf8_space_%d" % i] = good.encode().replace(b", ", b", " + bad, 1)
        texts["utf8_end_%d" % i] = good.encode() + bad
        texts["utf8_after_error_%d" % i] = b'{"groups": [}} ' + b" " * 70000 + bad
    texts.update({
        "duplicate_groups": report([ROW % ("a", "1")], ', "groups": [%s]' % (ROW % ("b", "2"))).encode(),
        "duplicate_row_keys": report(['{"group": "a", "count": 1, "count": 4, "revenue": 1, "revenue": 9}',
                                      '{"group": "a", "count": 2, "revenue": 5}']).encode(),
        "duplicate_top_keys": report([ROW % ("a", "1")], ', "records": 99, "primary_metric": "x"').encode(),
        "bom": b"\xef\xbb\xbf" + good.encode(),
        "bad_bom": b"\xef\xbb" + good.encode(),
        "empty": b"",
        "blank": b" \n\t\r ",
        "trailing": (good + " x").encode(),
        "trailing_blank": (good + " \n\r\t").encode(),
        "two_values": (good + good).encode(),
        "crlf": good.replace(", ", ",\r\n  ").encode(),
        "cr": good.replace(", ", ",\r  ").encode(),
        "deep": report([ROW % ("a", "[" * 3000 + "]" * 3000)]).encode(),
        "deep_open": report([ROW % ("a", "[" * 3000)]).encode(),
        "literals": report([ROW % ("a", "tru"), ROW % ("b", "nul")]).encode(),
        "non_ascii_outside": good.replace(", ", ", \u00e9", 1).encode(),
        "array": b"[1, 2, 3]",
        "string": b'"groups"',
        "object_rows": report(["1", "null", '"x"', "[]", ROW % ("a", "2")]).encode(),
        "comment": ("/* c */" + good).encode(),
        "nul_byte": good.replace("north", "no\x00rth").encode(),
        # Larger than the pieces a file is read in: many short lines, and one line of megabytes.
        "many_lines": report([ROW % ("g%d" % i, str(i)) for i in range(40000)]).replace(", ", ",\n  ").encode(),
        "long_label": report([ROW % ("L" * (3 << 20), "1"), ROW % ("b", "2")]).encode(),
        "csv": b"region,revenue\nnorth,1\n",
    })
    return texts


def run(cmd, cwd, env, stdin=None):
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as feed:
        done = subprocess.run(cmd, cwd=cwd, env=env, stdin=feed, capture_output=True)
    outputs = {}
    out_dir = os.path.join(cwd, "out")
    if os.path.isdir(out_dir):
        for name in sorted(os.listdir(out_dir)):
            with open(os.path.join(out_dir, name), "rb") as f:
                outputs[name] = f.read()
        shutil.rmtree(out_dir)
    return done.returncode, done.stdout, done.stderr, outputs


def main():
    new, old = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="tm_compare_diff.")
    try:
        gen = os.path.join(work, "gen_order_lines")
        subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++20", "-o", gen,
                        os.path.join(HERE, "gen_order_lines.cc")], check=True)
        for side, seed in (("base", "11"), ("new", "12")):
            with open(os.path.join(work, side + ".csv"), "wb") as f:
                subprocess.run([gen, "20000", seed], stdout=f, check=True)
            subprocess.run([old, "analyze", "--input", side + ".csv", "--group-by", "customer_id",
                            "--metrics", "revenue", "--output-format", "json", "--out", side + ".json"],
                           cwd=work, check=True, capture_output=True)
        inputs = {}
        for name, text in hostile_texts().items():
            path = os.path.join(work, "h_" + name + ".json")
            with open(path, "wb") as f:
                f.write(text)
            inputs[name] = path
        for name in sorted(os.listdir(FIXTURES)):
            inputs["fixture_" + name] = os.path.join(FIXTURES, name)

        good = os.path.join(work, "h_good.json")
        runs = []
        for threads in ("1", "2", "3", "8"):
            runs.append(("generated threads=%s" % threads, threads, "base.json", "new.json", None))
            runs.append(("generated base from a pipe threads=%s" % threads, threads, "/dev/stdin", "new.json",
                         os.path.join(work, "base.json")))
            runs.append(("generated new from a pipe threads=%s" % threads, threads, "base.json", "/dev/stdin",
                         os.path.join(work, "new.json")))
        for name, path in sorted(inputs.items()):
            runs.append((name + " as base", "8", path, good, None))
            runs.append((name + " as new", "2", good, path, None))
            if name.startswith("fixture_") or name in ("good", "bom", "empty", "deep", "utf8_end_0", "many_lines"):
                runs.append((name + " from a pipe", "1", "/dev/stdin", good, path))

        differences = 0
        for label, threads, base, new_side, stdin in runs:
            env = dict(os.environ, TALLOWMERE_THREADS=threads)
            for command in (["analyze-compare", "--base", base, "--new", new_side, "--output-format", "both",
                             "--out", "out/compare.md"],
                            ["investigate", "--question", "Why did revenue change?", "--base", base,
                             "--new", new_side, "--output-format", "both", "--out", "out/investigate.md"]):
                got = run([new] + command, work, env, stdin)
                want = run([old] + command, work, env, stdin)
                if got != want:
                    differences += 1
                    print("DIFFERS: %s: %s" % (label, command[0]))
                    for part, a, b in zip(("status", "stdout", "stderr", "reports"), got, want):
                        if a != b:
                            print("  %s: new %r\n  %s: old %r" % (part, str(a)[:300], part, str(b)[:300]))
        print("%d runs, %d differences" % (2 * len(runs), differences))
        return 1 if differences else 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
