#!/usr/bin/python3
"""The job of `tallowmere factors fit` written with numpy: the reference of bench_factors.sh.

Usage: factors_numpy.py PRICES PORTFOLIO OUT_DIR K

Reads the prices (date,ticker,close) and the portfolio (ticker,weight), drops weekend rows,
pivots the closes to one row per date and one column per ticker, takes the daily log returns on
the dates every ticker shares, standardises them, decomposes Z'Z / (n - 1) with numpy's
symmetric eigensolver (LAPACK through numpy.linalg.eigh: every eigenpair, numpy has no call for a
few), keeps the k largest with the program's sign rule, computes the factor returns, the
portfolio's contributions and its 15 largest residual days, and writes the same four files
(factors.json compact, through the json module's C encoder). Prints one line with the time of
each phase and the BLAS and LAPACK libraries the process loaded. Expects what the benchmark
generates: a price for every ticker on every weekday.
"""
import csv
import datetime
import json
import os
import sys
import time

import numpy as np


def read_prices(path):
    dates, tickers, closes = {}, {}, []
    date_of, ticker_of = [], []
    with open(path, newline="") as f:
        rows = csv.reader(f)
        next(rows)
        for d, t, c in rows:
            date_of.append(dates.setdefault(d, len(dates)))
            ticker_of.append(tickers.setdefault(t, len(tickers)))
            closes.append(float(c))
    return dates, tickers, np.array(date_of), np.array(ticker_of), np.array(closes)


def pivot(dates, tickers, date_of, ticker_of, closes):
    """Closes by (weekday date ascending, ticker in byte order)."""
    date_names = sorted(d for d in dates if datetime.date.fromisoformat(d).weekday() < 5)
    ticker_names = sorted(tickers, key=lambda t: t.encode())
    date_rank = np.full(len(dates), -1)
    for i, d in enumerate(date_names):
        date_rank[dates[d]] = i
    ticker_rank = np.empty(len(tickers), dtype=int)
    for j, t in enumerate(ticker_names):
        ticker_rank[tickers[t]] = j
    rows = date_rank[date_of]
    keep = rows >= 0
    prices = np.full((len(date_names), len(ticker_names)), np.nan)
    prices[rows[keep], ticker_rank[ticker_of[keep]]] = closes[keep]
    return date_names, ticker_names, prices


def standardised_returns(prices):
    returns = np.log(prices[1:] / prices[:-1])
    shared = ~np.isnan(returns).any(axis=1)
    r = returns[shared]
    dev = r.std(axis=0, ddof=1)
    dev[dev <= 1e-12] = 1.0
    z = (r - r.mean(axis=0)) / dev
    return shared, z


def leading_factors(c, k):
    values, vectors = np.linalg.eigh(c)
    order = np.argsort(-values, kind="stable")[:k]
    ratios = np.maximum(values[order], 0.0) / np.maximum(values, 0.0).sum()
    loadings = vectors[:, order].copy()
    for f in range(k):
        v = loadings[:, f]
        largest = np.abs(v).max()
        first = int(np.argmax(np.abs(v) >= largest * (1 - 1e-9)))
        if v[first] < 0:
            loadings[:, f] = -v
    return ratios, loadings


def write_csv(path, header, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        w.writerows(rows)


def write(out, dates, tickers, k, ratios, factor_returns, loadings, z, contributions, outliers, residual):
    os.makedirs(out, exist_ok=True)
    top = [{"date": dates[t], "residual": float(residual[t]), "abs_residual": float(abs(residual[t]))}
           for t in outliers]
    summary = {"model": {"dates": dates, "tickers": tickers, "k": k,
                         "explained_variance_ratio": ratios.tolist(), "factor_returns": factor_returns.tolist(),
                         "loadings": loadings.tolist(), "standardized_returns": z.tolist()},
               "top_outliers": top}
    with open(os.path.join(out, "factors.json"), "w") as f:
        json.dump(summary, f)
    fmt = lambda v: "%.8f" % v  # noqa: E731
    write_csv(os.path.join(out, "exposures.csv"), ["ticker"] + [f"factor_{f + 1}" for f in range(k)],
              ([t] + [fmt(v) for v in row] for t, row in zip(tickers, loadings)))
    write_csv(os.path.join(out, "attribution.csv"),
              ["date"] + [f"factor_{f + 1}_contrib" for f in range(k)] + ["total_factor_contrib"],
              ([d] + [fmt(v) for v in row] + [fmt(row.sum())] for d, row in zip(dates, contributions)))
    write_csv(os.path.join(out, "outliers.csv"), ["date", "residual", "abs_residual"],
              ([o["date"], fmt(o["residual"]), fmt(o["abs_residual"])] for o in top))


def blas_libraries():
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "blas" in line or "lapack" in line}
    return ", ".join(sorted(os.path.realpath(p) for p in paths if p.startswith("/"))) or "none found"


def main():
    prices_path, portfolio_path, out, k = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    clock = [time.perf_counter()]
    phases = []

    def lap(name):
        clock.append(time.perf_counter())
        phases.append(f"{name} {clock[-1] - clock[-2]:.2f} s")

    dates, tickers, date_of, ticker_of, closes = read_prices(prices_path)
    date_names, ticker_names, prices = pivot(dates, tickers, date_of, ticker_of, closes)
    lap("read+pivot")
    shared, z = standardised_returns(prices)
    model_dates = [d for d, keep in zip(date_names[1:], shared) if keep]
    lap("returns+standardise")
    c = z.T @ z / (z.shape[0] - 1)
    lap("Z'Z")
    k = max(1, min(k, len(ticker_names)))
    ratios, loadings = leading_factors(c, k)
    lap("eigh")
    factor_returns = z @ loadings
    with open(portfolio_path, newline="") as f:
        rows = csv.reader(f)
        next(rows)
        weight = {t: float(w) for t, w in rows}
    w = np.array([weight.get(t, 0.0) for t in ticker_names])
    w /= w.sum()
    contributions = factor_returns * (loadings.T @ w)
    residual = z @ w - contributions.sum(axis=1)
    outliers = np.argsort(-np.abs(residual), kind="stable")[:15]
    write(out, model_dates, ticker_names, k, ratios, factor_returns, loadings, z, contributions, outliers,
          residual)
    lap("attribution+write")
    print("numpy phases: " + ", ".join(phases) + "; BLAS/LAPACK: " + blas_libraries())


if __name__ == "__main__":
    main()
