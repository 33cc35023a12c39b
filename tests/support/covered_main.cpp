// kvib_covered FOLDER... -- COMMAND [ARG...]
//
// Runs COMMAND in a private mount namespace in which each FOLDER is covered with a fresh tmpfs
// that keeps this checkout and build visible (cover_keeping_checkout; /tmp gets mode 1777): how
// the shell-script tests and the benchmarks cover a system folder. Exits 77 without root or mount
// namespaces (ctest's skip), 1 with the reason when a cover fails, else as COMMAND does.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/mount_namespace.hpp"
#include "tests/support/requirements.hpp"

int main(int argc, char** argv) {
  int separator = 1;
  while (separator < argc && std::string_view(argv[separator]) != "--") ++separator;
  if (separator + 1 >= argc) {
    std::fprintf(stderr, "usage: kvib_covered FOLDER... -- COMMAND [ARG...]\n");
    return 2;
  }
  using kvib::fixture::Need;
  if (auto why = kvib::fixture::lacking({Need::root, Need::mount_namespace}); !why.empty()) {
    std::fprintf(stderr, "kvib_covered: skipped: %s\n", why.c_str());
    return 77;
  }
  if (auto why = kvib::fixture::enter_private_mount_namespace(); !why.empty()) {
    std::fprintf(stderr, "kvib_covered: %s\n", why.c_str());
    return 1;
  }
  for (int i = 1; i < separator; ++i) {
    const std::string folder = argv[i];
    auto why = folder == "/tmp" ? kvib::fixture::cover_tmp() : kvib::fixture::cover_keeping_checkout(folder);
    if (!why.empty()) {
      std::fprintf(stderr, "kvib_covered: %s\n", why.c_str());
      return 1;
    }
  }
  ::execvp(argv[separator + 1], argv + separator + 1);
  std::fprintf(stderr, "kvib_covered: cannot run %s: %s\n", argv[separator + 1], std::strerror(errno));
  return 127;
}
