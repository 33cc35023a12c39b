// Seccomp filters that let a test play an older kernel: one system call answered with an error
// instead of being made.
#pragma once

#include <initializer_list>

namespace kvib::fixture {

// An argument the refused call must carry (its low 32 bits) for the filter to refuse it.
struct SyscallArgument {
  unsigned index;
  unsigned value;
};

// From now on system call `number` fails with `error` on the calling thread and in whatever it
// starts (threads, children, the programs they run), when it carries every argument of `when`;
// every other call is made. Other threads of the process are not filtered. Sets the thread's
// no_new_privs, as a filter needs. False, errno set, when the kernel refuses the filter.
bool refuse_system_call(long number, int error, std::initializer_list<SyscallArgument> when = {});

}  // namespace kvib::fixture
