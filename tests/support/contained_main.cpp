// kvib_contained COMMAND [ARG...]
//
// Runs COMMAND contained as the gtest programs are (contain.hpp): as root, in a pid namespace
// that ends with this process, so nothing COMMAND starts outlives it. How ctest runs the tests
// that are scripts or other programs. Exits as COMMAND does.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/contain.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kvib_contained COMMAND [ARG...]\n");
    return 2;
  }
  kvib::fixture::contain_test_program();
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "kvib_contained: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
