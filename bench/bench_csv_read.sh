#!/bin/sh
# Streaming CSV reader throughput: generates a ~0.9 GB, 10-million-record dataset in a temporary
# directory, reads it record by record three times (the first run also warms the page cache),
# prints MB/s and the peak memory; then reads one record holding a 64 MB and a 256 MB field, from
# the file and through a pipe (which delivers 64 KiB or less per read: the time must grow with
# the length, not its square), and removes the data. Prints, never asserts.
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
for mb in ${TM_CSV_BENCH_LONG_MB:-64 256}; do
  "$bin" generate-long "$dir/long.csv" "$mb"
  size=$(wc -c < "$dir/long.csv")
  echo "one record with a $mb MB field, from the file:"
  "$bin" read "$dir/long.csv"
  echo "the same through a pipe:"
  cat "$dir/long.csv" | "$bin" read /dev/stdin "$size"
done
