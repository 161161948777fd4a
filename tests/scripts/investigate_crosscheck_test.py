#!/usr/bin/python3
"""Cross-checks the regression split of analyze-investigate against an independent numpy version.

Two generated dated files (fixed seeds), each run with typed drivers and JSON output:
- orders: money cells, blank, unreadable and missing-marker driver cells, blank metric cells,
  undated records, records outside both windows, and windows that overlap by one day; three
  drivers, two reported;
- a state-by-year panel of disease cases with population and rate, where Alaska and Hawaii have
  cases but no rate in the current year (one blank, one NA), as in the public table of that shape.
This script recomputes with numpy: the window totals and the metric's change, the least-squares
fit of the metric on the drivers over the complete dated records (metric and every driver a
number; numpy's lstsq, not the normal equations), each driver's amount and contribution, the
residual in percentage points and in metric units (what the records left out carry stays in it),
the records left out per window and per column with the metric they hold, the categorical
residual segments (orders), and the ranking with its --top-drivers cut and closure (the cut
drivers summed on a line of their own and counted in the explained part). Each fixture is also
checked to tell the rule apart: reading the empty cells as 0 must give other contributions.
Numbers must agree to a relative 1e-9 (numpy sums pairwise and solves differently, so the last
digits may differ).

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


class Fixture:
    """A generated file and how it is run: its columns, drivers (column, label) and windows."""

    def __init__(self, name, header, rows, date, metric, drivers, previous, current, top, segment=None):
        self.name, self.header, self.rows = name, header, rows
        self.date, self.metric, self.drivers = date, metric, drivers
        self.previous, self.current, self.top, self.segment = previous, current, top, segment

    def args(self, data, out):
        tokens = ",".join(c if label == f"sum({c})" else label for c, label in self.drivers)
        return ["analyze-investigate", "--input", data, "--metric", self.metric, "--date-column", self.date,
                "--drivers", tokens, "--top-drivers", str(self.top),
                "--current-start", self.current[0].isoformat(), "--current-end", self.current[1].isoformat(),
                "--previous-start", self.previous[0].isoformat(), "--previous-end", self.previous[1].isoformat(),
                "--output-format", "json", "--out", out]

    def write(self, path):
        with open(path, "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(self.header)
            w.writerows(self.rows)


def orders():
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
            cells[4] = ""  # a blank driver cell keeps its record out of the fit
        if i % 43 == 9:
            cells[3] = "n/a"  # a missing-value marker too
        if i % 61 == 21:
            cells[2] = "twelve"  # and text that is no number
        if i % 47 == 11:
            cells[5] = ""  # a blank metric: in the totals (adds 0), not in the fit
        if i % 53 == 13:
            cells[5] = f"${revenue:,.2f}"
        if i % 59 == 17:
            cells[0] = "pending"  # undated: takes no part
        rows.append(cells)
    rows.append(["2023-12-15", "North", "5", "50.00", "10", "255.0"])  # before both windows
    return Fixture("orders", header, rows, "order_date", "revenue",
                   [("units", "sum(units)"), ("unit_price", "avg(unit_price)"), ("shipping", "sum(shipping)")],
                   (datetime.date(2024, 1, 1), datetime.date(2024, 2, 1)),
                   (datetime.date(2024, 2, 1), datetime.date(2024, 2, 29)), 2, segment="region")


def disease_panel():
    """Cases by state and year: cases follow population and the rate per 100,000, while Alaska and
    Hawaii have cases but no rate in 1959 (one blank, one NA)."""
    rng = np.random.default_rng(1959)
    header = ["state", "year_start", "population", "rate", "cases"]
    states = [f"State {n:02d}" for n in range(1, 49)] + ["Alaska", "Hawaii"]
    rows = []
    for year in (1958, 1959):
        for state in states:
            population = int(rng.integers(200_000, 15_000_000))
            rate = round(float(rng.uniform(100, 900)) * (0.8 if year == 1959 else 1.0), 1)
            cases = int(population * rate / 100_000 + rng.normal(0, 300))
            rate_cell = f"{rate}"
            if year == 1959 and state == "Alaska":
                rate_cell = ""
            if year == 1959 and state == "Hawaii":
                rate_cell = "NA"
            rows.append([state, f"{year}-01-01", str(population), rate_cell, str(max(cases, 0))])
    return Fixture("disease panel", header, rows, "year_start", "cases",
                   [("population", "sum(population)"), ("rate", "avg(rate)")],
                   (datetime.date(1958, 1, 1), datetime.date(1958, 12, 31)),
                   (datetime.date(1959, 1, 1), datetime.date(1959, 12, 31)), 2)


def split(fixture, zero_fill):
    """The fit of the metric on the drivers over the complete dated records (or, with `zero_fill`,
    over those with a metric, a driver without a number read as 0): amounts, explained sum,
    residuals and the fit's mask."""
    col = {name: j for j, name in enumerate(fixture.header)}
    rows = fixture.rows
    dates = [to_date(r[col[fixture.date]]) for r in rows]
    in_cur = np.array([d is not None and fixture.current[0] <= d <= fixture.current[1] for d in dates])
    in_prev = np.array([d is not None and fixture.previous[0] <= d <= fixture.previous[1] for d in dates])
    y = np.array([to_number(r[col[fixture.metric]]) for r in rows])
    x = np.column_stack([[to_number(r[col[c]]) for r in rows] for c, _ in fixture.drivers])
    complete = ~np.isnan(y) & ~np.isnan(x).any(axis=1)
    fit = (in_cur | in_prev) & (~np.isnan(y) if zero_fill else complete)
    if zero_fill:
        x = np.where(np.isnan(x), 0.0, x)
    design = np.column_stack([np.ones(fit.sum()), x[fit]])
    coef, *_ = np.linalg.lstsq(design, y[fit], rcond=None)
    # The fit's window of a record: the current one wins an overlap.
    fit_cur = in_cur[fit]
    k = len(fixture.drivers)
    amounts = [float(coef[i + 1] * (x[fit][fit_cur, i].sum() - x[fit][~fit_cur, i].sum())) for i in range(k)]
    residuals = y[fit] - design @ coef
    return amounts, fit, residuals, in_cur, in_prev, y, x


