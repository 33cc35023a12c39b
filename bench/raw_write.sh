#!/usr/bin/env bash
# Times one write of a 1 GiB image to a loop device with the raw-device backend (bench_raw_write:
# image check, copy, flush, read-back from the device) against `dd bs=1M conv=fsync` followed by
# `sha256sum` of the device, and reports the medians, their ratio and the backend's peak resident
# memory. The two take turns in each round; a second ratio also counts `sha256sum` of the image
# on dd's side, since the backend hashes the image before it writes. Needs root and losetup.
# RUNS sets the rounds (default 5); SIZE_MIB the image size (default 1024).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
[ "$(id -u)" -eq 0 ] || { echo "raw_write: needs root for loop devices" >&2; exit 1; }

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j4 --target bench_raw_write 2>&1) || { echo "$log" >&2; exit 1; }
ours=build-bench/bench/bench_raw_write

work=$(mktemp -d /tmp/kvib-bench-raw-XXXXXX)
dev=
cleanup() {
  [ -n "$dev" ] && losetup --detach "$dev" || true
  rm -rf "$work"
}
trap cleanup EXIT

img=$work/image.img
head -c $((size_mib << 20)) /dev/urandom >"$img"
truncate -s $((size_mib << 20)) "$work/backing"
dev=$(losetup --find --show "$work/backing") || { echo "raw_write: losetup could not attach a loop device" >&2; exit 1; }
name=$(basename "$dev")
want=$(sha256sum "$img" | cut -d' ' -f1)

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a t_ours t_dd t_imgsum rss
for ((i = 0; i < runs; i++)); do
  start=$(now_ms)
  out=$("$ours" "$img" "$want" "$name")
  t_ours+=($(($(now_ms) - start)))
  [ "${out%% *}" = "$want" ] || { echo "raw_write: backend read back ${out%% *}, image is $want" >&2; exit 1; }
  rss+=("$(sed 's/.*peak_rss_kib=//' <<<"$out")")
  echo "  round $((i + 1)) backend: $out" | sed "s/$want/<digest ok>/"

  start=$(now_ms)
  dd if="$img" of="$dev" bs=1M conv=fsync status=none
  got=$(sha256sum "$dev" | cut -d' ' -f1)
  t_dd+=($(($(now_ms) - start)))
  [ "$got" = "$want" ] || { echo "raw_write: dd read back $got, image is $want" >&2; exit 1; }

  start=$(now_ms)
  sha256sum "$img" >/dev/null
  t_imgsum+=($(($(now_ms) - start)))
done

m_ours=$(printf '%s\n' "${t_ours[@]}" | median)
m_dd=$(printf '%s\n' "${t_dd[@]}" | median)
m_imgsum=$(printf '%s\n' "${t_imgsum[@]}" | median)
peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
echo "image: ${size_mib} MiB to $dev, ${runs} runs each, medians:"
echo "  backend write_job (check, copy, flush, read-back)   ${m_ours} ms"
echo "  dd bs=1M conv=fsync + sha256sum of the device       ${m_dd} ms"
echo "  sha256sum of the image                              ${m_imgsum} ms"
awk -v a="$m_ours" -v b="$m_dd" 'BEGIN { printf "  ratio backend / dd+sha256sum                       %.3f (goal <= 1.05)\n", a / b }'
awk -v a="$m_ours" -v b="$m_dd" -v c="$m_imgsum" 'BEGIN { printf "  ratio backend / (sha256sum image + dd+sha256sum)   %.3f\n", a / (b + c) }'
awk -v k="$peak" 'BEGIN { printf "  backend peak resident memory                       %.1f MiB (goal < 16 MiB)\n", k / 1024 }'
