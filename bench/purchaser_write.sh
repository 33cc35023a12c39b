#!/usr/bin/env bash
# Times the purchaser write of a cached 1 GiB image onto a loop device through the helper service
# (the write flow's body: gate, manifest, cache verification, the helper's image hash, copy,
# flush and read-back) against the fastest tools doing the same work: `dd bs=1M conv=fsync`, the
# device's cache dropped, `openssl dgst -sha256` of the device and `openssl dgst -sha256` of the
# image twice (the acquisition's pass and the helper's). Also times the helper's copy, flush and
# read-back alone (bench_raw_write, without its image check) against dd, the cache drop and
# openssl of the device, and samples the kernel's block-device buffers ("Buffers:" in
# /proc/meminfo, every 20 ms) during each write, as a write through the page cache shows there.
# Reports medians of all rounds and their ratios.
#
# BASELINE=<git revision> builds that revision too (from `git archive`, in build-bench-base, with
# this tree's bench_raw_write driver) and runs it side by side in every round, the order of the
# two alternating, so that before and after are measured on the same machine under the same load.
#
# Runs in private mount and network namespaces: the loop device is shown as a USB stick by a
# tmpfs over /sys/block, the helper is socket-activated under a tmpfs /run as its unit starts it
# (afresh for each write) and asks polkit (a bus and polkitd of the namespace's own, with a rule
# that says yes) before it writes, the write flow runs at the application's installed path under
# a tmpfs /opt, and the manifest comes from a local HTTPS server for the media host. Needs root and
# losetup. RUNS sets the rounds (default 5); SIZE_MIB the image size (default 1024); VERBOSE=1
# prints the write flow's lines with their times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=$root/build-bench-base

# Builds the programs a round runs, and any further targets named after the two folders.
build_tree() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
  local log
  log=$(cmake --build "$2" -j3 --target zelkor_kvib_helper zelkor_kvib_write_once_probe bench_raw_write "${@:3}" 2>&1) ||
    { echo "$log" >&2; exit 1; }
}

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "purchaser_write: needs root for namespaces and loop devices" >&2; exit 1; }
  build_tree "$root" "$root/build-bench" kvib_covered kvib_socket_activate
  if [ -n "${BASELINE:-}" ]; then
    rev=$(git -C "$root" rev-parse --verify "$BASELINE^{commit}")
    if [ "$(cat "$base/rev" 2>/dev/null)" != "$rev" ]; then
      rm -rf "$base"
      mkdir -p "$base/src"
      git -C "$root" archive "$rev" | tar -x -C "$base/src"
      echo "$rev" >"$base/rev"
    fi
    # The benchmark's own driver of the backend comes from this tree, so both sides are timed alike.
    cp "$root/bench/bench_raw_write.cpp" "$base/src/bench/"
    cp "$root/tests/support/target_as_listed.hpp" "$base/src/tests/support/"
    build_tree "$base/src" "$base/build"
  fi
  # A fresh /run and application folder that keep the checkout and the build visible.
  app_top=/$(sed -n 's/.*app_program = "\/\([^/]*\).*/\1/p' "$root/build-bench/generated/kvib/settings.hpp")
  exec unshare -n "$root/build-bench/tests/support/kvib_covered" /run "$app_top" -- "$0" --inside
fi

runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
builds=("$root/build-bench")
labels=("this tree")
if [ -n "${BASELINE:-}" ]; then
  builds+=("$base/build")
  labels+=("baseline $(cut -c1-10 "$base/rev")")
fi
settings=$root/build-bench/generated/kvib/settings.hpp
setting() { sed -n "s/.*$1 = \"\\(.*\\)\";/\\1/p" "$settings"; }
app_id=$(setting app_id)
host=$(setting media_host)
app_program=$(setting app_program)
helper_program=$(setting helper_program)
service=$root/build-bench/systemd/$app_id.helper.service
read -r -a helper_args <<<"$(sed -n 's/^ExecStart=[^ ]* //p' "$service")"
serial=KVIBBENCH0001
socket=/run/$app_id.helper.sock

work=$(mktemp -d /tmp/kvib-bench-purchaser-XXXXXX)
dev=
pids=()
helper_pid=
stop_helper() {
  [ -z "$helper_pid" ] || { kill "$helper_pid" 2>/dev/null || true; wait "$helper_pid" 2>/dev/null || true; }
  helper_pid=
}
cleanup() {
  stop_helper
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -n "$dev" ] && losetup --detach "$dev" || true
  rm -rf "$work"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "machine: $(nproc) CPUs, load average at start $(load)"

