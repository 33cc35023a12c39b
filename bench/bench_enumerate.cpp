// Enumerates this machine's disks with device::linux::list_read_only. Without arguments it
// prints one enumeration as the JSON candidate list, so bench/enumerate.sh can time it as a
// process beside lsblk; with ROUNDS it times that many enumerations in one process and prints
// the mean per enumeration.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/device/linux.hpp"

int main(int argc, char** argv) {
  namespace linux_ = kvib::device::linux;
  if (argc == 1) {
    auto list = linux_::list_read_only();
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().display().c_str());
      return 1;
    }
    std::printf("%s\n", kvib::device::candidates_to_json(*list).c_str());
    return 0;
  }
  long rounds = std::strtol(argv[1], nullptr, 10);
  if (argc != 2 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::size_t disks = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    auto list = linux_::list_read_only();
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().display().c_str());
      return 1;
    }
    disks = list->size();
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  std::printf("%zu disks, %.1f us per enumeration (mean of %ld)\n", disks, spent.count() / rounds, rounds);
  return 0;
}
