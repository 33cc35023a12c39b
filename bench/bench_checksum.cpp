// Hashes one file with checksum::sha256_file and prints "DIGEST  PATH", as sha256sum does, so
// that bench/checksum.sh can time it as a process beside openssl and sha256sum.
#include <cstdio>

#include "core/checksum.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto digest = kvib::checksum::sha256_file(argv[1]);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().display().c_str());
    return 1;
  }
  std::printf("%s  %s\n", digest->sha256.c_str(), argv[1]);
  return 0;
}
