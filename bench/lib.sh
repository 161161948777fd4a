# Shell functions shared by the bench_*.sh scripts, which source this file (bench/run runs only
# bench_*.sh, so this file is never run on its own). Prints, never asserts.

# bench_start NAME TAG BUILD: sets $bin to BUILD/tallowmere, or says that NAME is skipped and
# exits when that binary is not built; then sets $dir to a new temporary directory
# (tm_TAG_bench.XXXXXX) that is removed when the script ends.
bench_start() {
  bin="$3/tallowmere"
  if [ ! -x "$bin" ]; then
    echo "$1: $bin not built; skipped"
    exit 0
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_$2_bench.XXXXXX")
  trap 'rm -rf "$dir"' EXIT INT TERM
}

# split_halves ROWS: writes $dir/all.csv's first ROWS/2 records to $dir/base.csv and the rest to
# $dir/new.csv, each with the header, then removes all.csv.
split_halves() {
  head -n 1 "$dir/all.csv" > "$dir/base.csv"
  tail -n +2 "$dir/all.csv" | head -n "$(($1 / 2))" >> "$dir/base.csv"
  head -n 1 "$dir/all.csv" > "$dir/new.csv"
  tail -n +$(($1 / 2 + 2)) "$dir/all.csv" >> "$dir/new.csv"
  rm "$dir/all.csv"
}

# time_three_runs PREFIX COMMAND...: runs COMMAND three times with its standard output
# discarded, and after each run prints PREFIX and the wall time, with the CPU time and peak
# memory where /usr/bin/time is installed.
time_three_runs() {
  prefix=$1
  shift
  for run in 1 2 3; do
    if [ -x /usr/bin/time ]; then
      /usr/bin/time -f "${prefix}wall: %e s (cpu: %U s user, %S s system), peak memory: %M KB" "$@" >/dev/null
    else
      start=$(date +%s.%N)
      "$@" >/dev/null
      echo "${prefix}wall: $(echo "$(date +%s.%N) - $start" | bc) s"
    fi
  done
}

# Side by side: a benchmark that compares tallowmere with a peer runs each command in turn, once
# per round, so that every command meets the same load on a shared machine, and compares medians.

# timed_run NAME COMMAND...: runs COMMAND with its standard output and error in $dir/NAME.out and
# $dir/NAME.err (shown if it fails), prints one line (wall time, CPU time, peak memory) and
# appends "wall peak_kb" to $dir/NAME.runs.
timed_run() {
  name=$1
  shift
  if ! /usr/bin/time -f "%e %U %S %M" -o "$dir/time.txt" "$@" > "$dir/$name.out" 2> "$dir/$name.err"; then
    cat "$dir/$name.err" >&2
    exit 1
  fi
  read -r wall user sys peak < "$dir/time.txt"
  echo "$wall $peak" >> "$dir/$name.runs"
  awk -v name="$name" -v wall="$wall" -v user="$user" -v sys="$sys" -v peak="$peak" \
    'BEGIN { printf "  %-10s wall %6.2f s  cpu %6.2f s  peak %5.0f MiB\n", name, wall, user + sys, peak / 1024 }'
}

# rounds_in_turn RUN SQL: $runs rounds, each running the baseline (when given) and tallowmere
# through the function RUN (called with a name and a binary), then DuckDB on SQL (when at hand).
rounds_in_turn() {
  for run in $(seq "$runs"); do
    echo "round $run"
    if [ -n "$baseline" ]; then "$1" baseline "$baseline"; fi
    "$1" tallowmere "$bin"
    # shellcheck disable=SC2086
    if [ -n "$peer" ]; then timed_run duckdb env THREADS=8 $peer "$2"; fi
  done
}

# median_of NAME FIELD: the median of field FIELD (1: wall seconds, 2: peak KB) of NAME's runs.
median_of() {
  cut -d ' ' -f "$2" "$dir/$1.runs" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# peer_command: the DuckDB command named by TM_BENCH_DUCKDB (a program that runs the SQL text it
# is given as its one argument, on THREADS threads), or nothing. DuckDB is not part of this
# repository or of its dependencies: the comparison runs only where one is at hand.
peer_command() {
  echo "${TM_BENCH_DUCKDB:-}"
}

# side_by_side_summary TARGET_RATIO TARGET_MIB: the medians of the runs named tallowmere, baseline
# (TM_BENCH_BASELINE, another tallowmere binary run in the same rotation) and duckdb, their ratio
# and the targets.
side_by_side_summary() {
  ours=$(median_of tallowmere 1)
  peak=$(median_of tallowmere 2)
  awk -v ours="$ours" -v peak="$peak" -v target="$2" \
    'BEGIN { printf "median: tallowmere wall %.2f s, peak %.0f MiB (target <= %s MiB)\n", ours, peak / 1024, target }'
  if [ -s "$dir/baseline.runs" ]; then
    awk -v ours="$ours" -v before="$(median_of baseline 1)" -v peak="$(median_of baseline 2)" \
      'BEGIN { printf "median: baseline wall %.2f s, peak %.0f MiB; tallowmere / baseline %.2fx\n",
               before, peak / 1024, ours / before }'
  fi
  if [ -s "$dir/duckdb.runs" ]; then
    awk -v ours="$ours" -v theirs="$(median_of duckdb 1)" -v peak="$(median_of duckdb 2)" -v target="$1" \
      'BEGIN { printf "median: DuckDB-8 wall %.2f s, peak %.0f MiB; tallowmere / DuckDB-8 %.2fx (target <= %sx)\n",
               theirs, peak / 1024, ours / theirs, target }'
  else
    echo "DuckDB-8: not run (set TM_BENCH_DUCKDB to a command that runs one SQL text with DuckDB)"
  fi
}
