// Runs a program as it would run on a kernel before Linux 6.5, for the tests: a seccomp filter
// makes getsockopt(SOL_SOCKET, SO_PEERPIDFD) fail with ENOPROTOOPT. Usage:
//   zelkor_kvib_test_no_peerpidfd PROGRAM ARG...
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/seccomp.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!kvib::fixture::refuse_system_call(__NR_getsockopt, ENOPROTOOPT, {{1, SOL_SOCKET}, {2, SO_PEERPIDFD}})) {
    std::perror("seccomp");
    return 3;
  }
  ::execv(argv[1], argv + 1);
  std::perror("exec");
  return 127;
}
