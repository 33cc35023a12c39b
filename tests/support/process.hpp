// Runs real programs from tests: an argument vector, never a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvib::fixture {

struct RunResult {
  int status = -1;  // the exit status; -1 when the program could not start or did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `args[0]` (searched on PATH) with the arguments, feeding `input` on standard input, and
// waits for it.
RunResult run(const std::vector<std::string>& args, std::string_view input = {});

}  // namespace kvib::fixture
