#!/bin/sh
# The header handling of every analysis command on wide datasets: 20,000 and 200,000 columns of
# three rows each (bench/gen_wide_csv.cc; about 0.6 MB and 6 MB). Each command's work on such a
# file is almost all per-column work (column lookups, duplicate names, identifier tests), so its
# time should grow about tenfold from the first size to the second; a search over the header per
# column would make it a hundredfold. Each command runs once per size; the script prints the wall
# time of each and the ratio between the sizes. Prints, never asserts. (Three rows are too few
# for analyze-drivers to find an identity: it fails after its header work, which is what is
# timed, and the script says so.)
#
#   bench/bench_wide_header.sh [BUILD]      (BUILD defaults to build/release)
#   TM_WIDE_BENCH_COLUMNS="20000 200000"    (the sizes; the ratio compares the first and the last)
set -eu
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_wide_header wide "$build"
sizes=${TM_WIDE_BENCH_COLUMNS:-"20000 200000"}

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_wide_csv" "$here/gen_wide_csv.cc"

# seconds COMMAND...: runs COMMAND with its output discarded and prints its wall time in seconds.
# A command that fails is reported and timed all the same.
seconds() {
  start=$(date +%s.%N)
  "$@" > "$dir/out.txt" 2>&1 || echo "  (exit $?: $(head -c 200 "$dir/out.txt"))" >&2
  echo "$(date +%s.%N) - $start" | bc
}

run_commands() {
  csv=$1
  out=$2
  mkdir -p "$out"
  echo "analyze $(seconds "$bin" analyze --input "$csv" --output-format json --out "$out/a.json")"
  echo "analyze-validate $(seconds "$bin" analyze-validate --input "$csv")"
  echo "analyze-suggest $(seconds "$bin" analyze-suggest --input "$csv" --out "$out/s.md" --output-format md)"
  echo "analyze-drivers $(seconds "$bin" analyze-drivers --input "$csv" --input-new "$csv" --metric revenue \
    --output-format json --out "$out/d.json")"
  echo "analyze-investigate $(seconds "$bin" analyze-investigate --input "$csv" --metric revenue \
    --date-column order_date --current-start 2024-03-02 --current-end 2024-03-03 \
    --previous-start 2024-03-01 --previous-end 2024-03-01 --output-format json --out "$out/i.json")"
  echo "investigate $(seconds "$bin" investigate --base "$csv" --new "$csv" --metric revenue \
    --question "why did revenue change" --output-format json --out "$out/w.json")"
}

first=""
last=""
for columns in $sizes; do
  "$dir/gen_wide_csv" "$columns" > "$dir/wide_$columns.csv"
  echo "== $columns columns ($(wc -c < "$dir/wide_$columns.csv") bytes)"
  run_commands "$dir/wide_$columns.csv" "$dir/out_$columns" | tee "$dir/times_$columns.txt" |
    awk '{ printf "%-20s %8.2f s\n", $1, $2 }'
  [ -n "$first" ] || first=$columns
  last=$columns
done

if [ "$first" != "$last" ]; then
  echo "== time at $last columns / time at $first columns (about $((last / first)) when linear)"
  awk 'NR == FNR { before[$1] = $2; next }
       { printf "%-20s %8.1f\n", $1, (before[$1] > 0 ? $2 / before[$1] : 0) }' \
    "$dir/times_$first.txt" "$dir/times_$last.txt"
fi
