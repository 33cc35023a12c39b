// A service started on demand by its socket, as systemd starts one for a socket unit with
// Accept=no, where no systemd runs as PID 1: kvib_socket_activate (socket_activate_main.cpp)
// holds the listener and starts the command, with the socket as descriptor 3, whenever a
// connection waits and no run of it is going on; so a service that ends when idle is started
// again by the next connection. What it started is read from its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::fixture {

class SocketActivation {
 public:
  // One start of the command: its pid, and its exit status (128 + a signal) once it has ended.
  struct Run {
    pid_t pid = -1;
    std::optional<int> status;
  };

  // Listens at `socket` for `command` (a program and its arguments); answers once the socket
  // takes connections, without connecting to it, so nothing is started yet. Null, with the
  // reason in `why`, when it does not listen within 5 s.
  static std::unique_ptr<SocketActivation> start(const std::filesystem::path& socket,
                                                 const std::vector<std::string>& command, std::string& why);
  ~SocketActivation();
  SocketActivation(const SocketActivation&) = delete;
  SocketActivation& operator=(const SocketActivation&) = delete;

  // Every start so far, in order.
  std::vector<Run> runs() const;
  // The pid of the run going on now, or -1.
  pid_t running() const;
  // Waits up to `limit` until run `n` (0 the first) has ended; false when not.
  bool wait_until_ended(std::size_t n, std::chrono::milliseconds limit) const;
  // Whether the start limit (more than 5 starts in 10 s) has ended the activation.
  bool hit_start_limit() const;
  // Stops the run going on (SIGTERM) and the activation; what the runs printed.
  Outcome stop();

 private:
  SocketActivation(std::unique_ptr<TempDir> dir, Child child) : dir_(std::move(dir)), child_(std::move(child)) {}
  std::filesystem::path log() const { return dir_->path() / "activation.log"; }
  std::unique_ptr<TempDir> dir_;
  std::optional<Child> child_;
  Outcome stopped_;
};

}  // namespace kvib::fixture