ip link set lo up
# Every write asks polkit: the system bus and polkitd of this namespace, which start no other
# service, with this build's action and a rule that says yes.
polkit=/run/kvib-polkit
mkdir -p "$polkit/actions" "$polkit/rules" "$polkit/empty" /run/dbus
# The build's policy replaces an installed package's copy of the same name.
cp /usr/share/polkit-1/actions/* "$polkit/actions/"
cp "$root/build-bench/polkit/$app_id.policy" "$polkit/actions/"
echo "polkit.addRule(function(action) { if (action.id == \"$(setting write_action)\") return polkit.Result.YES; });" \
  >"$polkit/rules/00-bench.rules"
chmod -R a+rX "$polkit"
mount --bind "$polkit/actions" /usr/share/polkit-1/actions
mount --bind "$polkit/rules" /etc/polkit-1/rules.d
mount --bind "$polkit/empty" /usr/share/polkit-1/rules.d
mount --bind "$polkit/empty" /usr/share/dbus-1/system-services
dbus-daemon --system --nofork --nopidfile 2>/dev/null &
pids+=($!)
polkit_up() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
/usr/lib/polkit-1/polkitd --no-debug &
pids+=($!)
for _ in $(seq 100); do polkit_up && break; sleep 0.05; done
polkit_up || { echo "purchaser_write: polkit did not start" >&2; exit 1; }

# The image, cached where the acquisition looks, and the manifest naming it.
name=zelkor-bench.iso
mkdir -p "$work/www/Zelkor/download" "$work/cache/$app_id"
chmod 0700 "$work/cache/$app_id"
img=$work/cache/$app_id/$name
head -c $((size_mib << 20)) /dev/urandom >"$img"
want=$(openssl dgst -sha256 -r "$img" | cut -d' ' -f1)
printf '{"artifacts":{"iso":{"filename":"%s","media_id":"37-N","sha256":"%s","size":%d,"url":"https://%s/Zelkor/download/%s"}}}' \
  "$name" "$want" $((size_mib << 20)) "$host" "$name" >"$work/www/Zelkor/download/MANIFEST.json"

# The media host at 127.0.0.1, served over HTTPS with a certificate of its own as the trust anchor.
echo "127.0.0.1 $host" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
(cd "$work/www" && exec openssl s_server -quiet -WWW -accept 443 -cert "$work/cert.pem" -key "$work/key.pem") \
  >/dev/null 2>&1 &
pids+=($!)

# The loop device as a USB stick of 16 GB (the gate wants more than the built-in minimum; the
# loop device itself holds exactly the image).
truncate -s $((size_mib << 20)) "$work/backing"
dev=$(losetup --find --show "$work/backing")
disk=$(basename "$dev")
devno=$(cat "/sys/block/$disk/dev")
mount -t tmpfs tmpfs /sys/devices/software
usb=/sys/devices/software/usb9/9-1
scsi=$usb/9-1:1.0/host9/target9:0:0/9:0:0:0
mkdir -p "$scsi"
echo 0781 >"$usb/idVendor"
echo 5581 >"$usb/idProduct"
echo "$serial" >"$usb/serial"
echo "Zelkor  " >"$scsi/vendor"
echo "Bench Stick     " >"$scsi/model"
mount -t tmpfs tmpfs /sys/block
mkdir "/sys/block/$disk"
echo $((16000000000 / 512)) >"/sys/block/$disk/size"
echo "$devno" >"/sys/block/$disk/dev"
echo 1 >"/sys/block/$disk/removable"
ln -s "$scsi" "/sys/block/$disk/device"

export XDG_CACHE_HOME=$work/cache CURL_CA_BUNDLE=$work/cert.pem KVIB_PROFILE=purchaser

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
most() { sort -n | tail -1; }

# Each line of the write flow with the milliseconds since its start in front.
stamped() {
  local start=$1 line
  while IFS= read -r line; do echo "$(($(now_ms) - start)) $line"; done
}

# Runs a command while sampling Buffers every 20 ms; `growth` is then the most it grew, in MiB.
growth=0
sampling_buffers() {
  local samples=$work/buffers sampler status=0
  (while :; do awk '/^Buffers:/ { print $2; exit }' /proc/meminfo; sleep 0.02; done) >"$samples" &
  sampler=$!
  "$@" || status=$?
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  growth=$(awk 'NR == 1 { first = $1 } $1 > top { top = $1 } END { printf "%d", (top - first) / 1024 }' "$samples")
  return "$status"
}

# The helper and the write flow of one build, installed where the units and the helper's peer
# check expect them; the helper is started afresh by its socket, as systemd would start it.
start_helper() {
  stop_helper
  install -D -m 0755 "$1/helper/zelkor_kvib_helper" "$helper_program"
  install -D -m 0755 "$1/app/zelkor_kvib_write_once_probe" "$app_program"
  rm -f "$socket" "$work/activation.log"
  "$root/build-bench/tests/support/kvib_socket_activate" "$work/activation.log" "$socket" -- \
    "$helper_program" "${helper_args[@]}" >"$work/helper.log" 2>&1 &
  helper_pid=$!
  for _ in $(seq 100); do grep -qx listening "$work/activation.log" 2>/dev/null && break; sleep 0.05; done
}

out=
write_flow() { out=$("$app_program" "$serial" | stamped "$(now_ms)"); }

declare -A t_write t_before b_write t_raw t_copy t_verify t_check
declare -a t_dev t_img t_ref b_dd
one_write() {
  local v=$1 start
  start_helper "${builds[$v]}"
  start=$(now_ms)
  sampling_buffers write_flow || { echo "purchaser_write: ${labels[$v]}: $out" >&2; cat "$work/helper.log" >&2; exit 1; }
  t_write[$v]+="$(($(now_ms) - start)) "
  b_write[$v]+="$growth "
  stop_helper
  [ -z "${VERBOSE:-}" ] || echo "$out" >&2
  # Up to the request to the helper: the gate, two manifest fetches, the cache file's digest.
  t_before[$v]+="$(grep -m1 'USBへ書き込んでいます' <<<"$out" | cut -d' ' -f1) "
  grep -q "^[0-9]* answer .*\"usb_sha256\":\"$want\"" <<<"$out" ||
    { echo "purchaser_write: ${labels[$v]}: unexpected answer: $(tail -1 <<<"$out")" >&2; exit 1; }
}

# The helper's backend alone: its image check, then the copy with the flush and the read-back.
one_raw() {
  local v=$1 line check copy verify
  line=$("${builds[$v]}/bench/bench_raw_write" "$img" "$want" "$disk")
  [ "${line%% *}" = "$want" ] || { echo "purchaser_write: ${labels[$v]}: backend read back ${line%% *}" >&2; exit 1; }
  read -r check copy verify <<<"$(sed 's/.*check_ms=\([0-9]*\) copy_ms=\([0-9]*\) verify_ms=\([0-9]*\).*/\1 \2 \3/' <<<"$line")"
  t_check[$v]+="$check "
  t_copy[$v]+="$copy "
  t_verify[$v]+="$verify "
  t_raw[$v]+="$((copy + verify)) "
}

