#!/bin/sh
# analyze-drivers on wide files of numbers: 4,000 and 120,000 numeric columns of 30 rows
# (bench/gen_wide_numbers.cc; about 0.9 MB and 27 MB), each file given as both snapshots, with
# the metric revenue, which is the product of two of the other columns. Every numeric column may
# be a term of the identity, so a search that fits every pair would cost the square of the
# columns (4,000 columns took 40 s and 3 GB that way, 120,000 ran out of memory); the search fits
# the pairs of at most 64 columns over every row, screened over the first rows, and should cost
# about what reading the file costs. Prints each run's wall time, peak memory and the identity
# found, beside the goals. Prints, never asserts.
#
# Goals on an 8-core workstation: 4,000 columns in at most 3 s and 300 MB; 120,000 in at most
# 60 s and 2 GB.
#
#   bench/bench_drivers_wide.sh [BUILD]        (BUILD defaults to build/release)
#   TM_DRIVERS_WIDE_COLUMNS="4000 120000"      (the sizes)
#   TM_BENCH_BASELINE=<tallowmere>             (another binary run on the same files, up to 4,000
#                                               columns only: one that fits every pair takes the
#                                               machine's memory on the wider file)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_drivers_wide drivers_wide "${1:-build/release}"
sizes=${TM_DRIVERS_WIDE_COLUMNS:-"4000 120000"}
baseline=${TM_BENCH_BASELINE:-}

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_wide_numbers" "$here/gen_wide_numbers.cc"

# goal COLUMNS: "SECONDS MB" for a size, or nothing.
goal() {
  case $1 in
    4000) echo "3 300" ;;
    120000) echo "60 2048" ;;
  esac
}

# drivers NAME BINARY CSV COLUMNS: one run, its time, memory and identity, and the goal.
drivers() {
  name=$1
  csv=$3
  if ! /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$2" analyze-drivers --input "$csv" --input-new "$csv" \
    --metric revenue --output-format json --out "$dir/$name.json" > "$dir/$name.out" 2> "$dir/$name.err"; then
    echo "  $name failed: $(head -c 300 "$dir/$name.err")"
  fi
  read -r wall peak < "$dir/time.txt"
  identity=$(grep -m 1 '≈' "$dir/$name.out" || echo "(no identity)")
  awk -v name="$name" -v wall="$wall" -v peak="$peak" -v id="$identity" -v goal="$(goal "$4")" \
    'BEGIN { split(goal, g, " ");
             printf "  %-10s wall %7.2f s  peak %7.0f MiB  %s", name, wall, peak / 1024, id;
             if (g[1] != "") printf "   (goal <= %s s, <= %s MiB)", g[1], g[2];
             printf "\n" }'
}

for columns in $sizes; do
  csv="$dir/wide_$columns.csv"
  "$dir/gen_wide_numbers" "$columns" 30 > "$csv"
  echo "== $columns numeric columns, 30 rows ($(wc -c < "$csv") bytes), the file as both snapshots"
  drivers tallowmere "$bin" "$csv" "$columns"
  if [ -n "$baseline" ] && [ "$columns" -le 4000 ]; then
    drivers baseline "$baseline" "$csv" "$columns"
    if ! cmp -s "$dir/baseline.json" "$dir/tallowmere.json"; then
      echo "  note: the baseline's report differs from tallowmere's"
    fi
  fi
  rm -f "$csv"
done
