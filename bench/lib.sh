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
