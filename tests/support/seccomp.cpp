#include "tests/support/seccomp.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <vector>

#if defined(__x86_64__)
#define KVIB_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define KVIB_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

namespace kvib::fixture {

namespace {

// Where the low 32 bits of argument `n` lie in seccomp_data (little-endian).
constexpr unsigned argument_offset(unsigned n) { return offsetof(seccomp_data, args) + 8 * n; }

}  // namespace

bool refuse_system_call(long number, int error, std::initializer_list<SyscallArgument> when) {
  // After the call number and after each argument, a mismatch jumps over what is left to the
  // last instruction, which allows the call.
  const auto to_allow = [&](std::size_t arguments_after) { return static_cast<unsigned char>(2 * arguments_after + 1); };
  std::vector<sock_filter> filter{
      // A call of another architecture's numbering is no call we know: it ends the process.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KVIB_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, to_allow(when.size())),
  };
  std::size_t left = when.size();
  for (const auto& argument : when) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset(argument.index)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argument.value, 0, to_allow(--left)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // Both are the calling thread's own: no SECCOMP_FILTER_FLAG_TSYNC for the whole process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace kvib::fixture
