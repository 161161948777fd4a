#!/bin/sh
# analyze-drivers on two snapshots of 5 million order lines each (the two halves of the
# 10-million-row order-lines dataset of bench/gen_order_lines.cc, about 0.46 GB apiece, written to
# a temporary directory and removed afterwards), side by side with the same job in DuckDB on 8
# threads: read both files; fit revenue as the product and the quotient of every pair of the four
# other numeric columns (order_id, quantity, unit_price, cost); split the change by the chosen
# identity (quantity * unit_price); and correlate the row residuals with the other numeric columns
# and find the strongest mean residual among the values of each text column. tallowmere makes that
# residual search only when the residual is large enough, which here it is not (+11,916, 0.0005% of
# the base: below the noise bound), so it never reads the six text columns (they are read in a
# second pass only for the search); DuckDB's SQL below makes the search anyway. The commands take
# turns, TM_BENCH_RUNS rounds (default 3), so that each meets the same load on a shared machine;
# prints each run's wall time, CPU time and peak memory, then the medians and their ratio. Prints,
# never asserts.
#
# Target on an 8-core workstation: tallowmere's median at most 0.45 times DuckDB-8's and its peak
# memory at most 400 MiB.
#
# TM_BENCH_DUCKDB names the DuckDB command (a program that runs the SQL text given as its one
# argument, with THREADS threads); without it only tallowmere runs. TM_BENCH_BASELINE names
# another tallowmere binary to run in the same rotation (before and after a change).
# TM_DRIVERS_BENCH_ROWS changes the size (rows of the whole dataset).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_drivers drivers "${1:-build/release}"
rows=${TM_DRIVERS_BENCH_ROWS:-10000000}
runs=${TM_BENCH_RUNS:-3}
half=$((rows / 2))

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/gen_order_lines.cc"
"$dir/gen_order_lines" "$rows" > "$dir/all.csv"
split_halves "$rows"
# Written just now: flushed before the first timed run, and read once so that every run finds
# the files in the page cache.
sync
cat "$dir/base.csv" "$dir/new.csv" > /dev/null
bytes=$(cat "$dir/base.csv" "$dir/new.csv" | wc -c)
echo "dataset: 2 x $half rows, $(awk "BEGIN { printf \"%.1f\", $bytes / 1e6 }") MB"

# The same job in SQL, as DuckDB runs it best: one scan of both files for the fits and the split,
# then two for the residuals (their correlations, and the strongest value of each text column
# through grouping sets).
both="(SELECT 0 AS side, * FROM read_csv('$dir/base.csv', header = true)
  UNION ALL SELECT 1 AS side, * FROM read_csv('$dir/new.csv', header = true))"
# A fit's error sum over the rows it takes (a metric of 0 and a quotient by 0 are passed over).
fit() {
  echo "sum(abs($1 * $2 - revenue) / abs(revenue)) FILTER (abs(revenue) > 1e-12 AND $1 IS NOT NULL AND $2 IS NOT NULL),
  sum(abs($1 / $2 - revenue) / abs(revenue)) FILTER (abs(revenue) > 1e-12 AND $1 IS NOT NULL AND abs($2) > 1e-12)"
}
per_side() {
  echo "sum(revenue) FILTER (side = $1), sum(quantity) FILTER (side = $1), avg(unit_price) FILTER (side = $1),
  sum(quantity * unit_price) FILTER (side = $1)"
}
residuals="(SELECT *, revenue - quantity * unit_price AS res FROM $both
  WHERE revenue IS NOT NULL AND quantity IS NOT NULL AND unit_price IS NOT NULL)"
sql="SELECT $(fit order_id quantity), $(fit order_id unit_price), $(fit order_id cost), $(fit quantity unit_price),
  $(fit quantity cost), $(fit unit_price cost), $(per_side 0), $(per_side 1) FROM $both;
SELECT corr(order_id, res), corr(cost, res) FROM $residuals;
SELECT max(sqrt(n) * abs(m)) FROM (SELECT count(*) AS n, avg(res) AS m FROM $residuals
  GROUP BY GROUPING SETS ((region), (channel), (category), (product), (customer_id), (notes)) HAVING count(*) >= 3)"

baseline=${TM_BENCH_BASELINE:-}
peer=$(peer_command)
for run in $(seq "$runs"); do
  echo "round $run"
  if [ -n "$baseline" ]; then
    timed_run baseline "$baseline" analyze-drivers --input "$dir/base.csv" --input-new "$dir/new.csv" \
      --metric revenue --output-format json --out "$dir/baseline.json"
  fi
  timed_run tallowmere "$bin" analyze-drivers --input "$dir/base.csv" --input-new "$dir/new.csv" \
    --metric revenue --output-format json --out "$dir/drivers.json"
  if [ -n "$peer" ]; then
    # shellcheck disable=SC2086
    timed_run duckdb env THREADS=8 $peer "$sql"
  fi
done
if [ -n "$baseline" ] && ! cmp -s "$dir/baseline.json" "$dir/drivers.json"; then
  echo "note: the baseline's report differs from tallowmere's"
fi
side_by_side_summary 0.45 400
