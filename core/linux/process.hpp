// Child programs: started from an argument vector (never a shell), standard input on /dev/null
// or a given text, standard output and standard error captured in full, and waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/linux/fd.hpp"

#undef linux

namespace kvib::linux {

// How a child ended and what it printed.
struct ProcessResult {
  int exit_code = -1;  // its exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
  // Standard output went past `ProcessOptions::output_limit`: the rest was not read and the
  // child was killed.
  bool output_cut = false;
  // Still running at `ProcessOptions::deadline`, its outputs open or not: it was killed then.
  bool timed_out = false;
  // Exited by itself with status 0.
  bool succeeded() const { return signal == 0 && exit_code == 0; }
};

// What may differ from run_program's defaults.
struct ProcessOptions {
  // The child's exact environment, "NAME=value" each; absent, it inherits this process's.
  std::optional<std::vector<std::string>> environment;
  // The child's whole standard input; absent, it reads /dev/null.
  std::optional<std::string> input;
  // A program without "/" is looked up on PATH, as a shell would.
  bool search_path = false;
  // Standard output is read until it passes this many bytes (by one read at most); a child that
  // writes more is killed then, so a flood never lands in memory whole.
  std::optional<std::size_t> output_limit;
  // A child that has not ended by this moment is killed and reaped, whether or not it still
  // holds its outputs open, and what it printed so far is answered.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A started child. `finish` feeds it the rest of its input, reads both outputs to their end and
// waits for it to end (no longer than its deadline, when it has one); a child dropped unfinished
// is killed and reaped, so none is left behind.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Once only; a second call finds no child and answers exit_code -1.
  ProcessResult finish();

 private:
  friend std::expected<Process, std::error_code> start_program(const std::string&, const std::vector<std::string>&,
                                                                const ProcessOptions&);
  Process() = default;
  void kill_and_reap();

  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  std::string input_;
  std::size_t input_sent_ = 0;
  std::optional<std::size_t> output_limit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Starts `program` with `args` after it. The program gets standard input, output and error and
// no other descriptor of this process, whoever opened it and with whatever flags. Signal
// dispositions and the signal mask are reset to their defaults in the child, whatever the caller
// set for itself. The child is killed when the
// thread that started it ends (the whole program included, however it ends), so a child that is
// to outlive its starter cannot be started here. The error is why it could not
// be started: the errno of a pipe or of the exec itself (ENOENT for a missing program).
[[nodiscard]] std::expected<Process, std::error_code> start_program(const std::string& program,
                                                                    const std::vector<std::string>& args,
                                                                    const ProcessOptions& options = {});

// Runs `program` with `args` after it as `options` say (by default: an absolute path, PATH not
// searched, this process's environment, standard input on /dev/null), and waits for it.
[[nodiscard]] std::expected<ProcessResult, std::error_code> run_program(const std::string& program,
                                                                      const std::vector<std::string>& args,
                                                                      const ProcessOptions& options = {});

}  // namespace kvib::linux
