#!/bin/sh
# Regenerates examples/order_lines.csv, the bundled example of `make demo`: 4000 synthetic
# order lines from the same generator as the analyze benchmark (bench/gen_order_lines.cc).
# The output depends only on the row count and the seed below.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tm_example.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
${CXX:-c++} -O2 -std=c++20 -o "$dir/gen_order_lines" "$here/../bench/gen_order_lines.cc"
"$dir/gen_order_lines" 4000 7 > "$here/order_lines.csv"
