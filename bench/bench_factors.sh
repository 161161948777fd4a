#!/bin/sh
# factors fit on generated prices: 500 tickers over 2,520 weekdays (1.26 million price rows) and
# a 500-name portfolio. Generates the data in a temporary directory, runs the fit three times
# (the first run also warms the page cache), prints the wall time and peak memory of each run,
# and removes the data. Target on a workstation: at most 1.5 s and 300 MiB. Prints, never asserts.
set -eu
. "$(dirname "$0")/lib.sh"
bench_start bench_factors factors "${1:-build/release}"
tickers=${TM_FACTORS_BENCH_TICKERS:-500}
days=${TM_FACTORS_BENCH_DAYS:-2520}
/usr/bin/python3 - "$dir" "$tickers" "$days" <<'PY'
import datetime, random, sys
out, tickers, days = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
names = ["T%04d" % j for j in range(tickers)]
beta = [rng.uniform(0.5, 1.5) for _ in names]
close = [rng.uniform(20, 200) for _ in names]
day = datetime.date(2014, 1, 6)
with open(out + "/prices.csv", "w") as f:
    f.write("date,ticker,close\n")
    written = 0
    while written < days:
        if day.weekday() < 5:
            market = rng.gauss(0, 0.01)
            iso = day.isoformat()
            lines = []
            for j, name in enumerate(names):
                close[j] *= 1 + beta[j] * market + rng.gauss(0, 0.015)
                lines.append("%s,%s,%.4f\n" % (iso, name, close[j]))
            f.write("".join(lines))
            written += 1
        day += datetime.timedelta(days=1)
with open(out + "/portfolio.csv", "w") as f:
    f.write("ticker,weight\n")
    for name in names:
        f.write("%s,%.6f\n" % (name, rng.random()))
PY
ls -l "$dir/prices.csv" | awk '{ printf "prices: '"$tickers"' tickers x '"$days"' weekdays, %.1f MB\n", $5 / 1e6 }'
time_three_runs "" "$bin" factors fit --prices "$dir/prices.csv" --portfolio "$dir/portfolio.csv" --out "$dir/out"
ls -l "$dir/out" | awk 'NR > 1 { printf "  %s: %.1f MB\n", $9, $5 / 1e6 }'
