#include "core/linux/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdlib>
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

// The paths exec tries for `program`, in order: the program itself, or with search_path and no
// "/" in it each folder of PATH as a shell would (an empty entry is the current folder).
std::vector<std::string> exec_candidates(const std::string& program, bool search_path) {
  if (!search_path || program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = folders.find(':', from);
    const std::string folder = folders.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    out.push_back(folder.empty() ? program : folder + "/" + program);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return out;
}

// Puts `fd` at `target` for the program to come (dup2 clears close-on-exec; a descriptor that is
// already there keeps its flag, so it is cleared by hand).
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void fail_before_exec(int report, int code) {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// One past the highest descriptor this process may hold (RLIMIT_NOFILE), read before the fork so
// that the child makes no call it does not need.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return INT_MAX;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// Marks every descriptor from 3 up close-on-exec, whoever opened it and however (a library, a
// std::ifstream, a descriptor handed down to us), so the program gets none of them. A kernel
// before 5.11 lacks close_range (ENOSYS) or its flag (EINVAL): then each number below the limit
// is marked in turn, since listing /proc/self/fd would need opendir and malloc here.
bool mark_the_rest_close_on_exec(int limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL) return false;
  for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

// The child's side between fork and exec: async-signal-safe calls only, since other threads of
// the parent may have held locks at the fork. The exec's errno, or that of the step that failed,
// goes up `report` before the child ends.
[[noreturn]] void become_program(pid_t parent, int report, int in, int out, int err, int descriptor_limit,
                                 const std::vector<char*>& candidates, char* const* argv, char* const* env) {
  // The child ends with the thread that started it; a parent gone before this line would leave
  // it to init, so that is checked once the signal is set.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_before_exec(report, errno);
  if (::getppid() != parent) ::_exit(127);
  // A parent that ignores SIGPIPE or blocks signals for its threads must not pass that on.
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_before_exec(report, errno);
  // The report pipe is close-on-exec already, and stays so. Then the three the program is given:
  // dup2 clears the flag, and `place` clears it on one that is in its place already.
  if (!mark_the_rest_close_on_exec(descriptor_limit)) fail_before_exec(report, errno);
  if (!place(in, 0) || !place(out, 1) || !place(err, 2)) fail_before_exec(report, errno);
  // As a shell searching PATH: a folder without the program is passed over, but a program found
  // and refused stays the answer unless a later folder runs it.
  int exec_errno = ENOENT;
  bool refused = false;
  for (char* path : candidates) {
    if (!path) break;
    ::execve(path, argv, env);
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    if (!missing || !refused) exec_errno = errno;
    refused = refused || !missing;
  }
  fail_before_exec(report, exec_errno);
}

// poll's wait until `deadline`, rounded up so that it never wakes before it; -1 without one.
int poll_timeout_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Reaps the child if it ends by `deadline`: waitpid's answer, or 0 when it still runs then. A
// pidfd wakes this thread as the child ends; where none can be had (a kernel before 5.3, no
// descriptor left) it looks again every few milliseconds.
pid_t reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (true) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) return waited;
    const int left_ms = poll_timeout_ms(deadline);
    if (left_ms == 0) return 0;
    pollfd gone{ended.get(), POLLIN, 0};
    if (ended)
      ::poll(&gone, 1, left_ms);
    else
      ::poll(nullptr, 0, std::min(left_ms, 5));
  }
}

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      input_(std::move(other.input_)),
      input_sent_(other.input_sent_),
      output_limit_(other.output_limit_),
      deadline_(other.deadline_) {}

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
    deadline_ = other.deadline_;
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
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      ::kill(pid_, SIGKILL);
      result.timed_out = true;
      break;
    }
    // poll skips the negative descriptors of the ends already closed.
    std::array<pollfd, 3> fds{{{in_.get(), POLLOUT, 0}, {out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(deadline_));
    if (ready < 0) {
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
  // A child may close its outputs and run on; the deadline holds until it is reaped. One killed
  // already needs no bound.
  int status = 0;
  pid_t waited = -1;
  if (deadline_ && !result.timed_out && !result.output_cut) {
    waited = reap_by(pid_, *deadline_, status);
    if (waited == 0) {
      ::kill(pid_, SIGKILL);
      result.timed_out = true;
    }
  }
  if (waited <= 0)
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

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  const auto argv = c_strings(argv_texts);
  const auto envp = options.environment ? c_strings(*options.environment) : std::vector<char*>{};
  char* const* env = options.environment ? envp.data() : environ;
  const auto candidate_texts = exec_candidates(program, options.search_path);
  const auto candidates = c_strings(candidate_texts);
  // The exec's outcome: nothing comes up this pipe when the exec succeeded (close-on-exec), one
  // errno when it did not.
  auto report = KVIB_TRY(make_pipe());
  const int limit = descriptor_limit();

  // No signal handler of this process may run in the child before it has reset them.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    become_program(parent, report.write.get(), in.read.get(), out.write.get(), err.write.get(), limit, candidates,
                   argv.data(), env);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return std::unexpected(std::error_code(fork_errno, std::system_category()));
  report.write.reset();
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report.read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(exec_errno, std::system_category()));
  }

  Process child;
  child.pid_ = pid;
  child.output_limit_ = options.output_limit;
  child.deadline_ = options.deadline;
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
