#!/bin/sh
# Reading reports of any size at one rate: analyze-compare of a generated analysis report of
# 256 MiB and of one of 1 GiB (bench/gen_report.cc: pretty-printed group rows, about 8 million
# segments per GiB) against a small one, from regular files. Every regular file goes through the
# fast scanner a piece at a time, so the 1 GiB report should take about four times the time of the
# 256 MiB one, and its memory should stay below the file's size plus what the reading holds (the
# rows); a reader that held files whole up to a bound and streamed past it cost about eight times
# as much per byte there. Each size runs TM_BENCH_RUNS times (default 3; medians), with another
# tallowmere binary in the same rotation when TM_BENCH_BASELINE names one (the reports of the two
# are compared). Goal: 1 GiB in at most 4x the time of 256 MiB, peak memory under file + rows.
# Prints, never asserts.
#
#   bench/bench_report_read.sh [BUILD]      (BUILD defaults to build/release)
#   TM_REPORT_BENCH_MIB="256 1024"          (the sizes; the ratio compares the first and the last)
set -eu
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_report_read report "$build"
sizes=${TM_REPORT_BENCH_MIB:-"256 1024"}
runs=${TM_BENCH_RUNS:-3}
baseline=${TM_BENCH_BASELINE:-}

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_report" "$here/gen_report.cc"
"$dir/gen_report" 100000 12 > "$dir/small.json"
mkdir -p "$dir/out"

# run_size MIB: the report of MIB MiB, compared with the small one by each binary in turn.
run_size() {
  "$dir/gen_report" $(($1 << 20)) 11 > "$dir/r$1.json"
  sync
  echo "== $1 MiB report ($(grep -c '"group":' "$dir/r$1.json") segments)"
  for run in $(seq "$runs"); do
    for name in tallowmere ${baseline:+baseline}; do
      exe=$bin
      [ "$name" = baseline ] && exe=$baseline
      timed_run "${name}_$1" "$exe" analyze-compare --base "$dir/r$1.json" --new "$dir/small.json" \
        --output-format json --out "$dir/out/${name}_$1.json"
    done
  done
  if [ -n "$baseline" ] && ! cmp -s "$dir/out/tallowmere_$1.json" "$dir/out/baseline_$1.json"; then
    echo "note: the baseline's report differs from tallowmere's"
  fi
  rm "$dir/r$1.json"
}

for size in $sizes; do run_size "$size"; done

first=${sizes%% *}
last=${sizes##* }
for name in tallowmere ${baseline:+baseline}; do
  awk -v name="$name" -v first="$first" -v last="$last" \
    -v t1="$(median_of "${name}_$first" 1)" -v m1="$(median_of "${name}_$first" 2)" \
    -v t2="$(median_of "${name}_$last" 1)" -v m2="$(median_of "${name}_$last" 2)" \
    'BEGIN {
       printf "median %-10s %5d MiB: wall %6.2f s, peak %6.0f MiB; %5d MiB: wall %6.2f s, peak %6.0f MiB\n",
              name, first, t1, m1 / 1024, last, t2, m2 / 1024
       printf "  %s: time of %d MiB / %d MiB %.2fx (goal <= %.0fx, one rate per byte); peak of %d MiB %.2fx the file (goal: below the file plus the rows it holds)\n",
              name, last, first, t2 / t1, last / first, last, m2 / 1024 / last
     }'
done
