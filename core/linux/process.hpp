// Child programs: started from an argument vector (never a shell), standard input on /dev/null,
// standard output and standard error captured in full, and waited for.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#undef linux

namespace kvib::linux {

// How a child ended and what it printed.
struct ProcessResult {
  int exit_code = -1;  // its exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
  // Exited by itself with status 0.
  bool succeeded() const { return signal == 0 && exit_code == 0; }
};

// Runs `program` (an absolute path; PATH is not searched) with `args` after it, in this process's
// environment, and waits for it. The error is why it could not be started: the errno of a pipe or
// of the exec itself (ENOENT for a missing program). Signal dispositions and the signal mask are
// reset to their defaults in the child, whatever the caller set for itself.
[[nodiscard]] std::expected<ProcessResult, std::error_code> run_program(const std::string& program,
                                                                      const std::vector<std::string>& args);

}  // namespace kvib::linux
