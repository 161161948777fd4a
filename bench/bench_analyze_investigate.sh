#!/bin/sh
# analyze-investigate on the 10-million-row order-lines dataset of bench/gen_order_lines.cc (about
# 0.9 GB, two years of orders, written to a temporary directory and removed afterwards), comparing
# the second half of 2024 with its first half, side by side with the same job in DuckDB on 8
# threads. The automatic selection takes two identifier distinct counts (customer_id, order_id),
# two categorical distinct counts (category, channel) and two numeric drivers (sum(cost),
# avg(unit_price)); the job totals the metric and every driver in each window, fits revenue on the
# numeric drivers over the dated records, and, as the residual is large enough, correlates the
# row residuals with quantity and finds the strongest mean residual among the values of region,
# product and notes. The commands take turns, TM_BENCH_RUNS rounds (default 3), so that each meets
# the same load on a shared machine; prints each run's wall time, CPU time and peak memory, then
# the medians and their ratio. Then three runs with typed drivers (--drivers quantity,unit_price).
# Prints, never asserts.
#
# Target on an 8-core workstation: tallowmere's median at most 0.7 times DuckDB-8's and its peak
# memory at most 400 MiB.
#
# TM_BENCH_DUCKDB names the DuckDB command (a program that runs the SQL text given as its one
# argument, with THREADS threads); without it only tallowmere runs. TM_BENCH_BASELINE names
# another tallowmere binary to run in the same rotation (before and after a change).
# TM_INVESTIGATE_BENCH_ROWS changes the size.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_analyze_investigate investigate "${1:-build/release}"
rows=${TM_INVESTIGATE_BENCH_ROWS:-10000000}
runs=${TM_BENCH_RUNS:-3}

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/gen_order_lines.cc"
"$dir/gen_order_lines" "$rows" > "$dir/orders.csv"
sync
cat "$dir/orders.csv" > /dev/null
ls -l "$dir/orders.csv" | awk '{ printf "orders: '"$rows"' rows, %.1f MB\n", $5 / 1e6 }'
windows="--date-column order_date --current-start 2024-07-01 --current-end 2024-12-31
  --previous-start 2024-01-01 --previous-end 2024-06-30"

# The same job in SQL, as DuckDB runs it best: one scan for the window totals, the drivers and the
# normal equations of the fit of revenue on cost and unit_price (solved by Cramer's rule on the
# 3 x 3 system), then two for the residuals (their correlation with quantity, and the strongest
# value of region, product and notes through grouping sets).
dated="(SELECT *, order_date BETWEEN DATE '2024-07-01' AND DATE '2024-12-31' AS cur,
  order_date BETWEEN DATE '2024-01-01' AND DATE '2024-06-30' AS prev
  FROM read_csv('$dir/orders.csv', header = true))"
# Per window: the metric, the records, and each driver.
per_window() {
  echo "sum(revenue) FILTER ($1), count(*) FILTER ($1), count(DISTINCT customer_id) FILTER ($1),
  count(DISTINCT order_id) FILTER ($1), count(DISTINCT category) FILTER ($1),
  count(DISTINCT channel) FILTER ($1), sum(cost) FILTER ($1), avg(unit_price) FILTER ($1)"
}
fitted="(cur OR prev) AND revenue IS NOT NULL"
residuals="(SELECT *, revenue - (b0 + b1 * coalesce(cost, 0) + b2 * coalesce(unit_price, 0)) AS res
  FROM $dated, f WHERE $fitted)"
sql="CREATE TEMP TABLE s AS SELECT $(per_window cur), $(per_window prev),
    count(*) FILTER ($fitted) AS n, sum(cost) FILTER ($fitted) AS sc, sum(unit_price) FILTER ($fitted) AS su,
    sum(cost * cost) FILTER ($fitted) AS scc, sum(cost * unit_price) FILTER ($fitted) AS scu,
    sum(unit_price * unit_price) FILTER ($fitted) AS suu, sum(revenue) FILTER ($fitted) AS sy,
    sum(cost * revenue) FILTER ($fitted) AS scy, sum(unit_price * revenue) FILTER ($fitted) AS suy
  FROM $dated;
CREATE TEMP TABLE f AS SELECT
    (sy * (scc * suu - scu * scu) - sc * (scy * suu - scu * suy) + su * (scy * scu - scc * suy)) / d AS b0,
    (n * (scy * suu - scu * suy) - sy * (sc * suu - scu * su) + su * (sc * suy - scy * su)) / d AS b1,
    (n * (scc * suy - scy * scu) - sc * (sc * suy - scy * su) + sy * (sc * scu - scc * su)) / d AS b2
  FROM (SELECT *, n * (scc * suu - scu * scu) - sc * (sc * suu - scu * su) + su * (sc * scu - scc * su) AS d FROM s);
SELECT corr(quantity, res) FROM $residuals;
SELECT max(sqrt(n) * abs(m)) FROM (SELECT count(*) AS n, avg(res) AS m FROM $residuals
  GROUP BY GROUPING SETS ((region), (product), (notes)) HAVING count(*) >= 3)"

baseline=${TM_BENCH_BASELINE:-}
peer=$(peer_command)
for run in $(seq "$runs"); do
  echo "round $run"
  if [ -n "$baseline" ]; then
    # shellcheck disable=SC2086
    timed_run baseline "$baseline" analyze-investigate --input "$dir/orders.csv" --metric revenue $windows \
      --output-format json --out "$dir/baseline.json"
  fi
  # shellcheck disable=SC2086
  timed_run tallowmere "$bin" analyze-investigate --input "$dir/orders.csv" --metric revenue $windows \
    --output-format json --out "$dir/investigate.json"
  if [ -n "$peer" ]; then
    # shellcheck disable=SC2086
    timed_run duckdb env THREADS=8 $peer "$sql"
  fi
done
if [ -n "$baseline" ] && ! cmp -s "$dir/baseline.json" "$dir/investigate.json"; then
  echo "note: the baseline's report differs from tallowmere's"
fi
side_by_side_summary 0.7 400

# shellcheck disable=SC2086
time_three_runs "typed drivers: " "$bin" analyze-investigate --input "$dir/orders.csv" --metric revenue $windows \
  --drivers quantity,unit_price --output-format json --out "$dir/typed.json"
