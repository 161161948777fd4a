#!/bin/sh
# The header handling of every analysis command on wide datasets: 20,000 and 200,000 columns of
# three rows each (bench/gen_wide_csv.cc; about 0.6 MB and 6 MB). Each command's work on such a
# file is almost all per-column work (column lookups, duplicate names, identifier tests), so its
# time and memory should grow about tenfold from the first size to the second; a search over the
# header per column would make the time a hundredfold. The commands also run with a metric the
# header lacks ("-unknown"): refused before any work per column, they should cost little more
# than reading the header. Each command runs once per size; the script prints the wall time and
# the peak memory of each and the ratios between the sizes. Prints, never asserts. (Three rows are
# too few for analyze-drivers to find an identity: it fails after its header work, which is what
# is measured, and the script says so.)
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

# measure NAME COMMAND...: runs COMMAND with its output discarded and prints NAME, its wall time
# in seconds and its peak memory in KB (GNU time's %e and %M). A command that fails is reported
# and measured all the same.
measure() {
  name=$1
  shift
  if /usr/bin/time -o "$dir/time.txt" -f "%e %M" "$@" > "$dir/out.txt" 2>&1; then :; else
    echo "  ($name: exit $?: $(head -c 200 "$dir/out.txt"))" >&2
  fi
  echo "$name $(tail -n 1 "$dir/time.txt")"
}

run_commands() {
  csv=$1
  out=$2
  mkdir -p "$out"
  windows="--date-column order_date --current-start 2024-03-02 --current-end 2024-03-03
    --previous-start 2024-03-01 --previous-end 2024-03-01"
  measure analyze "$bin" analyze --input "$csv" --output-format json --out "$out/a.json"
  measure analyze-validate "$bin" analyze-validate --input "$csv"
  measure analyze-validate-unknown "$bin" analyze-validate --input "$csv" --group-by region --metrics nosuch
  measure analyze-suggest "$bin" analyze-suggest --input "$csv" --out "$out/s.md" --output-format md
  measure analyze-drivers "$bin" analyze-drivers --input "$csv" --input-new "$csv" --metric revenue \
    --output-format json --out "$out/d.json"
  measure analyze-drivers-unknown "$bin" analyze-drivers --input "$csv" --input-new "$csv" --metric nosuch \
    --output-format json --out "$out/d.json"
  # shellcheck disable=SC2086 # the windows are several words
  measure analyze-drivers-dates "$bin" analyze-drivers --input "$csv" --metric revenue $windows \
    --output-format json --out "$out/d.json"
  # shellcheck disable=SC2086
  measure analyze-drivers-dates-unknown "$bin" analyze-drivers --input "$csv" --metric nosuch $windows \
    --output-format json --out "$out/d.json"
  # shellcheck disable=SC2086
  measure analyze-investigate "$bin" analyze-investigate --input "$csv" --metric revenue $windows \
    --output-format json --out "$out/i.json"
  # shellcheck disable=SC2086
  measure analyze-investigate-unknown "$bin" analyze-investigate --input "$csv" --metric nosuch $windows \
    --output-format json --out "$out/i.json"
  measure investigate "$bin" investigate --base "$csv" --new "$csv" --metric revenue \
    --question "why did revenue change" --output-format json --out "$out/w.json"
}

first=""
last=""
for columns in $sizes; do
  "$dir/gen_wide_csv" "$columns" > "$dir/wide_$columns.csv"
  echo "== $columns columns ($(wc -c < "$dir/wide_$columns.csv") bytes)"
  run_commands "$dir/wide_$columns.csv" "$dir/out_$columns" | tee "$dir/times_$columns.txt" |
    awk '{ printf "%-30s %8.2f s %10d KB\n", $1, $2, $3 }'
  [ -n "$first" ] || first=$columns
  last=$columns
done

if [ "$first" != "$last" ]; then
  echo "== at $last columns / at $first columns (about $((last / first)) when linear)"
  awk 'NR == FNR { time[$1] = $2; memory[$1] = $3; next }
       { printf "%-30s time %8.1f   memory %8.1f\n", $1, (time[$1] > 0 ? $2 / time[$1] : 0),
                 (memory[$1] > 0 ? $3 / memory[$1] : 0) }' \
    "$dir/times_$first.txt" "$dir/times_$last.txt"
fi
