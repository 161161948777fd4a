#!/usr/bin/python3
"""Cross-checks `tallowmere factors regress` against an independent computation with numpy.

A 25-ticker price file over 300 weekdays (with Saturday rows that the run drops, a ticker that
misses a day, and rows in shuffled order) and a factors file with three known factors (plus a
weekend row, dates outside the prices and a repeated date) are generated here. The portfolio
file weights a ticker twice (the last weight counts) and names a ticker without prices. The
portfolio returns, the least-squares fit (numpy's SVD-based solver, not normal equations), r2,
the residual deviation and the residuals are recomputed and compared with regression.json and
regression_residuals.csv: within a relative 1e-9 for the coefficients and fit measures, within
the ten printed decimals for the residual file, and exactly for dates and counts.
"""
import argparse
import csv
import datetime
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

TICKERS = 25
DAYS = 300
FACTORS = ["MKT", "SMB", "HML"]
RTOL = 1e-9


def generate(path_prices, path_factors, path_weights):
    rng = np.random.default_rng(20240311)
    names = [f"T{j:02d}" for j in range(TICKERS)]
    exposures = rng.normal(size=(TICKERS, len(FACTORS)))
    close = 20.0 + 80.0 * rng.random(TICKERS)
    day = datetime.date(2023, 1, 2)  # a Monday
    rows, factor_rows = [], []
    written = 0
    while written < DAYS:
        weekday = day.weekday() < 5
        values = rng.normal(size=len(FACTORS)) * np.array([0.01, 0.006, 0.004])
        if written > 0:
            close = close * np.exp(0.0002 + exposures @ values + 0.003 * rng.normal(size=TICKERS))
        if weekday or day.weekday() == 5:
            for j, name in enumerate(names):
                if name == "T03" and written == 100:
                    continue  # a missing price: no return on this day and the next
                rows.append((day.isoformat(), name, float(close[j])))
            factor_rows.append((day.isoformat(), [float(v) for v in values]))
        if weekday:
            written += 1
        day += datetime.timedelta(days=1)
    order = rng.permutation(len(rows))
    with open(path_prices, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["date", "ticker", "close"])
        for i in order:
            d, t, c = rows[i]
            w.writerow([d, t, repr(c)])
    # Factors: a date before the prices, the rows in date order with one weekday given three
    # times (first with values that the later rows replace; the date is used every time, with
    # the last row's values), and a date after the prices.
    twice = next(i for i in range(150, len(factor_rows))
                 if datetime.date.fromisoformat(factor_rows[i][0]).weekday() < 5)
    date, values = factor_rows[twice]
    listed = ([("2022-12-30", [0.5, 0.5, 0.5])] + factor_rows[:twice] + [(date, [7.0, 7.0, 7.0]), (date, values)]
              + factor_rows[twice + 1:] + [(date, values), ("2030-01-01", [0.1, 0.2, 0.3])])
    with open(path_factors, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["date"] + FACTORS)
        for d, v in listed:
            w.writerow([d] + [repr(x) for x in v])
    weights = rng.random(TICKERS) - 0.2
    with open(path_weights, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["ticker", "weight"])
        w.writerow(["T05", "100.0"])  # replaced by the later T05 row
        for j, name in enumerate(names):
            w.writerow([name, repr(float(weights[j]))])
        w.writerow(["NO_PRICES", "5.0"])
    return rows, listed, {names[j]: float(weights[j]) for j in range(TICKERS)}


