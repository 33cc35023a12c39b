#!/usr/bin/env bash
# Times the image acquisition on a 1 GiB image (bench_fetch, root only: it runs in private
# namespaces with a local HTTPS server): ensure_iso on the cached image against openssl dgst, and
# ensure_iso downloading it against curl -o plus openssl dgst. RUNS sets the rounds (default 5),
# MIB the image size (default 1024). The files live in the namespace's own tmpfs /tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j3 --target bench_fetch 2>&1) || { echo "$log" >&2; exit 1; }
exec build-bench/bench/bench_fetch "${RUNS:-5}" "${MIB:-1024}"
