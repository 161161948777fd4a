#!/bin/sh
# The analyze command on a generated ~0.9 GB, 10-million-row order-lines dataset (written to a
# temporary directory and removed afterwards), after the generator has warmed the page cache.
#
# First the floor and the scaling of the record pass: `cat` of the file into /dev/null (reading
# every byte once, nothing more), then W1 with --agg sum and W1 as it is (below) on 1, 2, 4 and 8
# threads (TALLOWMERE_THREADS), each the median of TM_BENCH_RUNS runs (default 3), with the
# speed-up of 8 threads over 1 and the ratio to `cat`.
#
# Then the workloads side by side with the same query in DuckDB on 8 threads (the commands take
# turns, TM_BENCH_RUNS rounds, so that each meets the same load on a shared machine; medians):
#   W1 (groups):      --group-by region,channel --metrics revenue,cost --agg median
#                     --percentiles p50,p90
#   customer-product: --metrics revenue --agg median grouped by customer_id,product: about 8.8
#                     million segments of one or a few records each, whose work after the pass
#                     (ordering, ranking and writing a ~1.3 GB report) is most of the run; DuckDB
#                     writes the same groups, counts and medians as tallowmere writes its report:
#                     as JSON, one array of objects (COPY ... (FORMAT JSON, ARRAY true))
#   session:          --metrics revenue --agg median grouped by a session_id column of 2,000,000
#                     values that a second dataset adds to the same records
# and, on tallowmere alone, three runs each of: period (W1 plus an explicit period comparison on
# order_date and --word-freq; the dataset has no name/title column, so no words are counted),
# product (500 segments) and customer (200,000 segments).
#
# Targets on an 8-core workstation, against DuckDB with 8 threads:
#   W1 median:        at most 0.28 times DuckDB, peak memory at most 148 MiB;
#   W1 --agg sum:     at 8 threads at least 5 times faster than at 1 and within 2.5 times `cat`,
#                     peak memory at most 66 MiB;
#   customer-product: at most 0.8 times DuckDB and at most 1 GiB;
#   session:          at most 0.6 times DuckDB and at most 400 MiB.
#
# TM_BENCH_DUCKDB names the DuckDB command (a program that runs the SQL text given as its one
# argument, with THREADS threads); without it only tallowmere runs. TM_BENCH_BASELINE names another
# tallowmere binary to run in the same rotation (before and after a change); the reports of the two
# are compared. TM_ANALYZE_BENCH_ROWS changes the size. Prints, never asserts.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_analyze analyze "${1:-build/release}"
rows=${TM_ANALYZE_BENCH_ROWS:-10000000}
runs=${TM_BENCH_RUNS:-3}
baseline=${TM_BENCH_BASELINE:-}
peer=$(peer_command)
data="$dir/order_lines.csv"

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/gen_order_lines.cc"
"$dir/gen_order_lines" "$rows" > "$data"
# The dataset was just written: flush it now, so that the kernel writing it back does not land
# in the middle of a timed run.
sync
bytes=$(wc -c < "$data")
echo "dataset: $rows rows, $(awk "BEGIN { printf \"%.1f\", $bytes / 1e6 }") MB"

w1="--group-by region,channel --metrics revenue,cost --agg median --percentiles p50,p90"
w1_sum="--group-by region,channel --metrics revenue,cost --agg sum"

# analyze_run NAME BINARY THREADS ARGS...: one timed run of analyze on the dataset, its JSON report
# in $dir/NAME.json.
analyze_run() {
  name=$1 binary=$2 threads=$3
  shift 3
  timed_run "$name" env TALLOWMERE_THREADS="$threads" "$binary" analyze --input "$data" "$@" \
    --output-format json --out "$dir/$name.json"
}

echo "== the floor: cat of the file"
for run in $(seq "$runs"); do
  timed_run cat sh -c 'cat "$1" > /dev/null' sh "$data"
done
floor=$(median_of cat 1)

