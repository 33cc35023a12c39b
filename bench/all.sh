#!/usr/bin/env bash
# Runs every benchmark in turn: image hashing, the disk list, the raw write to a loop device, the
# start-up and memory of the window, the image acquisition, one --elevate-ping against a running
# helper and the purchaser write through the helper service (all but the first two root only).
# Each script prints its own medians and ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for script in checksum.sh enumerate.sh raw_write.sh window.sh fetch.sh elevate_ping.sh purchaser_write.sh; do
  echo "== $script"
  "$here/$script"
done
