#!/usr/bin/env bash
# Times one enumeration of this machine's disks: device::linux::list_read_only inside one process
# (mean of many calls), and as a whole process (bench_enumerate printing the JSON list) beside
# `lsblk -J -O`, both timed the same way, taking turns in each round; /bin/true shows what
# starting a process alone costs here.
# RUNS sets the process rounds (default 31); CALLS the in-process calls (default 2000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-31}
calls=${CALLS:-2000}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVIB_BENCH=ON >/dev/null
log=$(cmake --build build-bench -j4 --target bench_enumerate 2>&1) || { echo "$log" >&2; exit 1; }
ours=build-bench/bench/bench_enumerate

"$ours" >/dev/null || { echo "enumerate: bench_enumerate failed" >&2; exit 1; }
lsblk -J -O >/dev/null

# Wall time of one command in microseconds.
time_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a t_ours t_lsblk t_true
for ((i = 0; i < runs; i++)); do
  t_ours+=("$(time_us "$ours")")
  t_lsblk+=("$(time_us lsblk -J -O)")
  t_true+=("$(time_us /bin/true)")
done

m_ours=$(printf '%s\n' "${t_ours[@]}" | median)
m_lsblk=$(printf '%s\n' "${t_lsblk[@]}" | median)
m_true=$(printf '%s\n' "${t_true[@]}" | median)
echo "in one process: $("$ours" "$calls")"
echo "as a process, ${runs} runs each, medians:"
echo "  bench_enumerate (list_read_only + JSON)  ${m_ours} us"
echo "  lsblk -J -O                              ${m_lsblk} us"
echo "  /bin/true (cost of starting a process)   ${m_true} us"
awk -v a="$m_ours" -v b="$m_lsblk" 'BEGIN { printf "  ratio ours/lsblk                         %.2f\n", a / b }'
