#!/bin/sh
# investigate on two snapshots of 5 million order lines each (the two halves of the 10-million-row
# order-lines dataset), with three small dimensions and then with a 200,000-value one, against one
# analysis of each half: wall time and peak memory of each. The investigation compares every
# dimension globally and drills into the strongest movers, so it runs many comparisons (those of
# one depth side by side). Targets:
#   - three small dimensions: at most 1.5 times the time of the two analyses;
#   - region,channel,customer_id (200,000 values): at most 0.45 times DuckDB with 8 threads loading
#     the same four columns of both halves and running the same nine comparisons (a grouped count
#     and sum per side, the sides joined, ordered by the absolute delta), on the same machine in
#     the same session; peak memory at most 400 MiB.
# Prints, never asserts.
set -eu
build=${1:-build/release}
bin="$build/tallowmere"
here=$(cd "$(dirname "$0")" && pwd)
gen_src="$here/gen_order_lines.cc"
. "$here/lib.sh"
if [ ! -x "$bin" ]; then
  echo "bench_investigate: $bin not built; skipped"
  exit 0
fi
if [ ! -f "$gen_src" ]; then
  echo "bench_investigate: $gen_src missing; skipped"
  exit 0
fi
rows=${TM_INVESTIGATE_BENCH_ROWS:-10000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_investigate_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

c++ -O2 -std=c++20 -o "$dir/gen_order_lines" "$gen_src"
"$dir/gen_order_lines" "$rows" > "$dir/all.csv"
# Two halves, each with the header: the first and the second half of the records.
split_halves "$rows"
ls -l "$dir/base.csv" "$dir/new.csv" | awk '{ printf "%s: %.1f MB\n", $NF, $5 / 1e6 }'

# Runs a command, prints its wall time and peak memory, and keeps the seconds in $elapsed.
measure() {
  label=$1
  shift
  start=$(date +%s.%N)
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "%M" -o "$dir/mem" "$@" > /dev/null
    mem="$(cat "$dir/mem") KB"
  else
    "$@" > /dev/null
    mem="unknown"
  fi
  end=$(date +%s.%N)
  elapsed=$(awk "BEGIN { print $end - $start }")
  printf "%s: %.2f s, peak memory %s\n" "$label" "$elapsed" "$mem"
}

measure "analyze base half" "$bin" analyze --input "$dir/base.csv" --group-by region --metrics revenue \
  --output-format json --out "$dir/out/base.json"
analyze_base=$elapsed
measure "analyze new half" "$bin" analyze --input "$dir/new.csv" --group-by region --metrics revenue \
  --output-format json --out "$dir/out/new.json"
analyze_new=$elapsed
measure "investigate (3 dimensions)" "$bin" investigate --question "Why did revenue change?" \
  --base "$dir/base.csv" --new "$dir/new.csv" --metric revenue --dimensions region,channel,category \
  --out "$dir/out/investigate.md"
investigate=$elapsed
echo "$investigate $analyze_base $analyze_new" |
  awk '{ printf "investigate / (analyze base + analyze new) = %.2f (target <= 1.5)\n", $1 / ($2 + $3) }'

# The same with a dimension of 200,000 values (customer_id): each comparison by it joins 200,000
# segments per side, of which a step keeps a dozen movers (targets in the header). Side by side
# with DuckDB (TM_BENCH_DUCKDB) and a baseline binary (TM_BENCH_BASELINE), taking turns for
# TM_BENCH_RUNS rounds (default 3); medians.
# DuckDB's nine comparisons: each dimension over everything, then each other dimension within the
# value of each dimension that moved most.
compare() {
  echo "SELECT $1 AS k, coalesce(b.n, 0), coalesce(n.n, 0), coalesce(n.s, 0) - coalesce(b.s, 0) AS delta
    FROM (SELECT $1, count(*) AS n, sum(revenue) AS s FROM b $2 GROUP BY $1) b
    FULL JOIN (SELECT $1, count(*) AS n, sum(revenue) AS s FROM n $2 GROUP BY $1) n USING ($1)
    ORDER BY abs(delta) DESC LIMIT 12;"
}
top() {
  echo "WHERE $1 = (SELECT k FROM ($(compare "$1" "" | sed 's/;$//')) LIMIT 1)"
}
load() {
  echo "CREATE TABLE $1 AS SELECT region, channel, customer_id, revenue
    FROM read_csv('$2', header = true);"
}
sql="$(load b "$dir/base.csv") $(load n "$dir/new.csv")"
for d in region channel customer_id; do sql="$sql $(compare "$d" "")"; done
for d in region channel customer_id; do
  for other in region channel customer_id; do
    [ "$other" = "$d" ] || sql="$sql $(compare "$other" "$(top "$d")")"
  done
done
runs=${TM_BENCH_RUNS:-3}
baseline=${TM_BENCH_BASELINE:-}
peer=$(peer_command)
investigate_run() {
  timed_run "$1" "$2" investigate --question "Why did revenue change?" --base "$dir/base.csv" \
    --new "$dir/new.csv" --metric revenue --dimensions region,channel,customer_id --out "$dir/out/$1.md"
}
echo "investigate (region,channel,customer_id)"
rounds_in_turn investigate_run "$sql"
if [ -n "$baseline" ] && ! cmp -s "$dir/out/baseline.md" "$dir/out/tallowmere.md"; then
  echo "note: the baseline's report differs from tallowmere's"
fi
side_by_side_summary 0.45 400
