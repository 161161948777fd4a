#!/bin/sh
# factors regress on generated data: 500 tickers over 2,520 weekdays (1.26 million price rows),
# a 500-name portfolio and a factors file of five known factors on every weekday. Generates the
# data in a temporary directory, runs the regression three times (the first run also warms the
# page cache), prints the wall time and peak memory of each run, and removes the data. Prints,
# never asserts.
set -eu
. "$(dirname "$0")/lib.sh"
bench_start bench_regress regress "${1:-build/release}"
tickers=${TM_REGRESS_BENCH_TICKERS:-500}
days=${TM_REGRESS_BENCH_DAYS:-2520}
/usr/bin/python3 - "$dir" "$tickers" "$days" <<'PY'
import datetime, random, sys
out, tickers, days = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(11)
names = ["T%04d" % j for j in range(tickers)]
beta = [[rng.uniform(-1, 1.5) for _ in range(5)] for _ in names]
close = [rng.uniform(20, 200) for _ in names]
day = datetime.date(2014, 1, 6)
with open(out + "/prices.csv", "w") as prices, open(out + "/factors.csv", "w") as factors:
    prices.write("date,ticker,close\n")
    factors.write("date,F1,F2,F3,F4,F5\n")
    written = 0
    while written < days:
        if day.weekday() < 5:
            f = [rng.gauss(0, 0.01) for _ in range(5)]
            iso = day.isoformat()
            factors.write(iso + "," + ",".join("%.6f" % v for v in f) + "\n")
            lines = []
            for j, name in enumerate(names):
                close[j] *= 1 + sum(b * v for b, v in zip(beta[j], f)) + rng.gauss(0, 0.01)
                lines.append("%s,%s,%.4f\n" % (iso, name, close[j]))
            prices.write("".join(lines))
            written += 1
        day += datetime.timedelta(days=1)
with open(out + "/portfolio.csv", "w") as f:
    f.write("ticker,weight\n")
    for name in names:
        f.write("%s,%.6f\n" % (name, rng.random()))
PY
ls -l "$dir/prices.csv" | awk '{ printf "prices: '"$tickers"' tickers x '"$days"' weekdays, %.1f MB\n", $5 / 1e6 }'
time_three_runs "" "$bin" factors regress --prices "$dir/prices.csv" --factors "$dir/factors.csv" \
  --portfolio "$dir/portfolio.csv" --out "$dir/out"
