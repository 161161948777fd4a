#!/bin/sh
# analyze-investigate on a generated order file: 2 million orders over two months (~110 MB) with
# identifier, categorical and numeric columns. Generates the data in a temporary directory, then
# runs three times each: the automatic selection (two identifier distinct counts, two categorical
# distinct counts, two numeric drivers in the regression; the first run also warms the page cache)
# and two typed numeric drivers. Prints the wall time and peak memory of each run, and removes the
# data. Prints, never asserts.
set -eu
. "$(dirname "$0")/lib.sh"
bench_start bench_analyze_investigate investigate "${1:-build/release}"
rows=${TM_INVESTIGATE_BENCH_ROWS:-2000000}
/usr/bin/python3 - "$dir/orders.csv" "$rows" <<'PY'
import random, sys
path, rows = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
regions = ["North", "South", "East", "West", "Central"]
channels = ["web", "store", "partner", "phone"]
half = rows // 2
with open(path, "w") as f:
    f.write("order_id,customer_id,order_date,region,channel,units,unit_price,discount,revenue\n")
    lines = []
    for i in range(rows):
        month = 1 if i < half else 2
        day = 1 + (i % half) * 28 // half
        units = rng.randint(1, 9)
        price = rng.choice((19.5, 24.0, 31.25)) * (1.0 if month == 1 else 1.08)
        discount = rng.choice((0, 0, 5, 10))
        region = regions[rng.randrange(5)]
        revenue = units * price - discount + (40 if month == 2 and region == "West" else 0)
        lines.append("O%08d,C%06d,2024-%02d-%02d,%s,%s,%d,%.2f,%d,%.2f\n" % (
            i, rng.randrange(200000), month, day, region, channels[rng.randrange(4)], units, price,
            discount, revenue))
        if len(lines) == 100000:
            f.write("".join(lines))
            lines = []
    f.write("".join(lines))
PY
ls -l "$dir/orders.csv" | awk '{ printf "orders: '"$rows"' rows, %.1f MB\n", $5 / 1e6 }'
windows="--current-start 2024-02-01 --current-end 2024-02-29 --previous-start 2024-01-01 --previous-end 2024-01-31"
run() {
  label=$1
  shift
  time_three_runs "$label: " "$bin" analyze-investigate --input "$dir/orders.csv" --metric revenue $windows \
    --out "$dir/out/report.md" "$@"
}
run "automatic drivers"
run "typed drivers" --drivers units,unit_price
