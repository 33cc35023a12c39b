/*
 * Starts kvib_socket_activate on a log inside its own temporary folder and reads back from that
 * log what it started and how each run ended. stop, which the destructor calls too, ends the
 * program once and keeps its outcome.
 */
#include "tests/support/socket_activation.hpp"

#include <signal.h>

#include <sstream>

#include "tests/support/wait.hpp"

namespace kvib::fixture {

namespace fs = std::filesystem;

std::unique_ptr<SocketActivation> SocketActivation::start(const fs::path& socket, const std::vector<std::string>& command,
                                                          std::string& why) {
  auto dir = std::make_unique<TempDir>("kvib-activation");
  std::vector<std::string> args{(dir->path() / "activation.log").string(), socket.string(), "--"};
  args.insert(args.end(), command.begin(), command.end());
  std::unique_ptr<SocketActivation> activation(
      new SocketActivation(std::move(dir), start_program(KVIB_SOCKET_ACTIVATE_PROGRAM, args)));
  // The program writes this first line only after listen, so the check needs no connection, and a
  // connection would start the command.
  const bool listening = wait_for([&] { return read_file(activation->log()).starts_with("listening\n"); });
  if (!listening) {
    const Outcome o = activation->stop();
    why = "kvib_socket_activate did not listen at " + socket.string() + ": " + o.err;
    return nullptr;
  }
  return activation;
}

SocketActivation::~SocketActivation() { stop(); }

std::vector<SocketActivation::Run> SocketActivation::runs() const {
  std::vector<Run> out;
  std::istringstream lines(read_file(log()));
  // A start word appends a run, and an end word fills in the status of the run with that pid;
  // "start 10\nend 10 0\nstart 11\n" gives {10, 0} and {11, none}.
  for (std::string word; lines >> word;) {
    if (word == "start") {
      Run run;
      lines >> run.pid;
      out.push_back(run);
    } else if (word == "end") {
      pid_t pid = -1;
      int status = -1;
      lines >> pid >> status;
      for (auto& run : out)
        if (run.pid == pid) run.status = status;
    }
  }
  return out;
}

pid_t SocketActivation::running() const {
  const auto all = runs();
  // Only the last run can be going on, because the activator starts a new run only after logging
  // the previous one's end.
  return !all.empty() && !all.back().status ? all.back().pid : -1;
}

bool SocketActivation::wait_until_ended(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for(
      [&] {
        const auto all = runs();
        return all.size() > n && all[n].status.has_value();
      },
      limit);
}

bool SocketActivation::hit_start_limit() const {
  return read_file(log()).find("start-limit-hit\n") != std::string::npos;
}

Outcome SocketActivation::stop() {
  // A second stop, such as the destructor's after an explicit one, answers the kept outcome.
  if (!child_) return stopped_;
  ::kill(child_->pid(), SIGTERM);
  stopped_ = child_->finish();
  child_.reset();
  return stopped_;
}

}  // namespace kvib::fixture
