#!/usr/bin/python3
"""Cross-checks `tallowmere factors fit` against an independent computation with numpy.

A 30-ticker, 500-weekday price file with five latent factors is generated here (one ticker
misses one day, which drops that date for every ticker), the fit is run with a portfolio file,
and the log returns, standardisation, correlation matrix, eigenpairs (with the program's sign
rule), explained-variance ratios, factor returns, portfolio contributions and outlier days are
recomputed with numpy and compared with factors.json, attribution.csv, exposures.csv and
outliers.csv: within a relative 1e-9 for model values, exactly for dates, counts and order.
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

TICKERS = 30
DAYS = 500
K = 5
RTOL = 1e-9


def generate(path_prices, path_weights):
    rng = np.random.default_rng(20240105)
    names = [f"T{j:02d}" for j in range(TICKERS)]
    # Distinct factor variances keep the leading eigenvalues well apart.
    factor_scale = np.array([0.020, 0.012, 0.008, 0.005, 0.003])
    exposures = rng.normal(size=(TICKERS, 5))
    close = 50.0 + 100.0 * rng.random(TICKERS)
    day = datetime.date(2022, 1, 3)  # a Monday
    rows = []
    written = 0
    while written < DAYS:
        if day.weekday() < 5:
            if written > 0:
                shocks = rng.normal(size=5) * factor_scale
                close = close * np.exp(exposures @ shocks + 0.004 * rng.normal(size=TICKERS))
            for j, name in enumerate(names):
                if name == "T07" and written == 250:
                    continue  # a missing price
                rows.append((day.isoformat(), name, float(close[j])))
            written += 1
        day += datetime.timedelta(days=1)
    order = rng.permutation(len(rows))  # the file order must not matter
    with open(path_prices, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["date", "ticker", "close"])
        for i in order:
            d, t, c = rows[i]
            w.writerow([d, t, repr(c)])
    weights = rng.random(TICKERS) - 0.2
    with open(path_weights, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["ticker", "weight"])
        for j, name in enumerate(names):
            w.writerow([name, repr(float(weights[j]))])
        w.writerow(["NOT_IN_MODEL", "5.0"])
    return rows, {names[j]: float(weights[j]) for j in range(TICKERS)}


def expected_model(rows, weights):
    by_ticker = {}
    for d, t, c in rows:
        by_ticker.setdefault(t, []).append((datetime.date.fromisoformat(d), c))
    tickers = sorted(by_ticker)
    returns = {}
    for t in tickers:
        series = sorted(by_ticker[t], key=lambda p: p[0])
        r = {}
        for (d0, c0), (d1, c1) in zip(series, series[1:]):
            if not c0 <= 0 and d0 < d1 and d1 not in r:
                r[d1] = math.log(c1 / c0)
        returns[t] = r
    dates = [d for d in sorted(returns[tickers[0]]) if all(d in returns[t] for t in tickers)]
    R = np.array([[returns[t][d] for t in tickers] for d in dates])
    n, m = R.shape
    mean = R.mean(axis=0)
    dev = R.std(axis=0, ddof=1)
    dev[dev <= 1e-12] = 1.0
    Z = (R - mean) / dev
    C = Z.T @ Z / (n - 1)
    values, vectors = np.linalg.eigh(C)
    order = sorted(range(m), key=lambda i: -values[i])
    k = max(1, min(K, m))
    total = sum(max(v, 0.0) for v in values)
    ratios = [max(values[i], 0.0) / total for i in order[:k]]
    L = np.zeros((m, k))
    for f in range(k):
        v = vectors[:, order[f]].copy()
        # The program's sign rule: the entry of largest magnitude is positive (the first such
        # entry when magnitudes tie within a relative 1e-9).
        largest = np.max(np.abs(v))
        first = next(i for i in range(m) if abs(v[i]) >= largest * (1 - 1e-9))
        if v[first] < 0:
            v = -v
        L[:, f] = v
    F = Z @ L
    w = np.array([weights.get(t, 0.0) for t in tickers])
    w = w / w.sum()
    port = Z @ w
    contrib = F * (L.T @ w)
    residual = port - contrib.sum(axis=1)
    outliers = sorted(range(n), key=lambda t: -abs(residual[t]))[:15]
    return {
        "dates": [d.isoformat() for d in dates], "tickers": tickers, "k": k, "ratios": np.array(ratios),
        "Z": Z, "L": L, "F": F, "contrib": contrib, "residual": residual, "outliers": outliers,
    }


def close_enough(name, got, want, failures):
    got = np.asarray(got, dtype=float)
    want = np.asarray(want, dtype=float)
    if got.shape != want.shape:
        failures.append(f"{name}: shape {got.shape}, expected {want.shape}")
        return
    scale = max(1.0, float(np.max(np.abs(want)))) if want.size else 1.0
    worst = float(np.max(np.abs(got - want))) / scale if want.size else 0.0
    if not worst <= RTOL:
        failures.append(f"{name}: largest relative difference {worst:.3e} exceeds {RTOL:g}")


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--source-dir", required=True)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tm_factor_crosscheck_")
    prices, portfolio, out = (os.path.join(work, n) for n in ("prices.csv", "portfolio.csv", "out"))
    rows, weights = generate(prices, portfolio)
    run = subprocess.run([opts.binary, "factors", "fit", "--prices", prices, "--portfolio", portfolio,
                          "--k", str(K), "--out", out], capture_output=True, text=True)
    if run.returncode != 0:
        print(f"factors fit failed with status {run.returncode}:\n{run.stderr}")
        return 1

    want = expected_model(rows, weights)
    failures = []
    with open(os.path.join(out, "factors.json")) as f:
        summary = json.load(f)
    model = summary["model"]
    if model["dates"] != want["dates"]:
        failures.append("dates differ")
    if len(model["dates"]) != DAYS - 2:
        failures.append(f"{len(model['dates'])} model dates, expected {DAYS - 2}")
    if model["tickers"] != want["tickers"]:
        failures.append("tickers differ")
    if model["k"] != want["k"]:
        failures.append(f"k {model['k']}, expected {want['k']}")
    close_enough("explained_variance_ratio", model["explained_variance_ratio"], want["ratios"], failures)
    close_enough("standardized_returns", model["standardized_returns"], want["Z"], failures)
    close_enough("loadings", model["loadings"], want["L"], failures)
    close_enough("factor_returns", model["factor_returns"], want["F"], failures)

    got_outliers = [o["date"] for o in summary["top_outliers"]]
    want_outliers = [want["dates"][t] for t in want["outliers"]]
    if got_outliers != want_outliers:
        failures.append(f"outlier days {got_outliers}, expected {want_outliers}")
    close_enough("outlier residuals", [o["residual"] for o in summary["top_outliers"]],
                 [want["residual"][t] for t in want["outliers"]], failures)

    # The CSV files carry eight decimals: they agree with the model within half a unit of the
    # last place (plus the model tolerance).
    def close_to_8(name, got, want_values):
        got = np.array([[float(x) for x in row] for row in got])
        diff = float(np.max(np.abs(got - np.asarray(want_values)))) if got.size else 0.0
        if not diff <= 0.5e-8 + 1e-9:
            failures.append(f"{name}: largest difference {diff:.3e} beyond the eight printed decimals")

    attribution = read_csv(os.path.join(out, "attribution.csv"))
    header = ["date"] + [f"factor_{f}_contrib" for f in range(1, K + 1)] + ["total_factor_contrib"]
    if attribution[0] != header:
        failures.append(f"attribution header {attribution[0]}")
    if [r[0] for r in attribution[1:]] != want["dates"]:
        failures.append("attribution dates differ")
    close_to_8("attribution contributions", [r[1:K + 1] for r in attribution[1:]], want["contrib"])
    close_to_8("attribution totals", [r[K + 1:] for r in attribution[1:]], want["contrib"].sum(axis=1, keepdims=True))

    exposures = read_csv(os.path.join(out, "exposures.csv"))
    if [r[0] for r in exposures[1:]] != want["tickers"]:
        failures.append("exposure tickers differ")
    close_to_8("exposures", [r[1:] for r in exposures[1:]], want["L"])

    outliers = read_csv(os.path.join(out, "outliers.csv"))
    if [r[0] for r in outliers[1:]] != want_outliers:
        failures.append("outliers.csv days differ")
    close_to_8("outliers.csv", [r[1:] for r in outliers[1:]],
               [[want["residual"][t], abs(want["residual"][t])] for t in want["outliers"]])

    if failures:
        print("factor cross-check failed (work directory kept: " + work + ")")
        for f in failures:
            print("  " + f)
        return 1
    shutil.rmtree(work)
    print(f"factor cross-check passed: {len(model['dates'])} dates, {len(model['tickers'])} tickers, k={model['k']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
