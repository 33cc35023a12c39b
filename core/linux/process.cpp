#include "core/linux/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

#include "core/result.hpp"

extern char** environ;

namespace kvib::linux {
namespace {

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Appends what is readable now; closes the descriptor at its end or on an error.
void drain(UniqueFd& fd, std::string& into) {
  char buf[65536];
  const ssize_t got = ::read(fd.get(), buf, sizeof buf);
  if (got > 0)
    into.append(buf, static_cast<std::size_t>(got));
  else if (got == 0 || (errno != EINTR && errno != EAGAIN))
    fd.reset();
}

// A write to a pipe whose reader may have gone: EPIPE comes back as the error, and the SIGPIPE
// it raises is taken off this thread rather than ending the process, whatever its disposition.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  const ssize_t put = ::write(fd, data, size);
  const int write_errno = errno;
  if (put < 0 && write_errno == EPIPE && !was_pending) {
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_errno;
  return put;
}

// Sends what the non-blocking input pipe takes now; closes it once all is sent or the child has
// stopped reading.
void feed(UniqueFd& in, const std::string& input, std::size_t& sent) {
  while (in && sent < input.size()) {
    const ssize_t put = write_without_sigpipe(in.get(), input.data() + sent, input.size() - sent);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) return;
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  in.reset();
}

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      input_(std::move(other.input_)),
      input_sent_(other.input_sent_),
      output_limit_(other.output_limit_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    input_ = std::move(other.input_);
    input_sent_ = other.input_sent_;
    output_limit_ = other.output_limit_;
  }
  return *this;
}

Process::~Process() { kill_and_reap(); }

void Process::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  finish();
}

ProcessResult Process::finish() {
  ProcessResult result;
  if (pid_ <= 0) return result;
  while (in_ || out_ || err_) {
    // poll skips the negative descriptors of the ends already closed.
    std::array<pollfd, 3> fds{{{in_.get(), POLLOUT, 0}, {out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) feed(in_, input_, input_sent_);
    if (fds[1].revents) drain(out_, result.out);
    if (out_ && output_limit_ && result.out.size() > *output_limit_) {
      ::kill(pid_, SIGKILL);
      out_.reset();
      result.output_cut = true;
    }
    if (fds[2].revents) drain(err_, result.err);
  }
  in_.reset();
  out_.reset();
  err_.reset();
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (waited > 0 && WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (waited > 0 && WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  return result;
}

std::expected<Process, std::error_code> start_program(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options) {
  Pipe in;
  if (options.input) {
    in = KVIB_TRY(make_pipe());
    if (::fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(last_error());
  } else {
    in.read = KVIB_TRY(open_file("/dev/null", O_RDONLY));
  }
  auto out = KVIB_TRY(make_pipe());
  auto err = KVIB_TRY(make_pipe());

  SpawnSetup setup;
  // A parent that ignores SIGPIPE or blocks signals for its threads must not pass that on.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  const auto argv = c_strings(argv_texts);
  const auto envp = options.environment ? c_strings(*options.environment) : std::vector<char*>{};
  char* const* env = options.environment ? envp.data() : environ;

  pid_t pid = -1;
  // glibc reports a failed exec as posix_spawn's own result.
  const int rc = options.search_path
                     ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                     : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  Process child;
  child.pid_ = pid;
  child.output_limit_ = options.output_limit;
  // Only the child holds its ends now, so the reads end when it does.
  child.in_ = std::move(in.write);
  child.out_ = std::move(out.read);
  child.err_ = std::move(err.read);
  if (options.input) {
    child.input_ = *options.input;
    // An input that fits the pipe is there, and closed, before the caller goes on.
    feed(child.in_, child.input_, child.input_sent_);
  }
  return child;
}

std::expected<ProcessResult, std::error_code> run_program(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const ProcessOptions& options) {
  auto child = KVIB_TRY(start_program(program, args, options));
  return child.finish();
}

}  // namespace kvib::linux
