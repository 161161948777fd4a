#!/usr/bin/python3
"""Cross-checks analyze-drivers against an independent numpy implementation.

A generated dataset (fixed seed) is written as two snapshot files and as one dated file; the
tool runs on both forms with JSON output, and this script recomputes, with numpy, the candidate
columns, the fit of every identity (product and quotient of every pair), the choice of the best
fit within 15%, the change split (one term summed, the other weighted so that the two give the
modeled total) with its logarithmic-mean shares, the closure numbers and the per-row residual
correlations, and the rows left out of the split (a missing price) with the metric they hold.
Three more pairs of snapshots have products whose names do not say which term is
the mean, so the data does: polls (a share between 0 and 1 times sample sizes), countries (an
income per head that follows gdp less closely than the population does) and terms that cancel
(orders doubled, order value halved: a modeled change of 0).
The numbers must agree to a relative 1e-9 (numpy sums pairwise, the tool in row order, so the
last digits may differ); the identity chosen must be the same, and each contribution must have
the sign of its term's movement (a divisor's the opposite).

Usage: drivers_crosscheck_test.py --binary <tallowmere> --source-dir <repo>
"""

import argparse
import csv
import datetime
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

RTOL = 1e-9
TINY = 1e-12
RATIO_MARKERS = ("rate", "ratio", "pct", "percent", "conversion", "price", "unit_price", "arpu", "cpc", "cpm",
                 "_per_", "percapita", "per_capita", "mean", "avg", "average", "margin", "yield")


def is_ratio_like(name):
    lower = name.lower()
    if lower.startswith("per_") or any(m in lower for m in RATIO_MARKERS):
        return True
    # "share", but not "shares" (a count of shares held)
    return any(lower[i:i + 6] != "shares" for i in range(len(lower)) if lower.startswith("share", i))


def to_number(cell):
    text = cell.strip().replace(",", "").replace("$", "")
    try:
        return float(text)
    except ValueError:
        return math.nan  # no number: a missing value


def numeric_matrix(rows, ncols):
    m = np.full((len(rows), ncols), np.nan)
    for i, row in enumerate(rows):
        for j in range(ncols):
            m[i, j] = to_number(row[j])
    return m


def search_identities(header, values, metric):
    """All kept candidates (mape, rows, left, right, op) sorted by error, generation order kept."""
    head = values[:5000]
    cols = [j for j in range(len(header)) if j != metric and np.count_nonzero(~np.isnan(head[:, j])) >= 20]
    y = values[:, metric]
    out = []
    for a_i, i in enumerate(cols):
        for j in cols[a_i + 1:]:
            a, b = values[:, i], values[:, j]
            ok = ~np.isnan(y) & ~np.isnan(a) & ~np.isnan(b) & (np.abs(y) > TINY)
            for op in ("multiply", "divide"):
                mask = ok & (np.abs(b) > TINY) if op == "divide" else ok
                pred = a[mask] / b[mask] if op == "divide" else a[mask] * b[mask]
                err = np.abs(pred - y[mask]) / np.maximum(np.abs(y[mask]), TINY)
                n = int(mask.sum())
                if n >= 20 and np.isfinite(err.sum()):
                    out.append((float(err.mean()), n, i, j, op))
    out.sort(key=lambda c: c[0])  # stable
    return out


def pct_of(amount, base):
    return 0.0 if abs(base) <= TINY else amount / abs(base) * 100.0


def pct_change(old, new):
    return pct_of(new - old, old)


def identity_sums(a, b, op):
    """Over the rows the identity counts: the modeled total and each term's sum."""
    ok = ~np.isnan(a) & ~np.isnan(b)
    if op == "divide":
        ok &= np.abs(b) > TINY
        modeled = (a[ok] / b[ok]).sum()
    else:
        modeled = (a[ok] * b[ok]).sum()
    return float(modeled), float(a[ok].sum()), float(b[ok].sum())


