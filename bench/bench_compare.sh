#!/bin/sh
# Reading analysis reports back: analyze-compare of two JSON reports of about 200,000 segments
# each (two generated order-lines datasets of 2 million rows, seeds 11 and 12, grouped by their
# 200,000 customers; about 27 MB of JSON each), writing its markdown and JSON reports, and
# investigate over the same two reports. Both read the reports through one pass of the streaming
# reader, so their time and memory grow with the number of segments kept, not with a document
# tree. Each command runs three times; prints wall time and peak memory, never asserts. Target
# for analyze-compare: at most half the time of the whole-document reading it replaced (about
# 2 s on an 8-core workstation) and at most 150 MiB.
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

time_three_runs "analyze-compare (md and json) " "$bin" analyze-compare --base "$dir/base.json" \
  --new "$dir/new.json" --output-format both --out "$dir/out/compare.md"
time_three_runs "investigate (json reports) " "$bin" investigate --question "Why did revenue change?" \
  --base "$dir/base.json" --new "$dir/new.json" --output-format both --out "$dir/out/investigate.md"
