#!/usr/bin/env bash
# Runs every benchmark in turn: image hashing, the disk list, and, root only, the raw write to a
# loop device, one --elevate-ping against a running helper, the image acquisition, the purchaser
# write through the helper service and the start-up and memory of the window. Each script prints
# its own medians and ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for script in checksum.sh enumerate.sh raw_write.sh elevate_ping.sh fetch.sh purchaser_write.sh window.sh; do
  echo "== $script"
  "$here/$script"
done