def weighted_term(left, right, op, y, a, b):
    """The term valued as a weighted mean: the ratio-like one; else a quotient's divisor; else of a
    product the term whose values all lie in [0, 1], else the one whose log follows the metric's
    less (Pearson's r over the rows where all three are above 0, at least 20), else the left one."""
    lr, rr = is_ratio_like(left), is_ratio_like(right)
    if lr != rr:
        return "left" if lr else "right"
    if op == "divide":
        return "right"
    ok = ~np.isnan(a) & ~np.isnan(b)
    left_unit = bool(np.all((a[ok] >= 0) & (a[ok] <= 1)))
    right_unit = bool(np.all((b[ok] >= 0) & (b[ok] <= 1)))
    if left_unit != right_unit:
        return "left" if left_unit else "right"
    pos = ok & ~np.isnan(y) & (y > 0) & (a > 0) & (b > 0)
    if pos.sum() >= 20:
        ly = np.log(y[pos])
        r_left = np.corrcoef(np.log(a[pos]), ly)[0, 1]
        r_right = np.corrcoef(np.log(b[pos]), ly)[0, 1]
        # The choice must not hinge on rounding.
        assert abs(r_left - r_right) > 1e-9, (r_left, r_right)
        return "left" if r_left < r_right else "right"
    return "left"


def log_mean(m0, m1):
    """The logarithmic mean of two positive totals, and its limit where they are equal."""
    x = math.log(m1 / m0)
    return (m0 + m1) / 2.0 if abs(x) < 1e-5 else (m1 - m0) / x


def term_values(sums, op, weighted):
    """Left and right such that left * right (or left / right) is the modeled total."""
    modeled, a, b = sums
    if op == "multiply":
        return (modeled / b, b) if weighted == "left" else (a, modeled / a)
    return (a, a / modeled) if weighted == "right" else (modeled * b, b)


def expected_report(header, base, new, metric):
    values = np.vstack([base, new])
    cands = search_identities(header, values, metric)
    assert cands and cands[0][0] <= 0.15, "generated data must have an acceptable identity"
    if len(cands) > 1:
        # The choice must not hinge on rounding: the runner-up is clearly worse.
        assert cands[1][0] > cands[0][0] * 1.01 + 1e-12, cands[:2]
    mape, rows, li, ri, op = cands[0]
    left, right = header[li], header[ri]
    y0, y1 = base[:, metric], new[:, metric]
    metric_base, metric_new = float(np.nansum(y0)), float(np.nansum(y1))
    both = np.vstack([base, new])
    weighted = weighted_term(left, right, op, both[:, metric], both[:, li], both[:, ri])
    s0 = identity_sums(base[:, li], base[:, ri], op)
    s1 = identity_sums(new[:, li], new[:, ri], op)
    (l0, r0), (l1, r1) = term_values(s0, op, weighted), term_values(s1, op, weighted)
    m0, m1 = s0[0], s1[0]
    # The terms give the modeled total, so their log ratios add up to its own.
    assert math.isclose(l1 / l0 * (r1 / r0 if op == "multiply" else r0 / r1), m1 / m0, rel_tol=1e-12)
    llog = math.log(l1 / l0) if l0 > 0 and l1 > 0 else 0.0
    rlog = math.log(r1 / r0) if r0 > 0 and r1 > 0 else 0.0
    if op == "divide":
        rlog = -rlog
    # Every closure percentage is a share of the metric's base, whatever the identity's own base
    # total is (rows with a missing price count in the metric but not in the identity). Each share
    # is the term's log ratio times the logarithmic mean of the modeled totals.
    modeled_pct = pct_of(m1 - m0, metric_base)
    lm = log_mean(m0, m1)
    cl = pct_of(llog * lm, metric_base)
    cr = pct_of(rlog * lm, metric_base)
    change = pct_change(metric_base, metric_new)
    residual_amount = (metric_new - metric_base) - (m1 - m0)
    return {
        "weighted": weighted,
        "identity": {"left": left, "right": right, "op": op, "fit_mape": mape, "fit_rows": rows},
        "metric_base": metric_base,
        "metric_new": metric_new,
        "metric_change_pct": change,
        "drivers": [{"name": left, "base": l0, "new": l1, "contrib_pct": cl},
                    {"name": right, "base": r0, "new": r1, "contrib_pct": cr}],
        "residual_amount": residual_amount,
        "residual_pct": pct_of(residual_amount, metric_base),
        "closure": cl + cr - modeled_pct,
    }


def row_residuals(values, metric, li, ri, op):
    y, a, b = values[:, metric], values[:, li], values[:, ri]
    ok = ~np.isnan(y) & ~np.isnan(a) & ~np.isnan(b)
    if op == "divide":
        ok &= np.abs(b) > TINY
        return ok, np.where(ok, y - a / np.where(ok, b, 1.0), np.nan)
    return ok, np.where(ok, y - a * b, np.nan)


# The order the tool lists the rows left out of a side: by the columns they lack (metric, left,
# right), each alone, then the pairs, then all three.
LACKS_ORDER = ((True, False, False), (False, True, False), (False, False, True), (True, True, False),
               (True, False, True), (False, True, True), (True, True, True))


