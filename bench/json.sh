#!/usr/bin/env bash
# Times json::parse on objects of 10 thousand to 1 million keys (bench_json). The time per key
# must stay about the same from row to row; a time per key that grows with the key count means
# the parse has become quadratic again.
# ROUNDS sets the parses per row (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

rounds=${ROUNDS:-5}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j4 --target bench_json 2>&1) || { echo "$log" >&2; exit 1; }
for keys in 10000 100000 1000000; do
  build-bench/bench/bench_json "$keys" "$rounds"
done
