#!/usr/bin/env bash
# Times SHA-256 of one 1 GiB file with checksum::sha256_file (bench_checksum), openssl dgst and
# sha256sum: the file is read once first so every tool hashes from a warm page cache, the tools
# take turns in each round, and each is timed as a whole process the same way.
# RUNS sets the rounds (default 7); BENCH_FILE the file (default a fresh one under /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-7}
# RelWithDebInfo (-O2): the digest itself is OpenSSL's code either way.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j4 --target bench_checksum 2>&1) || { echo "$log" >&2; exit 1; }
ours=build-bench/bench/bench_checksum

file=${BENCH_FILE:-}
if [ -z "$file" ]; then
  file=$(mktemp /tmp/kvib-bench-XXXXXX.img)
  trap 'rm -f "$file"' EXIT
  head -c $((1 << 30)) /dev/urandom >"$file"
fi
cat "$file" >/dev/null

want=$(sha256sum "$file" | cut -d' ' -f1)
got=$("$ours" "$file" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "checksum: bench_checksum digest $got != sha256sum $want" >&2; exit 1; }

# Wall time of one command in milliseconds.
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a t_ours t_openssl t_sha256sum
for ((i = 0; i < runs; i++)); do
  t_ours+=("$(time_ms "$ours" "$file")")
  t_openssl+=("$(time_ms openssl dgst -sha256 "$file")")
  t_sha256sum+=("$(time_ms sha256sum "$file")")
done

m_ours=$(printf '%s\n' "${t_ours[@]}" | median)
m_openssl=$(printf '%s\n' "${t_openssl[@]}" | median)
m_sha256sum=$(printf '%s\n' "${t_sha256sum[@]}" | median)
size_mib=$(($(stat -c %s "$file") >> 20))
echo "file: ${size_mib} MiB, ${runs} runs each, medians:"
echo "  checksum::sha256_file  ${m_ours} ms"
echo "  openssl dgst -sha256   ${m_openssl} ms"
echo "  sha256sum              ${m_sha256sum} ms"
awk -v a="$m_ours" -v b="$m_openssl" 'BEGIN { printf "  ratio ours/openssl    %.3f (goal <= 1.05)\n", a / b }'