def expected_left_out(header, base, new, metric, li, ri, op):
    """The rows of each side whose metric or a term holds no number, grouped by the columns they
    lack: their count, the metric they hold, and for rows without the metric alone what the
    identity makes of them."""
    groups = []
    for side, values in (("base", base), ("new", new)):
        y, a, b = values[:, metric], values[:, li], values[:, ri]
        for lacks in LACKS_ORDER:
            rows = (np.isnan(y) == lacks[0]) & (np.isnan(a) == lacks[1]) & (np.isnan(b) == lacks[2])
            if not rows.any():
                continue
            metric_amount = None if lacks[0] else float(y[rows].sum())
            modeled_amount = None
            if lacks == (True, False, False):
                ok = rows & (np.abs(b) > TINY) if op == "divide" else rows
                modeled_amount = float((a[ok] / b[ok]).sum() if op == "divide" else (a[ok] * b[ok]).sum())
            groups.append({"side": side, "without": [header[c] for c, lack in zip((metric, li, ri), lacks) if lack],
                           "rows": int(rows.sum()), "metric_amount": metric_amount,
                           "modeled_amount": modeled_amount})
    return groups


def reaches_threshold(amount, metric_base):
    """The residual's trigger rule applied to one amount, judged on the metric's base."""
    if abs(metric_base) <= TINY:
        return abs(amount) >= 10000.0
    pct = abs(amount) / abs(metric_base) * 100.0
    return pct >= 0.05 and (abs(amount) >= 10000.0 or pct >= 0.5)


def check_left_out(report, header, base, new, metric, label):
    """The rows left out of the split and the residual signals that name them."""
    ident = report["identity"]
    li, ri = header.index(ident["left"]), header.index(ident["right"])
    want = expected_left_out(header, base, new, metric, li, ri, ident["op"])
    got = report.get("left_out")
    failures = []
    if not want:
        return [] if got is None else [f"{label}: left_out {got!r} for complete rows"]
    if got is None or len(got) != len(want):
        return [f"{label}: left_out: tool {got!r}, numpy {want!r}"]
    named = []
    for k, (g, w) in enumerate(zip(got, want)):
        for key in ("side", "without", "rows"):
            if g[key] != w[key]:
                failures.append(f"{label}: left_out[{k}].{key}: tool {g[key]!r}, numpy {w[key]!r}")
        for key in ("metric_amount", "modeled_amount"):
            if (g[key] is None) != (w[key] is None) or (w[key] is not None and not close(g[key], w[key])):
                failures.append(f"{label}: left_out[{k}].{key}: tool {g[key]!r}, numpy {w[key]!r}")
        amount = w["metric_amount"] if w["metric_amount"] is not None else w["modeled_amount"]
        searched = reaches_threshold(report["residual"]["residual_amount"], report["metric_base"])
        if searched and amount is not None and reaches_threshold(amount, report["metric_base"]):
            named.append(("rows without " + " and ".join(w["without"]), w["rows"], w["side"]))
    signals = [(s["name"], s["detail"]) for s in report["residual"]["signals"] if s["signal_type"] == "left_out"]
    got_named = sorted((name, int(detail.split()[0]), detail.split()[1]) for name, detail in signals)
    if got_named != sorted(named):
        failures.append(f"{label}: left-out signals: tool {got_named!r}, numpy {sorted(named)!r}")
    return failures


def close(a, b):
    return math.isclose(a, b, rel_tol=RTOL, abs_tol=1e-9)


def check(report, expected, label):
    failures = []

    def same(path, got, want):
        if isinstance(want, float):
            if got is None or not close(got, want):
                failures.append(f"{label}: {path}: tool {got!r}, numpy {want!r}")
        elif got != want:
            failures.append(f"{label}: {path}: tool {got!r}, numpy {want!r}")

    for key in ("left", "right", "op", "fit_mape", "fit_rows"):
        same(f"identity.{key}", report["identity"][key], expected["identity"][key])
    for key in ("metric_base", "metric_new", "metric_change_pct"):
        same(key, report[key], expected[key])
    for k, (got, want) in enumerate(zip(report["drivers"], expected["drivers"])):
        for key in ("name", "base", "new", "contrib_pct"):
            same(f"drivers[{k}].{key}", got[key], want[key])
    same("residual.residual_amount", report["residual"]["residual_amount"], expected["residual_amount"])
    same("residual.residual_pct", report["residual"]["residual_pct"], expected["residual_pct"])
    if abs(expected["closure"]) > 1e-9:
        failures.append(f"{label}: numpy contributions do not add up: {expected['closure']}")
    for k, d in enumerate(report["drivers"]):
        moved = d["new"] - d["base"]
        if k == 1 and report["identity"]["op"] == "divide":
            moved = -moved
        if d["contrib_pct"] * moved < 0:
            failures.append(f"{label}: drivers[{k}] moved {moved!r} but contributes {d['contrib_pct']!r}")
    return failures


