#!/usr/bin/env bash
# Times ./scripts/run on a machine where everything is installed already (its second run),
# headless. Both runs happen in a private mount namespace whose /usr, /var and /etc are overlays
# over the machine's own (changes go to a tmpfs) and whose /opt and /run are fresh, so the
# package install that ./scripts/run makes never reaches the machine; a private network namespace
# with only loopback keeps the stick list's manifest fetch off the network. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $(id -u) == 0 ]] || { echo "main_job: needs root (a private mount namespace)" >&2; exit 1; }

exec unshare -m -n --propagation private env -u DISPLAY -u WAYLAND_DISPLAY ROOT="$root" bash -c '
set -euo pipefail
ip link set lo up
w=$(mktemp -d /tmp/kvib-main-job.XXXXXX)
mount -t tmpfs tmpfs "$w"
for d in usr var etc; do
  mkdir -p "$w/$d/upper" "$w/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$w/$d/upper,workdir=$w/$d/work" "/$d"
done
mount -t tmpfs -o mode=0755 tmpfs /opt
mount -t tmpfs -o mode=0755 tmpfs /run
stamp=$ROOT/build/package/installed.sha256
rm -f "$stamp"
trap "rm -f \"$stamp\"" EXIT

first_start=$(date +%s%N)
first=0; "$ROOT/scripts/run" >"$w/first.out" 2>&1 || first=$?
first_end=$(date +%s%N)
second=0; "$ROOT/scripts/run" >"$w/second.out" 2>&1 || second=$?
second_end=$(date +%s%N)
echo "== first run (build as needed, package, install): $(( (first_end - first_start) / 1000000 )) ms, exit $first"
cat "$w/first.out"
echo "== second run (everything installed already): $(( (second_end - first_end) / 1000000 )) ms, exit $second"
cat "$w/second.out"
'
