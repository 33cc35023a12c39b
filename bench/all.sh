#!/usr/bin/env bash
# Runs every benchmark in turn: image hashing, the disk list, the raw write to a loop device, the
# start-up and memory of the window, and one --elevate-ping against a running helper (the raw
# write and the ping root only). Each script prints its own medians and ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for script in checksum.sh enumerate.sh raw_write.sh window.sh elevate_ping.sh; do
  echo "== $script"
  "$here/$script"
done