# Scaling: the runs of each thread count take turns, so that each meets the same load.
for workload in sum median; do
  if [ "$workload" = sum ]; then args=$w1_sum; else args=$w1; fi
  echo "== W1 --agg $workload on 1, 2, 4 and 8 threads"
  for run in $(seq "$runs"); do
    for threads in 1 2 4 8; do
      # shellcheck disable=SC2086
      analyze_run "$workload-$threads" "$bin" "$threads" $args
    done
  done
  for threads in 1 2 4 8; do
    awk -v t="$threads" -v wall="$(median_of "$workload-$threads" 1)" -v peak="$(median_of "$workload-$threads" 2)" \
      -v one="$(median_of "$workload-1" 1)" -v floor="$floor" \
      'BEGIN { printf "median: %d thread(s) wall %.2f s, peak %.0f MiB, %.1fx one thread, %.1fx cat\n",
               t, wall, peak / 1024, one / wall, wall / floor }'
  done
done
echo "targets: --agg sum on 8 threads at least 5x one thread and at most 2.5x cat (peak <= 66 MiB)"

# side_by_side NAME TARGET_RATIO TARGET_MIB SQL ARGS...: the workload in turns with the baseline and
# DuckDB, then the medians (lib.sh).
side_by_side() {
  name=$1 ratio=$2 mib=$3 sql=$4
  shift 4
  echo "== $name"
  rm -f "$dir/tallowmere.runs" "$dir/baseline.runs" "$dir/duckdb.runs"
  for run in $(seq "$runs"); do
    echo "round $run"
    if [ -n "$baseline" ]; then analyze_run baseline "$baseline" 8 "$@"; fi
    analyze_run tallowmere "$bin" 8 "$@"
    # shellcheck disable=SC2086
    if [ -n "$peer" ]; then timed_run duckdb env THREADS=8 $peer "$sql"; fi
  done
  if [ -n "$baseline" ] && ! cmp -s "$dir/baseline.json" "$dir/tallowmere.json"; then
    echo "note: the baseline's report differs from tallowmere's"
  fi
  side_by_side_summary "$ratio" "$mib"
}

csv="read_csv('$data', header = true)"
# shellcheck disable=SC2086
side_by_side "W1 (groups)" 0.28 148 \
  "SELECT region, channel, count(*) AS n, median(revenue), quantile_cont(revenue, 0.9), median(cost),
     quantile_cont(cost, 0.9) FROM $csv GROUP BY region, channel ORDER BY n DESC, region, channel" $w1
side_by_side customer-product 0.8 1024 \
  "COPY (SELECT customer_id, product, count(*) AS n, median(revenue) FROM $csv GROUP BY customer_id, product
     ORDER BY n DESC, customer_id, product) TO '$dir/duckdb.json' (FORMAT JSON, ARRAY true)" \
  --group-by customer_id,product --metrics revenue --agg median

echo "== tallowmere alone"
for run in $(seq "$runs"); do
  # shellcheck disable=SC2086
  analyze_run period "$bin" 8 $w1 --date-column order_date --current-start 2024-07-01 \
    --current-end 2024-12-31 --previous-start 2024-01-01 --previous-end 2024-06-30 --word-freq
  analyze_run product "$bin" 8 --group-by product --metrics revenue --agg median
  analyze_run customer "$bin" 8 --group-by customer_id --metrics revenue --agg median
done

"$dir/gen_order_lines" "$rows" 20240101 2000000 > "$data"
sync
bytes=$(wc -c < "$data")
echo "dataset with session_id: $rows rows, $(awk "BEGIN { printf \"%.1f\", $bytes / 1e6 }") MB"
side_by_side session 0.6 400 \
  "COPY (SELECT session_id, count(*) AS n, median(revenue) FROM $csv GROUP BY session_id
     ORDER BY n DESC, session_id) TO '$dir/duckdb.csv'" \
  --group-by session_id --metrics revenue --agg median