tools_device() {
  dd if="$img" of="$dev" bs=1M conv=fsync status=none
  blockdev --flushbufs "$dev"
  openssl dgst -sha256 -r "$dev" | cut -d' ' -f1 >"$work/dd-digest"
}
one_dd() {
  local start mid
  start=$(now_ms)
  sampling_buffers tools_device
  mid=$(now_ms)
  b_dd+=("$growth")
  [ "$(cat "$work/dd-digest")" = "$want" ] || { echo "purchaser_write: dd read back $(cat "$work/dd-digest")" >&2; exit 1; }
  openssl dgst -sha256 -r "$img" >/dev/null
  openssl dgst -sha256 -r "$img" >/dev/null
  t_dev+=($((mid - start)))
  t_img+=($(($(now_ms) - mid)))
  t_ref+=($(($(now_ms) - start)))
}

for ((i = 0; i < runs; i++)); do
  order=$(seq 0 $((${#builds[@]} - 1)))
  ((i % 2 == 0)) || order=$(tac <<<"$order")
  for v in $order; do one_write "$v"; done
  for v in $order; do one_raw "$v"; done
  one_dd
  line="  round $((i + 1)):"
  for v in $order; do
    w=(${t_write[$v]}) b=(${t_before[$v]}) g=(${b_write[$v]}) r=(${t_raw[$v]})
    line+=" ${labels[$v]}: write ${w[-1]} ms (${b[-1]} before the helper, Buffers +${g[-1]} MiB), helper copy+read-back ${r[-1]} ms;"
  done
  echo "$line tools ${t_ref[-1]} ms (device part ${t_dev[-1]} ms, Buffers +${b_dd[-1]} MiB)"
done

med() { tr ' ' '\n' <<<"$1" | grep . | median; }
top() { tr ' ' '\n' <<<"$1" | grep . | most; }
m_ref=$(printf '%s\n' "${t_ref[@]}" | median)
m_dev=$(printf '%s\n' "${t_dev[@]}" | median)
m_img=$(printf '%s\n' "${t_img[@]}" | median)
echo "image: ${size_mib} MiB to $dev shown as a USB stick, ${runs} rounds, medians; load average at end $(load)"
echo "  tools: dd bs=1M conv=fsync + cache drop + openssl of the device + openssl of the image twice  ${m_ref} ms"
echo "    of which dd + cache drop + openssl of the device  ${m_dev} ms, openssl of the image twice  ${m_img} ms;" \
  "Buffers grew by up to $(printf '%s\n' "${b_dd[@]}" | most) MiB"
for v in "${!builds[@]}"; do
  m_write=$(med "${t_write[$v]}")
  m_raw=$(med "${t_raw[$v]}")
  echo "  ${labels[$v]}:"
  echo "    purchaser write through the helper  ${m_write} ms, of which before the request to the helper" \
    "(gate, manifest twice, cache digest) $(med "${t_before[$v]}") ms"
  echo "    Buffers during the write: median growth $(med "${b_write[$v]}") MiB, at most $(top "${b_write[$v]}") MiB (goal <= 64)"
  echo "    helper backend alone: image check $(med "${t_check[$v]}") ms, copy + flush $(med "${t_copy[$v]}") ms," \
    "read-back $(med "${t_verify[$v]}") ms, copy + flush + read-back ${m_raw} ms"
  awk -v a="$m_write" -v b="$m_ref" 'BEGIN { printf "    ratio write / tools                                   %.3f (goal <= 1.0)\n", a / b }'
  awk -v a="$m_raw" -v b="$m_dev" 'BEGIN { printf "    ratio helper copy + read-back / dd + openssl device   %.3f (goal <= 0.9)\n", a / b }'
done
