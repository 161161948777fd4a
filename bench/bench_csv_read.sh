#!/bin/sh
# Streaming CSV reader throughput: generates a ~0.9 GB, 10-million-record dataset in a temporary
# directory, reads it record by record three times (the first run also warms the page cache),
# prints MB/s and the peak memory, and removes the data. Prints, never asserts.
set -eu
build=${1:-build/release}
bin="$build/bench/csv_read_bench"
if [ ! -x "$bin" ]; then
  echo "bench_csv_read: $bin not built (needs libbenchmark-dev); skipped"
  exit 0
fi
records=${TM_CSV_BENCH_RECORDS:-10000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_csv_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
"$bin" generate "$dir/data.csv" "$records"
ls -l "$dir/data.csv" | awk '{ printf "dataset: %d records, %.1f MB\n", '"$records"', $5 / 1e6 }'
for run in 1 2 3; do
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "peak memory: %M KB" "$bin" read "$dir/data.csv"
  else
    "$bin" read "$dir/data.csv"
  fi
done
