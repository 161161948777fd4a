#!/bin/sh
# analyze-drivers on two generated snapshots of 1 million order rows each (about 41 MB apiece,
# written to a temporary directory and removed afterwards): region, channel, orders,
# avg_order_value, three noise columns and revenue = orders * avg_order_value to the cent, so the
# identity search has six numeric columns to pair. Each workload runs three times; prints wall
# time, CPU time and peak memory (from /usr/bin/time -v). Prints, never asserts.
set -eu
build=${1:-build/release}
bin="$build/tallowmere"
rows=${TM_DRIVERS_BENCH_ROWS:-1000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_drivers_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

generate() {
  # Integer cents throughout, so the file is the same wherever awk prints numbers.
  awk -v rows="$rows" -v seed="$1" -v shift="$2" 'BEGIN {
    srand(seed)
    split("North South East West Central Northeast Southwest Pacific", R, " ")
    split("Online Retail Wholesale Partner Marketplace", C, " ")
    print "region,channel,orders,avg_order_value,discount,coupons,returns,revenue"
    for (i = 0; i < rows; i++) {
      r = R[1 + int(rand() * 8)]; c = C[1 + int(rand() * 5)]
      o = 20 + int(rand() * 300) + shift
      a = 2000 + int(rand() * 6000) - shift * 10
      v = o * a
      printf "%s,%s,%d,%d.%02d,%d,%d,%d,%d.%02d\n", r, c, o, int(a / 100), a % 100,
        int(rand() * 30), int(rand() * 5), int(rand() * 9), int(v / 100), v % 100
    }
  }'
}
generate 1 0 > "$dir/base.csv"
generate 2 5 > "$dir/new.csv"
bytes=$(cat "$dir/base.csv" "$dir/new.csv" | wc -c)
echo "dataset: 2 x $rows rows, $(awk "BEGIN { printf \"%.1f\", $bytes / 1e6 }") MB"

for i in 1 2 3; do
  /usr/bin/time -v -o "$dir/time.txt" "$bin" analyze-drivers --input "$dir/base.csv" \
    --input-new "$dir/new.csv" --metric revenue --output-format json --out "$dir/drivers.json" > /dev/null
  awk -v bytes="$bytes" '
    /Elapsed \(wall clock\)/ {
      n = split($NF, t, ":"); wall = 0
      for (i = 1; i <= n; i++) wall = wall * 60 + t[i]
    }
    /User time/ { user = $NF }
    /System time/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END {
      printf "drivers wall %.2f s  cpu %.2f s  %.0f MB/s  peak %.0f MiB\n",
        wall, user + sys, bytes / wall / 1e6, rss / 1024
    }' "$dir/time.txt"
done
