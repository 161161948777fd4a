#!/bin/sh
# investigate on wide snapshots without --dimensions: the dimensions are detected from the first
# 300 rows of each side, a look whose cost should grow with the columns and no faster. Each side
# is 300 rows of COLUMNS columns (bench/gen_wide_csv.cc: the first and the second 300 rows of one
# file, about 1.8 KB a row per 1,000 columns), of which region and channel are the dimensions
# found. Each size runs investigate twice: without --dimensions, and with --dimensions
# region,channel (the same run without the detection); the script prints the wall time and the
# peak memory of each, the time per 1,000 columns (flat when linear), and at the widest size the
# goal:
#   - investigate without --dimensions on 120,000 columns: at most 10 s.
# With TM_BENCH_BASELINE (another tallowmere binary) it runs too, and its reports are compared
# with cmp. Prints, never asserts.
#
#   bench/bench_investigate_wide.sh [BUILD]        (BUILD defaults to build/release)
#   TM_INVESTIGATE_WIDE_COLUMNS="2000 16000 120000" (the sizes; the goal applies to 120,000)
set -eu
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_investigate_wide investigate_wide "$build"
sizes=${TM_INVESTIGATE_WIDE_COLUMNS:-"2000 16000 120000"}
baseline=${TM_BENCH_BASELINE:-}
rows=600

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_wide_csv" "$here/gen_wide_csv.cc"

# run NAME BINARY [OPTIONS...]: investigates the two sides with BINARY, its reports in
# $dir/NAME.*, and prints NAME, its wall time in seconds and its peak memory in KB.
run() {
  name=$1
  program=$2
  shift 2
  if ! /usr/bin/time -o "$dir/time.txt" -f "%e %M" "$program" investigate --base "$dir/base.csv" \
    --new "$dir/new.csv" --metric revenue --question "Why did revenue change?" --output-format both \
    --out "$dir/$name.md" "$@" > /dev/null 2> "$dir/err.txt"; then
    echo "  ($name failed: $(head -c 200 "$dir/err.txt"))" >&2
  fi
  echo "$name $(tail -n 1 "$dir/time.txt")"
}

for columns in $sizes; do
  "$dir/gen_wide_csv" "$columns" "$rows" > "$dir/all.csv"
  split_halves "$rows"
  echo "== $columns columns, 300 rows a side ($(wc -c < "$dir/base.csv") bytes a side)"
  {
    run detected "$bin"
    run named "$bin" --dimensions region,channel
    if [ -n "$baseline" ]; then run baseline "$baseline"; fi
  } | awk -v columns="$columns" '{ printf "%-10s %8.2f s %10d KB %8.3f s per 1,000 columns\n",
                                    $1, $2, $3, $2 * 1000 / columns }' | tee "$dir/times.txt"
  if [ -n "$baseline" ]; then
    for form in md json; do
      cmp -s "$dir/baseline.$form" "$dir/detected.$form" ||
        echo "note: the baseline's $form report differs from tallowmere's"
    done
  fi
  if [ "$columns" = 120000 ]; then
    awk '$1 == "detected" { printf "investigate without --dimensions, 120,000 columns: %.2f s (goal <= 10 s)\n", $2 }' \
      "$dir/times.txt"
  fi
done
