#!/usr/bin/env bash
# Times one `zelkor-kvib --elevate-ping` against a running helper service: the installed
# application as a whole process, with the unit already enabled (one `systemctl is-enabled`, then
# the ping and its reply). Beside it `systemctl is-enabled` alone and /bin/true, timed the same
# way in turns, and --env-check, which starts the same program and reads the same status but sends
# nothing: the difference is the ping itself. Runs as root in a private mount namespace (fresh /opt, /run and systemd folders),
# so the machine's own are never touched. RUNS sets the rounds (default 31).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[[ $(id -u) == 0 ]] || { echo "elevate_ping: needs root (a private mount namespace)" >&2; exit 1; }

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j3 --target zelkor_kvib_app zelkor_kvib_helper kvib_covered 2>&1) || { echo "$log" >&2; exit 1; }

build=$root/build-bench
setting() { sed -n "s/.*$1 = \"\(.*\)\";/\1/p" "$build/generated/kvib/settings.hpp"; }
app=$(setting app_program) helper=$(setting helper_program) units=$(setting systemd_unit_dir)
# Fresh folders that keep the checkout and the build visible, wherever they are.
exec "$build/tests/support/kvib_covered" "/$(echo "$app" | cut -d/ -f2)" /run /etc/systemd/system "$units" -- \
  env RUNS="${RUNS:-31}" BUILD="$build" app="$app" helper="$helper" units="$units" bash -c '
set -euo pipefail
install -D -m 0755 "$BUILD/app/zelkor_kvib_app" "$app"
install -D -m 0755 "$BUILD/helper/zelkor_kvib_helper" "$helper"
install -m 0644 "$BUILD"/systemd/*.helper.* "$units/"
unit=$(basename "$BUILD"/systemd/*.helper.socket)
systemctl enable "$unit" 2>/dev/null

echo "[]" > /run/devices.json
"$helper" --listen-xpc --fixture /run/devices.json &
service=$!
trap "kill $service" EXIT
for _ in $(seq 100); do [[ -S /run/${unit%.socket}.sock ]] && break; sleep 0.02; done
"$app" --elevate-ping >/dev/null || { echo "elevate_ping: the ping was not answered" >&2; exit 1; }

time_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
median() { sort -n | awk "{ v[NR] = \$1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }"; }

declare -a t_ping t_check t_status t_true
for ((i = 0; i < RUNS; i++)); do
  t_ping+=("$(time_us "$app" --elevate-ping)")
  t_check+=("$(time_us "$app" --env-check)")
  t_status+=("$(time_us systemctl is-enabled "$unit")")
  t_true+=("$(time_us /bin/true)")
done
echo "as a process, ${RUNS} runs each, medians:"
echo "  zelkor-kvib --elevate-ping (status + ping + reply)  $(printf "%s\n" "${t_ping[@]}" | median) us"
echo "  zelkor-kvib --env-check (start-up + status)        $(printf "%s\n" "${t_check[@]}" | median) us"
echo "  systemctl is-enabled (the status read alone)        $(printf "%s\n" "${t_status[@]}" | median) us"
echo "  /bin/true (cost of starting a process)              $(printf "%s\n" "${t_true[@]}" | median) us"
'
