// Runs real programs from tests: an argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/linux/process.hpp"

namespace kvib::fixture {

// How a child ended: its exit status, or 128 + the signal that ended it (-1 when it could not be
// started); what it printed.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// How long `Child::finish` waits for a child unless told otherwise: far longer than any child of
// the tests takes, far shorter than a test's TIMEOUT (120 s unless its CMake says more).
inline constexpr std::chrono::seconds child_deadline{60};

// A started child whose standard output and error are collected by `finish`; killed and reaped
// if the test drops it unfinished.
class Child {
 public:
  Child(std::string program, linux::Process process) : program_(std::move(program)), process_(std::move(process)) {}
  explicit Child(std::string start_error) : start_error_(std::move(start_error)) {}
  // Reads both outputs to their end and waits for the child, `within` at most: a child still
  // running then is killed (SIGKILL, status 137), and its standard error ends with a line that
  // names it and the deadline, so the test fails saying what it waited for.
  Outcome finish(std::chrono::milliseconds within = child_deadline);
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  std::string program_;
  std::optional<linux::Process> process_;
  std::string start_error_;
};

// Starts `program` (searched on PATH when it has no "/") with `args` after it, and `input` as its
// whole standard input. `env` is its exact environment; absent, it inherits the test's.
Child start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& env = std::nullopt, std::string_view input = "");

// Runs `args[0]` with the rest of `args` and the test's environment, and waits for it.
Outcome run(const std::vector<std::string>& args);

// Waits up to 5 s until a Unix seqpacket socket at `path` takes connections. The file alone is
// not enough: it appears at bind, before listen, and a connect in between is refused. The
// server sees one peer that connects and closes without a word.
bool wait_until_listening(const std::filesystem::path& path);

}  // namespace kvib::fixture
