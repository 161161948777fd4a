#!/usr/bin/python3
"""Cross-checks the regression split of analyze-investigate against an independent numpy version.

A generated dated file (fixed seed; money cells, blank and unreadable driver cells, blank metric
cells, undated records, records outside both windows, and windows that overlap by one day) is
run with three typed drivers and JSON output. This script recomputes with numpy: the window
totals and the metric's change, the least-squares fit of the metric on the drivers over the dated
records with a readable metric (numpy's lstsq, not the normal equations), each driver's amount
and contribution, the residual in percentage points and in metric units, the categorical residual
segments, and the ranking with its --top-drivers cut and closure (the cut drivers summed on a line
of their own and counted in the explained part). Numbers must agree to a
relative 1e-9 (numpy sums pairwise and solves differently, so the last digits may differ).

Usage: investigate_crosscheck_test.py --binary <tallowmere> --source-dir <repo>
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
PREVIOUS = (datetime.date(2024, 1, 1), datetime.date(2024, 2, 1))
CURRENT = (datetime.date(2024, 2, 1), datetime.date(2024, 2, 29))


def to_number(cell):
    text = cell.strip().replace(",", "").replace("$", "")
    try:
        return float(text)
    except ValueError:
        return math.nan


def to_date(cell):
    try:
        return datetime.date.fromisoformat(cell.strip()[:10])
    except ValueError:
        return None


def generate(path):
    rng = np.random.default_rng(20241214)
    header = ["order_date", "region", "units", "unit_price", "shipping", "revenue"]
    rows = []
    for i in range(900):
        month = 1 if i < 400 else 2
        day = datetime.date(2024, month, 1 + i % 28)
        region = ["North", "South", "East", "West", "Central"][i % 5]
        units = int(rng.integers(1, 12)) + (2 if month == 2 else 0)
        price = round(float(rng.uniform(20, 80)) * (1.05 if month == 2 else 1.0), 2)
        shipping = int(rng.integers(0, 40))
        revenue = units * price + 0.5 * shipping + float(rng.normal(0, 15))
        if month == 2 and region == "West":
            revenue += 4000.0  # what the drivers do not carry
        cells = [day.isoformat(), region, str(units), f"{price:.2f}", str(shipping), f"{revenue:.4f}"]
        if i % 31 == 3:
            cells[4] = ""  # a blank driver cell counts 0 in the fit
        if i % 43 == 9:
            cells[3] = "n/a"  # an unreadable one too
        if i % 47 == 11:
            cells[5] = ""  # a blank metric: in the totals (adds 0), not in the fit
        if i % 53 == 13:
            cells[5] = f"${revenue:,.2f}"
        if i % 59 == 17:
            cells[0] = "pending"  # undated: takes no part
        rows.append(cells)
    rows.append(["2023-12-15", "North", "5", "50.00", "10", "255.0"])  # before both windows
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        w.writerows(rows)
    return header, rows


def expected_report(header, rows, top):
    col = {name: j for j, name in enumerate(header)}
    dates = [to_date(r[col["order_date"]]) for r in rows]
    in_cur = np.array([d is not None and CURRENT[0] <= d <= CURRENT[1] for d in dates])
    in_prev = np.array([d is not None and PREVIOUS[0] <= d <= PREVIOUS[1] for d in dates])
    y = np.array([to_number(r[col["revenue"]]) for r in rows])
    y0 = np.where(np.isnan(y), 0.0, y)
    cur_total, prev_total = float(y0[in_cur].sum()), float(y0[in_prev].sum())
    base = abs(prev_total)
    change = (cur_total - prev_total) / base * 100.0

    drivers = [("units", "sum(units)"), ("unit_price", "avg(unit_price)"), ("shipping", "sum(shipping)")]
    x = np.column_stack([[to_number(r[col[c]]) for r in rows] for c, _ in drivers])
    x = np.where(np.isnan(x), 0.0, x)
    fit = (in_cur | in_prev) & ~np.isnan(y)
    design = np.column_stack([np.ones(fit.sum()), x[fit]])
    coef, *_ = np.linalg.lstsq(design, y[fit], rcond=None)
    # The fit's window of a record: the current one wins an overlap.
    fit_cur = in_cur[fit]
    amounts = [float(coef[i + 1] * (x[fit][fit_cur, i].sum() - x[fit][~fit_cur, i].sum())) for i in range(3)]
    explained = sum(amounts)
    fitted_change = float(y[fit & in_cur].sum() - y[fit & in_prev].sum())

    every = sorted(((label, a / base * 100.0, a) for (_, label), a in zip(drivers, amounts)),
                   key=lambda t: -abs(t[1]))
    ranked, cut = every[:top], every[top:]
    shown_pct = sum(t[1] for t in ranked)
    # The drivers cut by --top-drivers still explain their part: the closure holds every driver.
    explained_pct = shown_pct + sum(t[1] for t in cut)

    residuals = y[fit] - design @ coef
    regions = [r[col["region"]].strip() for r, keep in zip(rows, fit) if keep]
    segments = []
    for value in sorted(set(regions)):
        mask = np.array([g == value for g in regions])
        mean = float(residuals[mask].mean())
        if mask.sum() >= 3 and abs(mean) >= 1000:
            segments.append((f"region = {value}", math.sqrt(mask.sum()) * abs(mean), mean))
    best = max(segments, key=lambda s: s[1]) if segments else None
    return {
        "current_metric": cur_total,
        "previous_metric": prev_total,
        "metric_change_pct": change,
        "drivers": [{"name": n, "contrib_pct": p, "delta": a} for n, p, a in ranked],
        "shown_pct": shown_pct,
        "others": (len(cut), sum(t[1] for t in cut)),
        "explained_pct": explained_pct,
        "explained_share_pct": explained_pct / change * 100.0,
        "residual_amount": fitted_change - explained,
        "residual_pct": ((cur_total - prev_total) - explained) / base * 100.0,
        "best_segment": best,
    }


def close(a, b):
    return math.isclose(a, b, rel_tol=RTOL, abs_tol=1e-9)


def check(report, summary, expected):
    failures = []

    def same(path, got, want):
        if isinstance(want, float):
            if got is None or not close(got, want):
                failures.append(f"{path}: tool {got!r}, numpy {want!r}")
        elif got != want:
            failures.append(f"{path}: tool {got!r}, numpy {want!r}")

    same("decomposition_mode", report["decomposition_mode"], "regression")
    for key in ("current_metric", "previous_metric", "metric_change_pct"):
        same(key, report[key], expected[key])
    same("drivers.length", len(report["drivers"]), len(expected["drivers"]))
    for k, (got, want) in enumerate(zip(report["drivers"], expected["drivers"])):
        for key in ("name", "contrib_pct", "delta"):
            same(f"drivers[{k}].{key}", got[key], want[key])
    same("residual.residual_amount", report["residual"]["residual_amount"], expected["residual_amount"])
    same("residual.residual_pct", report["residual"]["residual_pct"], expected["residual_pct"])
    shown = sum(d["contrib_pct"] for d in report["drivers"])
    same("shown (from the drivers)", shown, expected["shown_pct"])
    others = report.get("other_drivers", {"count": 0, "contrib_pct": 0.0})
    same("other_drivers.count", others["count"], expected["others"][0])
    same("other_drivers.contrib_pct", others["contrib_pct"], expected["others"][1])
    same("explained (shown and others)", shown + others["contrib_pct"], expected["explained_pct"])
    share_line = [line for line in summary.splitlines() if line.startswith("- explained: ")]
    share = float(share_line[0].split("(")[1].rstrip("%)")) if share_line else None
    same("explained share (summary)", share, expected["explained_share_pct"])

    signals = [s for s in report["residual"]["signals"] if s["name"].startswith("region = ")]
    best = expected["best_segment"]
    if best is None:
        failures.append("numpy finds no region segment; the fixture should have one")
    elif not signals:
        failures.append(f"tool reports no region segment, numpy {best[0]}")
    else:
        same("region segment name", signals[0]["name"], best[0])
        same("region segment score", signals[0]["score"], best[1])
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tm_investigate_xcheck_") as tmp:
        data = os.path.join(tmp, "orders.csv")
        header, rows = generate(data)
        top = 2
        proc = subprocess.run(
            [args.binary, "analyze-investigate", "--input", data, "--metric", "revenue", "--date-column",
             "order_date", "--drivers", "units,avg(unit_price),shipping", "--top-drivers", str(top),
             "--current-start", CURRENT[0].isoformat(), "--current-end", CURRENT[1].isoformat(),
             "--previous-start", PREVIOUS[0].isoformat(), "--previous-end", PREVIOUS[1].isoformat(),
             "--output-format", "json", "--out", os.path.join(tmp, "report.json")],
            cwd=tmp, capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"analyze-investigate failed ({proc.returncode}): {proc.stderr}")
            return 1
        with open(os.path.join(tmp, "report.json")) as f:
            report = json.load(f)
        failures = check(report, proc.stdout, expected_report(header, rows, top))
    for line in failures:
        print(line)
    print("ok" if not failures else f"{len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
