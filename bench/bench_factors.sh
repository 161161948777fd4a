#!/bin/sh
# factors fit side by side with the same job in numpy (bench/factors_numpy.py): 2,000 tickers
# over 2,520 weekdays (5.04 million price rows, about 130 MB), a 2,000-name portfolio, k 5; the
# whole job each time: read, pivot, log returns, standardise, decompose, attribution, write the
# four files. Generates the data in a temporary directory, reads it once to warm the page cache,
# then runs the two alternately (so that both meet the same load on a shared machine), three runs
# each, and prints every run's wall time, CPU time and peak memory, numpy's phases and the BLAS it
# loaded, and the median wall times and their ratio. Prints, never asserts.
#
# Target on an 8-core workstation: tallowmere's median at most 0.5 times numpy's with OpenBLAS.
# numpy with Debian's reference BLAS and LAPACK (what python3-numpy alone brings) spends far
# longer in Z'Z and eigh, so a ratio against it flatters tallowmere: the script names the BLAS.
# numpy loads OpenBLAS once Debian's libopenblas0-pthread is installed (scripts/install-deps
# leaves it out: it would change the BLAS under the numpy cross-checks of the test suite too), or
# with LD_LIBRARY_PATH naming the openblas-pthread directory of an unpacked copy of that package.
# TM_FACTORS_BENCH_TICKERS, TM_FACTORS_BENCH_DAYS and TM_FACTORS_BENCH_RUNS change the sizes;
# TALLOWMERE_THREADS applies as usual. TM_FACTORS_BENCH_BASELINE=path/to/another/tallowmere runs
# that binary too, in the same rotation (before and after a change, side by side).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_start bench_factors factors "${1:-build/release}"
tickers=${TM_FACTORS_BENCH_TICKERS:-2000}
days=${TM_FACTORS_BENCH_DAYS:-2520}
runs=${TM_FACTORS_BENCH_RUNS:-3}
/usr/bin/python3 - "$dir" "$tickers" "$days" <<'PY'
import datetime, random, sys
out, tickers, days = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
names = ["T%04d" % j for j in range(tickers)]
beta = [rng.uniform(0.5, 1.5) for _ in names]
close = [rng.uniform(20, 200) for _ in names]
day = datetime.date(2014, 1, 6)
with open(out + "/prices.csv", "w") as f:
    f.write("date,ticker,close\n")
    written = 0
    while written < days:
        if day.weekday() < 5:
            market = rng.gauss(0, 0.01)
            iso = day.isoformat()
            lines = []
            for j, name in enumerate(names):
                close[j] *= 1 + beta[j] * market + rng.gauss(0, 0.015)
                lines.append("%s,%s,%.4f\n" % (iso, name, close[j]))
            f.write("".join(lines))
            written += 1
        day += datetime.timedelta(days=1)
with open(out + "/portfolio.csv", "w") as f:
    f.write("ticker,weight\n")
    for name in names:
        f.write("%s,%.6f\n" % (name, rng.random()))
PY
sync
ls -l "$dir/prices.csv" | awk '{ printf "prices: '"$tickers"' tickers x '"$days"' weekdays, %.1f MB\n", $5 / 1e6 }'
cat "$dir/prices.csv" > /dev/null

# timed NAME COMMAND...: runs COMMAND with its standard output in $dir/NAME.out, prints one line
# and appends the wall time to $dir/NAME.walls.
timed() {
  name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time.txt" "$@" > "$dir/$name.out"
  read -r wall user sys peak < "$dir/time.txt"
  echo "$wall" >> "$dir/$name.walls"
  awk -v name="$name" -v wall="$wall" -v user="$user" -v sys="$sys" -v peak="$peak" \
    'BEGIN { printf "  %-10s wall %6.2f s  cpu %6.2f s  peak %4.0f MiB\n", name, wall, user + sys, peak / 1024 }'
}

median() {
  sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

baseline=${TM_FACTORS_BENCH_BASELINE:-}
for run in $(seq "$runs"); do
  echo "run $run"
  if [ -n "$baseline" ]; then
    timed baseline "$baseline" factors fit --prices "$dir/prices.csv" --portfolio "$dir/portfolio.csv" --k 5 \
      --out "$dir/out_baseline"
  fi
  timed tallowmere "$bin" factors fit --prices "$dir/prices.csv" --portfolio "$dir/portfolio.csv" --k 5 \
    --out "$dir/out"
  timed numpy /usr/bin/python3 "$here/factors_numpy.py" "$dir/prices.csv" "$dir/portfolio.csv" "$dir/out_numpy" 5
  sed 's/^/    /' "$dir/numpy.out"
done
ours=$(median "$dir/tallowmere.walls")
theirs=$(median "$dir/numpy.walls")
if [ -n "$baseline" ]; then
  awk -v ours="$ours" -v before="$(median "$dir/baseline.walls")" \
    'BEGIN { printf "median wall: baseline %.2f s, tallowmere %.2f s\n", before, ours }'
fi
blas="without OpenBLAS: the ratio is not the target's"
if grep -qi openblas "$dir/numpy.out"; then blas="with OpenBLAS"; fi
awk -v ours="$ours" -v theirs="$theirs" -v blas="$blas" 'BEGIN {
  printf "median wall: tallowmere %.2f s, numpy %.2f s (%s), ratio %.2fx (target <= 0.5x numpy with OpenBLAS)\n",
    ours, theirs, blas, ours / theirs
}'
