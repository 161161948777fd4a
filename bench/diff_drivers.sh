#!/bin/sh
# Differential check of analyze-drivers: runs a build and another tallowmere binary (BASELINE) on
# the same inputs and compares everything they give (exit status, standard output, standard error,
# the markdown and JSON reports) byte for byte. Each case runs at TALLOWMERE_THREADS 1, 2, 3 and 8,
# with its files given by path and with the base file fed through a pipe (--input /dev/stdin).
# The cases are made from the order lines of bench/gen_order_lines.cc (ROWS records, default
# 300000): two snapshots whose residual is too small to search; the same with a fee on the West
# rows of the new one, so that the residual search runs; one dated file split into windows, with
# the fee; a column that holds no number in the file's first records but does in the windows' rows
# (a term found only after the first reading); a base file shorter than the sample; one record;
# no record. Prints the cases that differ and exits 1 if any does; not run by bench/run.
#
# Usage: bench/diff_drivers.sh BUILD BASELINE [ROWS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)/tallowmere
baseline=$2
rows=${3:-300000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_drivers_diff.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/gen_order_lines.cc"
"$dir/gen_order_lines" "$rows" > "$dir/all.csv"
half=$((rows / 2))
head -n 1 "$dir/all.csv" > "$dir/base.csv"
tail -n +2 "$dir/all.csv" | head -n "$half" >> "$dir/base.csv"
head -n 1 "$dir/all.csv" > "$dir/new.csv"
tail -n +$((half + 2)) "$dir/all.csv" >> "$dir/new.csv"
# A fee of 4000 on the West rows that the identity cannot explain (revenue is column 10).
fee() { awk -F, -v OFS=, "NR > 1 && \$3 == \"West\" && $1 { \$10 = \$10 + 4000 } { print }"; }
fee 1 < "$dir/new.csv" > "$dir/new_fee.csv"
# shellcheck disable=SC2016
fee '$2 >= "2024-07-01"' < "$dir/all.csv" > "$dir/all_fee.csv"
# A net price column: "n/a" in the first N records, then revenue / quantity, which fits better
# than the unit price (a term missed would change the identity).
net() {
  awk -F, -v OFS=, -v n="$1" 'NR == 1 { print $0, "net_price"; next }
    { print $0, (NR <= n + 1 || $8 == 0 ? "n/a" : sprintf("%.4f", $10 / $8)) }'
}
net 6000 < "$dir/all_fee.csv" > "$dir/all_net.csv"
net 3000 < "$dir/all_fee.csv" > "$dir/all_net3.csv"
head -n 1001 "$dir/all_net3.csv" > "$dir/short_base.csv"
{ head -n 1 "$dir/all_net3.csv"; tail -n +1002 "$dir/all_net3.csv"; } > "$dir/short_new.csv"
head -n 2 "$dir/all.csv" > "$dir/one.csv"
head -n 1 "$dir/all.csv" > "$dir/none.csv"

windows="--date-column order_date --current-start 2024-07-01 --current-end 2024-12-31
  --previous-start 2024-01-01 --previous-end 2024-06-30"
failed=0
# check NAME BASE_FILE ARGS...: runs both binaries on BASE_FILE (given as --input) with ARGS.
check() {
  name=$1
  input=$2
  shift 2
  for threads in 1 2 3 8; do
    for how in file pipe; do
      for which in new old; do
        out="$dir/run_$which"
        rm -rf "$out"
        mkdir "$out"
        program=$bin
        [ "$which" = old ] && program=$baseline
        set +e
        if [ "$how" = file ]; then
          (cd "$out" && TALLOWMERE_THREADS=$threads "$program" analyze-drivers --input "$input" "$@" \
            --out report.md > stdout 2> stderr)
        else
          # shellcheck disable=SC2002
          (cd "$out" && cat "$input" | TALLOWMERE_THREADS=$threads "$program" analyze-drivers \
            --input /dev/stdin "$@" --out report.md > stdout 2> stderr)
        fi
        echo $? > "$out/status"
        set -e
      done
      if ! diff -r "$dir/run_new" "$dir/run_old" > /dev/null; then
        echo "differs: $name at $threads threads ($how)"
        failed=1
      fi
    done
  done
  echo "compared: $name ($(head -n 1 "$dir/run_new/stdout"))"
}

check two "$dir/base.csv" --input-new "$dir/new.csv" --metric revenue
check two_fee "$dir/base.csv" --input-new "$dir/new_fee.csv" --metric revenue
# shellcheck disable=SC2086
check one_fee "$dir/all_fee.csv" --metric revenue $windows
# shellcheck disable=SC2086
check one_net "$dir/all_net.csv" --metric revenue $windows
check short_base "$dir/short_base.csv" --input-new "$dir/short_new.csv" --metric revenue
check one_record "$dir/one.csv" --input-new "$dir/one.csv" --metric revenue
check no_record "$dir/none.csv" --input-new "$dir/none.csv" --metric revenue
exit $failed