def expected_fit(rows, listed, weights):
    by_ticker = {}
    for d, t, c in rows:
        date = datetime.date.fromisoformat(d)
        if date.weekday() >= 5:
            continue  # weekend rows are dropped without --include-weekends
        by_ticker.setdefault(t, []).append((date, c))
    returns = {}
    for t, series in by_ticker.items():
        series.sort(key=lambda p: p[0])
        returns[t] = {d1: math.log(c1 / c0) for (d0, c0), (d1, c1) in zip(series, series[1:]) if c0 > 0 and d0 < d1}
    total = sum(weights[t] for t in by_ticker)
    values = {}
    for d, v in listed:
        values[datetime.date.fromisoformat(d)] = v  # the last row of a date counts
    dates, y, x = [], [], []
    for d, _ in listed:
        date = datetime.date.fromisoformat(d)
        present = [t for t in by_ticker if date in returns[t]]
        if not present:
            continue
        dates.append(d)
        y.append(sum(weights[t] / total * returns[t][date] for t in present))
        x.append(values[date])
    y = np.array(y)
    X = np.column_stack([np.ones(len(y)), np.array(x)])
    b, *_ = np.linalg.lstsq(X, y, rcond=None)
    fitted = X @ b
    residual = y - fitted
    sst = float(np.sum((y - y.mean()) ** 2))
    ssr = float(np.sum(residual ** 2))
    return {
        "dates": dates, "y": y, "fitted": fitted, "residual": residual, "alpha": b[0], "beta": b[1:],
        "r2": 1.0 - ssr / sst, "residual_std": math.sqrt(ssr / max(len(y) - len(FACTORS) - 1, 1)),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tm_regress_crosscheck_")
    prices, factors, portfolio, out = (os.path.join(work, n) for n in
                                       ("prices.csv", "factors.csv", "portfolio.csv", "out"))
    rows, listed, weights = generate(prices, factors, portfolio)
    run = subprocess.run([opts.binary, "factors", "regress", "--prices", prices, "--factors", factors,
                          "--portfolio", portfolio, "--out", out], capture_output=True, text=True)
    if run.returncode != 0:
        print(f"factors regress failed with status {run.returncode}:\n{run.stderr}")
        return 1

    want = expected_fit(rows, listed, weights)
    n = len(want["dates"])
    failures = []

    def close(name, got, expected):
        scale = max(1.0, abs(expected))
        if not abs(got - expected) / scale <= RTOL:
            failures.append(f"{name}: {got!r}, expected {expected!r}")

    with open(os.path.join(out, "regression.json")) as f:
        summary = json.load(f)
    if list(summary) != sorted(summary) or list(summary["beta"]) != sorted(FACTORS):
        failures.append(f"keys not sorted: {list(summary)}, {list(summary['beta'])}")
    if summary["method"] != "ols_known_factor_regression":
        failures.append(f"method {summary['method']!r}")
    if summary["observations"] != n:
        failures.append(f"observations {summary['observations']}, expected {n}")
    close("alpha", summary["alpha"], want["alpha"])
    for i, name in enumerate(FACTORS):
        close(f"beta {name}", summary["beta"][name], want["beta"][i])
    close("r2", summary["r2"], want["r2"])
    close("residual_std", summary["residual_std"], want["residual_std"])

    expected_line = f"Known-factor regression fit: observations={n}, r2={want['r2']:.4f}"
    if run.stdout.splitlines()[-1:] != [expected_line]:
        failures.append(f"last line {run.stdout.splitlines()[-1:]}, expected {expected_line!r}")

    with open(os.path.join(out, "regression_residuals.csv"), newline="") as f:
        table = list(csv.reader(f))
    if table[0] != ["date", "portfolio_return", "fitted_return", "residual"]:
        failures.append(f"residuals header {table[0]}")
    if [r[0] for r in table[1:]] != want["dates"]:
        failures.append("residual dates differ")
    else:
        got = np.array([[float(v) for v in r[1:]] for r in table[1:]])
        expected = np.column_stack([want["y"], want["fitted"], want["residual"]])
        diff = float(np.max(np.abs(got - expected)))
        if not diff <= 0.5e-10 + 1e-12:
            failures.append(f"residual file: largest difference {diff:.3e} beyond the ten printed decimals")

    if failures:
        print("regression cross-check failed (work directory kept: " + work + ")")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print(f"regression cross-check passed: {n} observations, r2={summary['r2']:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
