#!/bin/sh
# The analyze command on a generated ~0.9 GB, 10-million-row order-lines dataset (written to a
# temporary directory and removed afterwards). Workloads, each run three times after the
# generator has warmed the page cache:
#   groups:   --group-by region,channel --metrics revenue,cost --agg median --percentiles p50,p90
#   period:   the same plus an explicit period comparison on order_date and --word-freq
#             (the dataset has no name/title grouping column, so no words are counted)
#   product, customer, session: --metrics revenue --agg median grouped by 500 products, by
#             200,000 customers, and by a session_id column of 2,000,000 values that a second
#             dataset adds to the same records (it replaces the first): the cost per record as
#             the number of segments grows
#   customer-product: --metrics revenue --agg median grouped by customer_id,product: about
#             8.8 million segments of one or a few records each, nearly one per record, whose
#             work after the pass (ordering, ranking and writing a ~1.3 GB report) is most of
#             the run
# Every workload runs on the default threads (TALLOWMERE_THREADS, else every core up to 8);
# groups-1t is the groups workload on one thread, for the speed-up. Prints wall time, rows/s,
# MB/s and peak memory (from /usr/bin/time -v). Prints, never asserts. Targets on an 8-core
# workstation, against DuckDB with 8 threads on the same query (whole process, alternating runs,
# medians of three):
#   groups:           at most 0.35 times DuckDB and at most 400 MiB (a 30M-row dataset no worse
#                     a ratio);
#   customer-product: at most 1.0 times DuckDB and at most 1 GiB;
#   session:          at most 0.6 times DuckDB and at most 400 MiB;
#   and none of the workloads that lead DuckDB today (groups, product, customer) slower than
#   before by more than the noise.
# The DuckDB queries, e.g. for customer-product:
#   SELECT customer_id, product, count(*) AS n, median(revenue) FROM read_csv('order_lines.csv')
#   GROUP BY customer_id, product ORDER BY n DESC, customer_id, product
set -eu
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/tallowmere"
rows=${TM_ANALYZE_BENCH_ROWS:-10000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_analyze_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/gen_order_lines.cc"
"$dir/gen_order_lines" "$rows" > "$dir/order_lines.csv"
# The dataset was just written: flush it now, so that the kernel writing it back does not land
# in the middle of a timed run.
sync
bytes=$(wc -c < "$dir/order_lines.csv")
echo "dataset: $rows rows, $(awk "BEGIN { printf \"%.1f\", $bytes / 1e6 }") MB"

threads=""  # "env TALLOWMERE_THREADS=1" for a run on one thread
run() {
  name=$1
  shift
  for i in 1 2 3; do
    # shellcheck disable=SC2086
    /usr/bin/time -v -o "$dir/time.txt" $threads "$bin" analyze --input "$dir/order_lines.csv" "$@" \
      --output-format json --out "$dir/$name.json" > /dev/null
    awk -v name="$name" -v rows="$rows" -v bytes="$bytes" '
      /Elapsed \(wall clock\)/ {
        n = split($NF, t, ":"); wall = 0
        for (i = 1; i <= n; i++) wall = wall * 60 + t[i]
      }
      /Maximum resident set size/ { rss = $NF }
      END {
        printf "%-9s wall %.2f s  %.2f M rows/s  %.0f MB/s  peak %.0f MiB\n",
          name, wall, rows / wall / 1e6, bytes / wall / 1e6, rss / 1024
      }' "$dir/time.txt"
  done
}

run groups --group-by region,channel --metrics revenue,cost --agg median --percentiles p50,p90
threads="env TALLOWMERE_THREADS=1"
run groups-1t --group-by region,channel --metrics revenue,cost --agg median --percentiles p50,p90
threads=""
run period --group-by region,channel --metrics revenue,cost --agg median --percentiles p50,p90 \
  --date-column order_date --current-start 2024-07-01 --current-end 2024-12-31 \
  --previous-start 2024-01-01 --previous-end 2024-06-30 --word-freq

run product --group-by product --metrics revenue --agg median
run customer --group-by customer_id --metrics revenue --agg median
run customer-product --group-by customer_id,product --metrics revenue --agg median
"$dir/gen_order_lines" "$rows" 20240101 2000000 > "$dir/order_lines.csv"
sync
bytes=$(wc -c < "$dir/order_lines.csv")
echo "dataset with session_id: $rows rows, $(awk "BEGIN { printf \"%.1f\", $bytes / 1e6 }") MB"
run session --group-by session_id --metrics revenue --agg median
