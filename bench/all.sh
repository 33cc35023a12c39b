#!/usr/bin/env bash
# Runs every benchmark in turn: image hashing, the disk list, and, root only, the raw write to a
# loop device, the image acquisition and the purchaser write through the helper service. Each
# script prints its own medians and ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for script in checksum.sh enumerate.sh raw_write.sh fetch.sh purchaser_write.sh; do
  echo "== $script"
  "$here/$script"
done
