#!/bin/sh
# Differential check of the analyze record pass: runs the benchmark's workloads (bench_analyze.sh)
# on a smaller generated dataset, and a few on small files at the edges of the fast paths (number
# cells of every form the cell reader accepts or refuses, grouping cells of 7, 8 and 9 bytes, no
# record, one record), with two binaries, at 1, 2, 3 and 8 threads, reading the file and reading
# a pipe (`--input /dev/stdin` fed by cat), and compares the reports (markdown and JSON) with cmp.
#
#   bench/diff_analyze.sh BASELINE [BUILD]    (BUILD defaults to build/release)
#
# TM_DIFF_ROWS sets the generated dataset's size (default 300000, about 27 MB: a hundred chunks).
# Prints each difference and a summary; exits 1 when a report differs or a run fails.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
baseline=$1
bin="${2:-build/release}/tallowmere"
rows=${TM_DIFF_ROWS:-300000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_diff_analyze.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/gen_order_lines.cc"
"$dir/gen_order_lines" "$rows" > "$dir/orders.csv"
"$dir/gen_order_lines" 0 > "$dir/empty.csv"
head -n 2 "$dir/orders.csv" > "$dir/one.csv"

# Number cells around the one-scan parser: widths 1 to 17, 2^53 and 2^53 + 1, leading zeros, a
# point at either end, signs, grouping and currency signs, exponents and refusals (the words inf
# and nan in a column of their own, which no sum reads); grouping cells of 7, 8 and 9 bytes, blank
# and missing.
{
  echo "region,channel,revenue,cost,special"
  i=0
  for cell in 0 -0 1. .5 -.5 +7 00012.500 12345678 123456789 1234567.12345678 12345678.1234567 \
    9007199254740992 9007199254740993 -9007199254740993 0000000000000001 12345678901234567 \
    0.1234567890123456 -.000000000000001 '"$1,234.50"' '-$12' '"1,2,3"' 1e3 1E-3 \
    '' . - 1..2 12% ' 5 ' '5 ' '$' '","' 1/2 9:0 0x10 1_000 '(5)' 999999999999999.9 4503599627370497.5; do
    for region in abcdefg abcdefgh abcdefghi '' NA x abcdefgi abcdefgh; do
      i=$((i + 1))
      printf '%s,ch%s,%s,%s,%s\n' "$region" $((i % 3)) "$cell" "$i.25" "$(echo inf -Infinity nan 1 | cut -d' ' -f$((i % 4 + 1)))"
    done
  done
} > "$dir/edges.csv"

w1="--group-by region,channel --metrics revenue,cost --agg median --percentiles p50,p90"
w1_sum="--group-by region,channel --metrics revenue,cost --agg sum"
period="$w1 --date-column order_date --current-start 2024-07-01 --current-end 2024-12-31
  --previous-start 2024-01-01 --previous-end 2024-06-30 --word-freq"
cp="--group-by customer_id,product --metrics revenue --agg median"
product="--group-by product --metrics revenue --agg median"
edges_w="--group-by region,channel --metrics revenue,cost,special --agg median --percentiles p50,p90"
edges_s="--group-by region --metrics revenue,cost --agg sum"

failed=0
compared=0
# one NAME BINARY THREADS FILE FROM ARGS...: the reports of one run in $dir/NAME.{md,json}.
one() {
  name=$1 binary=$2 threads=$3 file=$4 from=$5
  shift 5
  if [ "$from" = pipe ]; then
    cat "$file" | env TALLOWMERE_THREADS="$threads" "$binary" analyze --input /dev/stdin "$@" \
      --output-format both --out "$dir/$name.md" > "$dir/$name.out" 2>&1 || echo "exit $?" >> "$dir/$name.out"
  else
    env TALLOWMERE_THREADS="$threads" "$binary" analyze --input "$file" "$@" \
      --output-format both --out "$dir/$name.md" > "$dir/$name.out" 2>&1 || echo "exit $?" >> "$dir/$name.out"
  fi
}

# check LABEL FILE ARGS...: every thread count and both ways of reading, against the baseline.
check() {
  label=$1 file=$2
  shift 2
  for from in file pipe; do
    for threads in 1 2 3 8; do
      rm -f "$dir"/a.* "$dir"/b.*
      one a "$baseline" "$threads" "$file" "$from" "$@"
      one b "$bin" "$threads" "$file" "$from" "$@"
      sed -i "s|$dir/[ab]\.|OUT.|g" "$dir/a.out" "$dir/b.out"
      for ext in md json out; do
        compared=$((compared + 1))
        if [ -e "$dir/a.$ext" ] || [ -e "$dir/b.$ext" ]; then
          if ! cmp -s "$dir/a.$ext" "$dir/b.$ext"; then
            echo "DIFFERS: $label ($from, $threads threads): .$ext"
            failed=1
          fi
        fi
      done
    done
  done
  echo "compared: $label"
}

# shellcheck disable=SC2086
{
  check "W1 median" "$dir/orders.csv" $w1
  check "W1 sum" "$dir/orders.csv" $w1_sum
  check "period" "$dir/orders.csv" $period
  check "customer-product" "$dir/orders.csv" $cp
  check "product" "$dir/orders.csv" $product
  check "W1 median, no record" "$dir/empty.csv" $w1
  check "W1 sum, one record" "$dir/one.csv" $w1_sum
  check "edges median" "$dir/edges.csv" $edges_w
  check "edges sum" "$dir/edges.csv" $edges_s
}
echo "$compared outputs compared"
if [ "$failed" -ne 0 ]; then
  echo "some reports differ"
  exit 1
fi
echo "all reports identical"
