#!/usr/bin/env bash
# Start-up time (process start to the page's load event) and PSS of the whole process tree of the
# application window against an empty WebKitGTK window, each started by WebKitWebDriver under
# Xvfb, in turns, inside a private network namespace (root). RUNS sets the rounds (default 9).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j3 --target bench_window bench_empty_window zelkor_kvib_app 2>&1) || { echo "$log" >&2; exit 1; }
build-bench/bench/bench_window "$PWD/build-bench/app/zelkor_kvib_app" "$PWD/build-bench/bench/bench_empty_window" "${RUNS:-9}"
