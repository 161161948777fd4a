#!/bin/sh
# Reading analysis reports back: analyze-compare of two JSON reports of about 200,000 segments
# each (two generated order-lines datasets of 2 million rows, seeds 11 and 12, grouped by their
# 200,000 customers; about 25 MB of JSON each), writing its markdown and JSON reports, and
# investigate over the same two reports. Both read the reports in one pass each, keeping only what
# they use, so their memory grows with the number of segments kept, not with a document tree.
#
# analyze-compare runs side by side with DuckDB on 8 threads (the commands take turns,
# TM_BENCH_RUNS rounds, default 3; medians): DuckDB reads the two reports' "groups" arrays
# (read_json), joins them on the segment and writes the ten biggest movers by record share with
# the same columns as the comparison's table (count, share, value and their deltas) as JSON.
# Target on an 8-core workstation: at most 0.25 times DuckDB's time and at most 150 MiB.
# investigate then runs three times on tallowmere alone.
#
# TM_BENCH_DUCKDB names the DuckDB command (a program that runs the SQL text given as its one
# argument, with THREADS threads); without it only tallowmere runs. TM_BENCH_BASELINE names another
# tallowmere binary to run in the same rotation; the reports of the two are compared.
# TM_COMPARE_BENCH_ROWS changes the size. Prints, never asserts.
#
#   bench/bench_compare.sh [BUILD]          (BUILD defaults to build/release)
#   TM_COMPARE_BENCH_ROWS=2000000           (rows of each dataset)
set -eu
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_compare compare "$build"
rows=${TM_COMPARE_BENCH_ROWS:-2000000}

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/gen_order_lines.cc"
for side in base:11 new:12; do
  name=${side%%:*}
  "$dir/gen_order_lines" "$rows" "${side##*:}" > "$dir/$name.csv"
  "$bin" analyze --input "$dir/$name.csv" --group-by customer_id --metrics revenue \
    --output-format json --out "$dir/$name.json" > /dev/null
  rm "$dir/$name.csv"
done
for name in base new; do
  printf "%s.json: %s segments, %.1f MB\n" "$name" \
    "$(grep -c '"group":' "$dir/$name.json")" "$(awk "BEGIN { print $(wc -c < "$dir/$name.json") / 1e6 }")"
done

# The same movers as the comparison's table: segments of either side (a side without one counts
# 0), ordered by the change of record share.
side() {
  echo "SELECT g.\"group\" AS segment, g.count AS n, g.count_share_pct AS share, g.revenue AS v
    FROM (SELECT unnest(groups) AS g FROM read_json('$dir/$1.json', maximum_object_size = 1000000000))"
}
sql="COPY (WITH b AS ($(side base)), n AS ($(side new))
  SELECT coalesce(b.segment, n.segment) AS segment, coalesce(b.n, 0) AS base_records,
    coalesce(n.n, 0) AS new_records, coalesce(b.share, 0) AS base_share_pct,
    coalesce(n.share, 0) AS new_share_pct, coalesce(n.share, 0) - coalesce(b.share, 0) AS delta_share_pp,
    coalesce(b.v, 0) AS base_value, coalesce(n.v, 0) AS new_value,
    coalesce(n.v, 0) - coalesce(b.v, 0) AS delta_value
  FROM b FULL JOIN n ON b.segment = n.segment
  ORDER BY abs(delta_share_pp) DESC, segment LIMIT 10) TO '$dir/duckdb.json' (FORMAT JSON, ARRAY true)"

runs=${TM_BENCH_RUNS:-3}
baseline=${TM_BENCH_BASELINE:-}
peer=$(peer_command)
compare_run() {
  timed_run "$1" "$2" analyze-compare --base "$dir/base.json" --new "$dir/new.json" --output-format both \
    --out "$dir/out/$1.md"
}
echo "== analyze-compare side by side (target: at most 0.25x DuckDB-8, at most 150 MiB)"
sync
rounds_in_turn compare_run "$sql"
if [ -n "$baseline" ] && ! { cmp -s "$dir/out/baseline.md" "$dir/out/tallowmere.md" &&
  cmp -s "$dir/out/baseline.json" "$dir/out/tallowmere.json"; }; then
  echo "note: the baseline's reports differ from tallowmere's"
fi
side_by_side_summary 0.25 150

echo "== tallowmere alone"
time_three_runs "investigate (json reports) " "$bin" investigate --question "Why did revenue change?" \
  --base "$dir/base.json" --new "$dir/new.json" --output-format both --out "$dir/out/investigate.md"
