#!/usr/bin/env bash
# Times the purchaser's write in the real window, from the click on "書き込みを開始する" to the
# completion panel with the image already cached, against `--write-once` of the same image onto
# the same stick plus one `openssl dgst -sha256` of the image, and prints the medians and their
# ratio. The stage is the page's road test's (private namespaces, a loop device shown as a USB
# stick, the installed application, its helper service, the local media server). Needs root and
# a display server program (Xvfb). RUNS sets the rounds (default 3); SIZE_MIB the image (1024).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "page_road: needs root for namespaces and loop devices" >&2; exit 1; }
cd "$root"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j3 --target zelkor_kvib_page_road_tests 2>&1) || { echo "$log" >&2; exit 1; }
KVIB_ROAD_TIMING=1 KVIB_ROAD_IMAGE_MIB=${SIZE_MIB:-1024} RUNS=${RUNS:-3} \
  build-bench/tests/page/zelkor_kvib_page_road_tests --gtest_filter='Road.Timing*' | grep '^page_road:'