def left_out_counts(fixture, fit, in_cur, in_prev, y, x):
    """The dated records the fit left out, per window and per column, and the metric they hold."""
    dated = in_cur | in_prev
    out = dated & ~fit
    windows = {}
    for name, mask in (("current", in_cur), ("previous", in_prev)):
        held = out & mask & ~np.isnan(y)
        windows[name] = {"records": int(mask.sum()), "left_out_records": int((out & mask).sum()),
                         "left_out_metric": float(y[held].sum())}
    columns = []
    for name, missing in [(fixture.metric, np.isnan(y))] + [
            (c, np.isnan(x[:, i])) for i, (c, _) in enumerate(fixture.drivers)]:
        if any(entry["name"] == name for entry in columns):
            continue
        cur, prev = int((out & missing & in_cur).sum()), int((out & missing & in_prev).sum())
        if cur + prev:
            columns.append({"current_records": cur, "name": name, "previous_records": prev})
    return windows, columns


def expected_report(fixture):
    col = {name: j for j, name in enumerate(fixture.header)}
    amounts, fit, residuals, in_cur, in_prev, y, x = split(fixture, zero_fill=False)
    y0 = np.where(np.isnan(y), 0.0, y)
    cur_total, prev_total = float(y0[in_cur].sum()), float(y0[in_prev].sum())
    base = abs(prev_total)
    change = (cur_total - prev_total) / base * 100.0
    explained = sum(amounts)

    every = sorted(((label, a / base * 100.0, a) for (_, label), a in zip(fixture.drivers, amounts)),
                   key=lambda t: -abs(t[1]))
    ranked, cut = every[:fixture.top], every[fixture.top:]
    shown_pct = sum(t[1] for t in ranked)
    # The drivers cut by --top-drivers still explain their part: the closure holds every driver.
    explained_pct = shown_pct + sum(t[1] for t in cut)

    best = None
    if fixture.segment:
        labels = [r[col[fixture.segment]].strip() for r, keep in zip(fixture.rows, fit) if keep]
        segments = []
        for value in sorted(set(labels)):
            mask = np.array([g == value for g in labels])
            mean = float(residuals[mask].mean())
            if mask.sum() >= 3 and abs(mean) >= 1000:
                segments.append((f"{fixture.segment} = {value}", math.sqrt(mask.sum()) * abs(mean), mean))
        best = max(segments, key=lambda s: s[1]) if segments else None
    windows, columns = left_out_counts(fixture, fit, in_cur, in_prev, y, x)
    return {
        "current_metric": cur_total,
        "previous_metric": prev_total,
        "metric_change_pct": change,
        "drivers": [{"name": n, "contrib_pct": p, "delta": a} for n, p, a in ranked],
        "shown_pct": shown_pct,
        "others": (len(cut), sum(t[1] for t in cut)),
        "explained_pct": explained_pct,
        "explained_share_pct": explained_pct / change * 100.0,
        "residual_amount": (cur_total - prev_total) - explained,
        "residual_pct": ((cur_total - prev_total) - explained) / base * 100.0,
        "segment": fixture.segment,
        "best_segment": best,
        "left_out": {"windows": windows, "columns": columns},
        "zero_fill_amounts": split(fixture, zero_fill=True)[0],
        "amounts": amounts,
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

    left_out = report.get("fit_left_out")
    if left_out is None:
        failures.append("fit_left_out: missing, numpy leaves records out")
    else:
        for window, want in expected["left_out"]["windows"].items():
            for key, value in want.items():
                same(f"fit_left_out.{window}.{key}", left_out[window][key], value)
        same("fit_left_out.columns", left_out["columns"], expected["left_out"]["columns"])
    # The fixture must tell the rule apart: empty cells read as 0 give other amounts.
    if all(close(a, b) for a, b in zip(expected["zero_fill_amounts"], expected["amounts"])):
        failures.append("the fixture's empty cells change nothing; it cannot tell the rule apart")

    if expected["segment"]:
        prefix = expected["segment"] + " = "
        signals = [s for s in report["residual"]["signals"] if s["name"].startswith(prefix)]
        best = expected["best_segment"]
        if best is None:
            failures.append(f"numpy finds no {prefix}segment; the fixture should have one")
        elif not signals:
            failures.append(f"tool reports no {prefix}segment, numpy {best[0]}")
        else:
            same("segment name", signals[0]["name"], best[0])
            same("segment score", signals[0]["score"], best[1])
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="tm_investigate_xcheck_") as tmp:
        for fixture in (orders(), disease_panel()):
            data = os.path.join(tmp, "data.csv")
            out = os.path.join(tmp, "report.json")
            fixture.write(data)
            proc = subprocess.run([args.binary] + fixture.args(data, out), cwd=tmp, capture_output=True,
                                  text=True)
            if proc.returncode != 0:
                print(f"{fixture.name}: analyze-investigate failed ({proc.returncode}): {proc.stderr}")
                return 1
            with open(out) as f:
                report = json.load(f)
            failures += [f"{fixture.name}: {line}" for line in check(report, proc.stdout, expected_report(fixture))]
    for line in failures:
        print(line)
    print("ok" if not failures else f"{len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
