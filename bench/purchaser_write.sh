#!/usr/bin/env bash
# Times one purchaser write of a cached 1 GiB image onto a loop device through the helper service
# (the write flow's body: gate, manifest, cache verification, the helper's image hash, copy,
# flush and read-back) against `dd bs=1M conv=fsync`, `openssl dgst -sha256` of the device and
# `openssl dgst -sha256` of the image twice (the acquisition's pass and the helper's), and
# reports the medians and their ratio. Runs in private mount and network namespaces: the loop
# device is shown as a USB stick by a tmpfs over /sys/block, the helper is socket-activated under
# a tmpfs /run as its unit starts it and asks polkit (a bus and polkitd of the namespace's own,
# with a rule that says yes) before it writes, the write flow runs at the application's installed path
# under a tmpfs /opt, and the manifest comes from a local HTTPS server for the media host.
# Needs root and losetup. RUNS sets the rounds (default 5); SIZE_MIB the image size (default 1024);
# VERBOSE=1 prints the write flow's lines with their times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "purchaser_write: needs root for namespaces and loop devices" >&2; exit 1; }
  cd "$root"
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
  log=$(cmake --build build-bench -j3 --target zelkor_kvib_helper zelkor_kvib_write_once_probe kvib_covered 2>&1) ||
    { echo "$log" >&2; exit 1; }
  # A fresh /run and application folder that keep the checkout and the build visible.
  app_top=/$(sed -n 's/.*app_program = "\/\([^/]*\).*/\1/p' build-bench/generated/kvib/settings.hpp)
  exec unshare -n build-bench/tests/support/kvib_covered /run "$app_top" -- "$0" --inside
fi

runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
build=$root/build-bench
settings=$build/generated/kvib/settings.hpp
setting() { sed -n "s/.*$1 = \"\\(.*\\)\";/\\1/p" "$settings"; }
app_id=$(setting app_id)
host=$(setting media_host)
app_program=$(setting app_program)
helper_program=$(setting helper_program)
service=$build/systemd/$app_id.helper.service
read -r -a helper_args <<<"$(sed -n 's/^ExecStart=[^ ]* //p' "$service")"
serial=KVIBBENCH0001

work=$(mktemp -d /tmp/kvib-bench-purchaser-XXXXXX)
dev=
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -n "$dev" ] && losetup --detach "$dev" || true
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
# Every write asks polkit: the system bus and polkitd of this namespace, which start no other
# service, with this build's action and a rule that says yes.
polkit=/run/kvib-polkit
mkdir -p "$polkit/actions" "$polkit/rules" "$polkit/empty" /run/dbus
cp /usr/share/polkit-1/actions/* "$build/polkit/$app_id.policy" "$polkit/actions/"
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

# The helper as its units start it, and the write flow at the application's path.
install -D -m 0755 "$build/helper/zelkor_kvib_helper" "$helper_program"
install -D -m 0755 "$build/app/zelkor_kvib_write_once_probe" "$app_program"
socket=/run/$app_id.helper.sock
systemd-socket-activate --seqpacket -l "$socket" "$helper_program" "${helper_args[@]}" >"$work/helper.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done

export XDG_CACHE_HOME=$work/cache CURL_CA_BUNDLE=$work/cert.pem KVIB_PROFILE=purchaser

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each line of the write flow with the milliseconds since its start in front.
stamped() {
  local start=$1 line
  while IFS= read -r line; do echo "$(($(now_ms) - start)) $line"; done
}

declare -a t_ours t_dd t_before t_flushed
for ((i = 0; i < runs; i++)); do
  start=$(now_ms)
  out=$("$app_program" "$serial" | stamped "$start") || { echo "purchaser_write: $out" >&2; cat "$work/helper.log" >&2; exit 1; }
  t_ours+=($(($(now_ms) - start)))
  [ -z "${VERBOSE:-}" ] || echo "$out" >&2
  # Up to the request to the helper: the gate, two manifest fetches, the cache file's digest.
  t_before+=("$(grep -m1 'USBへ書き込んでいます' <<<"$out" | cut -d' ' -f1)")
  grep -q "^[0-9]* answer .*\"usb_sha256\":\"$want\"" <<<"$out" ||
    { echo "purchaser_write: unexpected answer: $(tail -1 <<<"$out")" >&2; exit 1; }

  start=$(now_ms)
  dd if="$img" of="$dev" bs=1M conv=fsync status=none
  got=$(openssl dgst -sha256 -r "$dev" | cut -d' ' -f1)
  openssl dgst -sha256 -r "$img" >/dev/null
  openssl dgst -sha256 -r "$img" >/dev/null
  t_dd+=($(($(now_ms) - start)))
  [ "$got" = "$want" ] || { echo "purchaser_write: dd read back $got, image is $want" >&2; exit 1; }

  # The same with the device's cached pages dropped before its digest, as the helper's read-back
  # must come from the stick.
  start=$(now_ms)
  dd if="$img" of="$dev" bs=1M conv=fsync status=none
  blockdev --flushbufs "$dev"
  openssl dgst -sha256 -r "$dev" >/dev/null
  openssl dgst -sha256 -r "$img" >/dev/null
  openssl dgst -sha256 -r "$img" >/dev/null
  t_flushed+=($(($(now_ms) - start)))
  echo "  round $((i + 1)): write flow ${t_ours[-1]} ms (${t_before[-1]} ms before the helper)," \
    "dd + three digests ${t_dd[-1]} ms, the same from the stick ${t_flushed[-1]} ms"
done

m_ours=$(printf '%s\n' "${t_ours[@]}" | median)
m_dd=$(printf '%s\n' "${t_dd[@]}" | median)
m_before=$(printf '%s\n' "${t_before[@]}" | median)
m_flushed=$(printf '%s\n' "${t_flushed[@]}" | median)
echo "image: ${size_mib} MiB to $dev shown as a USB stick, ${runs} runs each, medians:"
echo "  purchaser write through the helper (gate, cache check, image hash, copy, read-back)  ${m_ours} ms"
echo "    of which before the request to the helper (gate, manifest twice, cache digest)  ${m_before} ms"
echo "  dd bs=1M conv=fsync + openssl dgst of the device + openssl dgst of the image twice    ${m_dd} ms"
echo "  the same, the device's cache dropped before its digest                                ${m_flushed} ms"
awk -v a="$m_ours" -v b="$m_dd" 'BEGIN { printf "  ratio write flow / dd and digests  %.3f (goal <= 1.05)\n", a / b }'
awk -v a="$m_ours" -v b="$m_flushed" 'BEGIN { printf "  ratio write flow / dd and digests, device read from the stick  %.3f\n", a / b }'