def check_numeric_signals(report, header, values, metric, label):
    """Numeric residual signals: recompute r with numpy for every column the tool names."""
    ident = report["identity"]
    li, ri = header.index(ident["left"]), header.index(ident["right"])
    ok, resid = row_residuals(values, metric, li, ri, ident["op"])
    failures = []
    for sig in report["residual"]["signals"]:
        if sig["signal_type"] != "numeric":
            continue
        col = values[:, header.index(sig["name"])]
        keep = ok & ~np.isnan(col)
        r = float(np.corrcoef(col[keep], resid[keep])[0, 1])
        if not close(sig["score"], abs(r)):
            failures.append(f"{label}: signal {sig['name']}: tool {sig['score']!r}, numpy {abs(r)!r}")
    return failures


def generate(path_base, path_new, path_daily):
    rng = np.random.default_rng(20240611)
    header = ["order_date", "region", "sessions", "orders", "conversion_rate", "unit_price", "discount", "promo_spend",
              "revenue"]

    def rows(n, month, orders_scale, price_scale, surcharge):
        out = []
        for i in range(n):
            day = datetime.date(2024, month, 1 + i % 28)
            region = ["North", "South", "East", "West", "Central"][i % 5]
            sessions = int(rng.integers(200, 2000))
            orders = int(rng.integers(50, 600) * orders_scale) + 1
            price = round(float(rng.uniform(10, 90)) * price_scale, 2)
            discount = int(rng.integers(0, 30))
            revenue = orders * price * (1 + float(rng.normal(0, 0.02)))
            extra = surcharge * (1 + discount / 10) if region == "West" else 0.0
            revenue += extra
            promo = extra / 25 + float(rng.uniform(0, 40))  # moves with the unexplained part
            conv = orders / sessions
            cells = [day.isoformat(), region, str(sessions), str(orders), f"{conv:.6f}", f"{price:.2f}",
                     str(discount), f"{promo:.2f}", f"{revenue:.4f}"]
            if i % 37 == 5:
                cells[5] = ""  # a missing price: skipped by the fit, the totals and the means
            if i % 41 == 7:
                cells[8] = f"${revenue:,.2f}"  # currency sign and thousands separators
            out.append(cells)
        return out

    base = rows(400, 1, 1.0, 1.0, 0.0)
    new = rows(450, 2, 1.15, 0.93, 2500.0)
    for path, data in ((path_base, base), (path_new, new)):
        with open(path, "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(header)
            w.writerows(data)
    with open(path_daily, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        w.writerows(new + base)  # file order: the split must not depend on it
    return header


def generate_products(tmp):
    """Pairs of snapshots whose product terms have plain names, so that the data picks the weighted
    term: (label, header, metric name, base path, new path)."""
    rng = np.random.default_rng(20240612)

    def write(path, header, rows):
        with open(path, "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(header)
            w.writerows(rows)

    def polls(n, shift):
        out = []
        for i in range(n):
            size = int(rng.integers(300, 3000))
            share = round(float(rng.uniform(0.35, 0.5)) + shift, 4)
            out.append([["Ipsos", "Gallup", "YouGov"][i % 3], str(size), f"{share:.4f}",
                        f"{size * share * (1 + float(rng.normal(0, 0.01))):.2f}"])
        return out

    def countries(n, growth):
        out = []
        for i in range(n):
            population = float(np.exp(rng.uniform(np.log(1e5), np.log(1e9))))
            income = float(np.exp(rng.uniform(np.log(2000), np.log(60000)))) * growth
            out.append([f"c{i}", f"{population:.0f}", f"{income:.2f}",
                        f"{population * income * (1 + float(rng.normal(0, 0.02))):.2f}"])
        return out

    cancel_base = [[["North", "South"][i % 2], str(int(rng.integers(5, 500))), f"{float(rng.uniform(10, 90)):.2f}"]
                   for i in range(60)]
    for r in cancel_base:
        r.append(f"{int(r[1]) * float(r[2]):.4f}")
    # Orders doubled, the order value halved, revenue as it was: a modeled change of exactly 0.
    cancel_new = [[r[0], str(2 * int(r[1])), repr(float(r[2]) / 2), r[3]] for r in cancel_base]

    out = []
    for label, header, metric, base, new in (
            ("polls", ["pollster", "samplesize", "clinton", "clinton_n"], "clinton_n", polls(120, 0.0),
             polls(150, 0.02)),
            ("countries", ["country", "population", "income", "gdp"], "gdp", countries(80, 1.0),
             countries(90, 1.05)),
            ("cancel", ["region", "orders", "order_value", "revenue"], "revenue", cancel_base, cancel_new)):
        pb, pn = os.path.join(tmp, label + "_base.csv"), os.path.join(tmp, label + "_new.csv")
        write(pb, header, base)
        write(pn, header, new)
        out.append((label, header, metric, pb, pn))
    return out


def read(path):
    with open(path, newline="") as f:
        r = list(csv.reader(f))
    return r[0], r[1:]


def run(binary, args, cwd):
    proc = subprocess.run([binary, "analyze-drivers", *args], cwd=cwd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"analyze-drivers failed ({proc.returncode}): {proc.stderr}")
    return proc.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        pb, pn, pd = (os.path.join(tmp, n) for n in ("base.csv", "new.csv", "daily.csv"))
        generate(pb, pn, pd)
        header, base_rows = read(pb)
        _, new_rows = read(pn)
        metric = header.index("revenue")
        base = numeric_matrix(base_rows, len(header))
        new = numeric_matrix(new_rows, len(header))
        expected = expected_report(header, base, new, metric)

        run(opts.binary, ["--input", pb, "--input-new", pn, "--metric", "revenue", "--output-format", "json",
                          "--out", os.path.join(tmp, "two.json")], tmp)
        with open(os.path.join(tmp, "two.json")) as f:
            two = json.load(f)
        failures += check(two, expected, "two files")
        failures += check_numeric_signals(two, header, np.vstack([base, new]), metric, "two files")
        failures += check_left_out(two, header, base, new, metric, "two files")
        kinds = sorted(s["signal_type"] for s in two["residual"]["signals"] if s["signal_type"] != "left_out")
        if kinds != ["categorical", "numeric"]:
            failures.append(f"two files: the generated surcharge should give both kinds of signal: {kinds}")

        # One file split by date: January is the previous window, February the current one; the
        # rows keep their file order within each window.
        run(opts.binary, ["--input", pd, "--metric", "Revenue", "--date-column", "ORDER_DATE",
                          "--current-start", "2024-02-01", "--current-end", "2024-02-29",
                          "--previous-start", "2024-01-01", "--previous-end", "2024-01-31",
                          "--output-format", "json", "--out", os.path.join(tmp, "one.json")], tmp)
        with open(os.path.join(tmp, "one.json")) as f:
            one = json.load(f)
        _, daily_rows = read(pd)
        jan = [r for r in daily_rows if r[0].startswith("2024-01")]
        feb = [r for r in daily_rows if r[0].startswith("2024-02")]
        expected_one = expected_report(header, numeric_matrix(jan, len(header)), numeric_matrix(feb, len(header)),
                                       metric)
        failures += check(one, expected_one, "one file")
        failures += check_left_out(one, header, numeric_matrix(jan, len(header)), numeric_matrix(feb, len(header)),
                                   metric, "one file")
        if one["window"] != "2024-02-01..2024-02-29 vs 2024-01-01..2024-01-31":
            failures.append(f"one file: window {one['window']!r}")

        # Products whose names do not say which term is the mean: the data does.
        want_weighted = {"polls": "right", "countries": "right", "cancel": None}
        for label, header, metric_name, pb, pn in generate_products(tmp):
            metric = header.index(metric_name)
            base = numeric_matrix(read(pb)[1], len(header))
            new = numeric_matrix(read(pn)[1], len(header))
            expected = expected_report(header, base, new, metric)
            if want_weighted[label] and expected["weighted"] != want_weighted[label]:
                failures.append(f"{label}: numpy weighs the {expected['weighted']} term")
            out = os.path.join(tmp, label + ".json")
            run(opts.binary, ["--input", pb, "--input-new", pn, "--metric", metric_name, "--output-format", "json",
                              "--out", out], tmp)
            with open(out) as f:
                report = json.load(f)
            failures += check(report, expected, label)
            failures += check_left_out(report, header, base, new, metric, label)

    if failures:
        print("\n".join(failures))
        return 1
    print("analyze-drivers agrees with numpy on both input forms and on products the data weighs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
