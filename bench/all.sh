#!/usr/bin/env bash
# Runs every benchmark in turn: image hashing, the disk list, the raw write to a loop device and
# the purchaser write through the helper service (both root only). Each script prints its own
# medians and ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for script in checksum.sh enumerate.sh raw_write.sh purchaser_write.sh; do
  echo "== $script"
  "$here/$script"
done
