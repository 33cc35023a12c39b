#include "core/linux/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "core/device/linux.hpp"
#include "core/profile.hpp"
#include "tests/support/seccomp.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::linux {
namespace {

TEST(RunProgram, CapturesBothOutputsAndTheExitStatus) {
  auto r = run_program("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->succeeded());
}

TEST(RunProgram, ArgumentsReachTheProgramAsTheyAre) {
  auto r = run_program("/bin/echo", {"a b", "$HOME", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b $HOME *\n");
  EXPECT_TRUE(r->succeeded());
}

TEST(RunProgram, ASignalIsNoExitStatus) {
  auto r = run_program("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->succeeded());
}

TEST(RunProgram, AMissingProgramIsTheExecErrno) {
  auto r = run_program("/nonexistent/program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
}

TEST(RunProgram, AnIgnoredSigpipeIsNotInherited) {
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto r = run_program("/bin/sh", {"-c", "grep SigIgn /proc/self/status"});
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(r);
  const auto mask = std::stoull(r->out.substr(r->out.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(RunProgram, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = run_program("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

// A child that floods standard output is killed once it passes the limit; its standard error
// is still read to the end. Output up to the limit is taken whole.
TEST(RunProgram, OutputLimit) {
  ProcessOptions options;
  options.output_limit = 100000;
  auto flood = run_program("/bin/sh", {"-c", "echo start >&2; exec cat /dev/zero"}, options);
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->output_cut);
  EXPECT_GT(flood->out.size(), 100000u);
  EXPECT_LE(flood->out.size(), 100000u + 65536u);
  EXPECT_EQ(flood->signal, SIGKILL);
  EXPECT_EQ(flood->err, "start\n");

  auto exact = run_program("/bin/sh", {"-c", "head -c 100000 /dev/zero"}, options);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->output_cut);
  EXPECT_EQ(exact->out.size(), 100000u);
  EXPECT_TRUE(exact->succeeded());
}

// A child still printing at the deadline is killed then, and what it printed before is kept;
// one that ends before it is untouched.
TEST(RunProgram, ADeadlineEndsAChildThatRunsPastIt) {
  ProcessOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto late = run_program("/bin/sh", {"-c", "echo begun; exec sleep 30"}, options);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->timed_out);
  EXPECT_EQ(late->signal, SIGKILL);
  EXPECT_EQ(late->out, "begun\n");

  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto early = run_program("/bin/sh", {"-c", "echo done"}, options);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->timed_out);
  EXPECT_TRUE(early->succeeded());
  EXPECT_EQ(early->out, "done\n");
}

// The deadline holds until the child is reaped, not only while its outputs are open: one that
// closes them and runs on is killed at the deadline; one that closes them and ends before it
// keeps its exit status. Also where no pidfd can be opened (a kernel before 5.3).
TEST(RunProgram, ADeadlineHoldsAfterTheChildClosesItsOutputs) {
  using namespace std::chrono_literals;
  struct Case {
    const char* child;
    const char* script;
    std::chrono::milliseconds deadline;
    bool timed_out;
    int exit_code;
    int signal;
  } cases[] = {
      {"runs past the deadline", "exec >&- 2>&-; exec sleep 20", 300ms, true, -1, SIGKILL},
      {"ends before the deadline", "exec >&- 2>&-; sleep 0.3; exit 7", 20000ms, false, 7, 0},
  };
  for (int pidfd_error : {0, ENOSYS}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.child) + (pidfd_error ? ", without pidfd_open" : ""));
      std::optional<ProcessResult> result;
      pid_t pid = -1;
      std::string failed;
      std::chrono::steady_clock::duration past_deadline{};
      std::thread runner([&] {
        if (pidfd_error && !fixture::refuse_system_call(__NR_pidfd_open, pidfd_error)) {
          failed = std::string("seccomp: ") + std::strerror(errno);
          return;
        }
        if (pidfd_error && (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0 || errno != pidfd_error)) {
          failed = "the filter does not refuse pidfd_open";
          return;
        }
        ProcessOptions options;
        options.deadline = std::chrono::steady_clock::now() + c.deadline;
        auto child = start_program("/bin/sh", {"-c", c.script}, options);
        if (!child) {
          failed = child.error().message();
          return;
        }
        pid = child->pid();
        result = child->finish();
        past_deadline = std::chrono::steady_clock::now() - *options.deadline;
      });
      runner.join();
      ASSERT_EQ(failed, "");
      ASSERT_TRUE(result);
      EXPECT_EQ(result->timed_out, c.timed_out);
      EXPECT_EQ(result->exit_code, c.exit_code);
      EXPECT_EQ(result->signal, c.signal);
      // Long before the 20 s sleep would have ended: the wait was bounded, not the child's own.
      EXPECT_LT(past_deadline, 10s);
      // Reaped: no child of that pid is left.
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
  }
}

TEST(RunProgram, TheExecErrnoOfAFileThatCannotRun) {
  fixture::TempDir dir;
  const auto plain = dir.file("plain", "#!/bin/sh\nexit 0\n");  // no execute bit, even for root
  auto r = run_program(plain.string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), EACCES);
  r = run_program(dir.path().string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), EACCES);
  // PATH is not searched unless asked.
  r = run_program("sh", {"-c", "exit 0"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
}

TEST(RunProgram, StandardInputIsDevNull) {
  auto r = run_program("/bin/readlink", {"/proc/self/fd/0"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/dev/null\n");
}

TEST(StartProgram, InputLargerThanThePipeComesBackWhole) {
  std::string input;
  for (int i = 0; input.size() < 1000000; ++i) input += std::to_string(i) + '\n';
  ProcessOptions options;
  options.input = input;
  auto child = start_program("/bin/cat", {}, options);
  ASSERT_TRUE(child) << child.error().message();
  const auto r = child->finish();
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(StartProgram, AChildThatReadsNoInputDoesNotEndTheCaller) {
  // SIGPIPE at its default here: the write into the closed pipe must come back as EPIPE.
  ProcessOptions options;
  options.input = std::string(1 << 20, 'x');
  auto child = start_program("/bin/sh", {"-c", "exec 0<&-; echo done"}, options);
  ASSERT_TRUE(child);
  const auto r = child->finish();
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "done\n");
}

TEST(StartProgram, TheEnvironmentIsExactlyTheOneGiven) {
  ProcessOptions options;
  options.environment = {"A=1", "B=two words"};
  auto child = start_program("/usr/bin/env", {}, options);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->finish().out, "A=1\nB=two words\n");
}

TEST(StartProgram, SearchesPathWhenAsked) {
  ProcessOptions options;
  options.search_path = true;
  auto child = start_program("sh", {"-c", "echo found"}, options);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->finish().out, "found\n");
}

TEST(StartProgram, AChildDroppedUnfinishedIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = start_program("/bin/sleep", {"60"});
    ASSERT_TRUE(child);
    pid = child->pid();
    auto moved = std::move(*child);  // the moved-from holder owns nothing
    EXPECT_EQ(child->pid(), -1);
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A child must not outlive the thread that started it: a killed program leaves no curl or umount
// running behind it.
TEST(StartProgram, AChildEndsWithTheThreadThatStartedIt) {
  std::optional<Process> held;
  std::thread starter([&] {
    auto child = start_program("/bin/sleep", {"30"});
    if (child) held.emplace(std::move(*child));
  });
  starter.join();
  ASSERT_TRUE(held);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, held->pid(), 0)));
  ASSERT_TRUE(pidfd) << "pidfd_open: " << std::strerror(errno);
  pollfd ended{pidfd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 5000), 1) << "the child still runs 5 s after its starting thread ended";
  EXPECT_EQ(held->finish().signal, SIGKILL);
}

TEST(StartProgram, FinishTwiceFindsNoChild) {
  auto child = start_program("/bin/true", {});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->finish().succeeded());
  const auto again = child->finish();
  EXPECT_EQ(again.exit_code, -1);
  EXPECT_EQ(again.signal, 0);
}

// What `ls -l /proc/self/fd` run by start_program saw: each descriptor above 2 and the file it
// names, one "N -> target" a line, but for the lister's own directory descriptor.
std::string descriptors_above_2(const ProcessResult& listing) {
  static const std::regex entry(R"(.* ([0-9]+) -> (.*))");
  static const std::regex lister_directory(R"(/proc/[0-9]+/fd)");
  std::string out;
  std::size_t start = 0;
  while (start < listing.out.size()) {
    const std::size_t end = std::min(listing.out.find('\n', start), listing.out.size());
    const std::string line = listing.out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, entry) || std::stoi(m[1]) <= 2 || std::regex_match(m[2].str(), lister_directory))
      continue;
    out += m[1].str() + " -> " + m[2].str() + "\n";
  }
  return out;
}

// Whoever opened a descriptor, and however (here: without close-on-exec, as std::ifstream and
// many libraries do), a child gets only its standard input, output and error. Also where the
// kernel lacks close_range: every descriptor up to the last the limit allows is marked instead.
// The exec's errno still comes back through the report pipe on either road.
TEST(Inheritance, AChildGetsOnlyItsThreeStandardDescriptors) {
  fixture::TempDir dir;
  const auto file = dir.file("open-without-close-on-exec", "x");
  UniqueFd low(::open(file.c_str(), O_RDONLY));
  ASSERT_TRUE(low) << std::strerror(errno);
  ASSERT_FALSE(::fcntl(low.get(), F_GETFD) & FD_CLOEXEC);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX) - 1);
  UniqueFd high(::fcntl(low.get(), F_DUPFD, last));  // the highest descriptor the limit allows
  ASSERT_EQ(high.get(), last) << std::strerror(errno);

  struct Case {
    const char* kernel;
    int close_range_error;  // 0: close_range works
  } cases[] = {{"with close_range", 0}, {"without close_range", ENOSYS}, {"without CLOSE_RANGE_CLOEXEC", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    std::optional<ProcessResult> listing;
    std::optional<std::error_code> missing;
    std::string failed;
    std::thread starter([&] {
      if (c.close_range_error) {
        // As on a kernel that lacks close_range (ENOSYS, before 5.9) or its CLOSE_RANGE_CLOEXEC
        // flag (EINVAL, 5.9 and 5.10): for this thread and the children it starts only.
        if (!fixture::refuse_system_call(__NR_close_range, c.close_range_error)) {
          failed = std::string("seccomp: ") + std::strerror(errno);
          return;
        }
        if (::close_range(INT_MAX - 1, INT_MAX - 1, CLOSE_RANGE_CLOEXEC) == 0 || errno != c.close_range_error) {
          failed = "the filter does not refuse close_range";
          return;
        }
      }
      auto ls = run_program("/bin/ls", {"-l", "/proc/self/fd"});
      if (ls) listing = std::move(*ls);
      if (auto none = run_program("/nonexistent/program", {}); !none) missing = none.error();
    });
    starter.join();
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->succeeded()) << listing->err;
    EXPECT_EQ(descriptors_above_2(*listing), "") << listing->out;
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->value(), ENOENT);
  }
}

// The open flags of the descriptor of `fifo` that this process holds besides `writer`, if any.
std::optional<int> flags_of_other_descriptor(const std::filesystem::path& fifo, int writer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    const int fd = std::stoi(entry.path().filename().string());
    if (ec || target != fifo || fd == writer) continue;
    auto info = read_file(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
    if (!info) continue;
    if (auto value = proc_field(*info, "flags")) return std::stoi(std::string(*value), nullptr, 8);
  }
  return std::nullopt;
}

// The flags of `reader`'s own descriptor of `fifo` while it reads: the reader blocks in its open
// until this side opens the FIFO for writing, then in its read until the writer is closed.
std::optional<int> open_flags_while_reading(const std::filesystem::path& fifo, const std::function<void()>& reader,
                                            std::string& why) {
  std::thread reading(reader);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  UniqueFd writer;
  std::optional<int> flags;
  // Without a reader the non-blocking open answers ENXIO; the reader's descriptor appears only
  // once its open has returned, a moment after ours.
  while (!flags && std::chrono::steady_clock::now() < deadline) {
    if (!writer) writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer) flags = flags_of_other_descriptor(fifo, writer.get());
    if (!flags) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!flags) why = writer ? "no descriptor of the reader's names the FIFO" : "the reader did not open the FIFO";
  // A writer of our own lets the reader's open and read end.
  if (!writer) writer.reset(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  writer.reset();
  reading.join();
  return flags;
}

// The programs' own readers of system files open them close-on-exec, as the descriptor layer
// does, so no child that another thread starts meanwhile holds them even without the spawn
// path's own marking.
TEST(Inheritance, SystemFilesAreReadCloseOnExec) {
  fixture::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    const char* reader;
    std::function<void()> read;
  } cases[] = {
      {"read_mounts", [&] { (void)device::linux::read_mounts({"/sys", fifo}); }},
      {"process_arguments", [&] { (void)profile::process_arguments(fifo); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    std::string why;
    const auto flags = open_flags_while_reading(fifo, c.read, why);
    ASSERT_TRUE(flags) << why;
    EXPECT_TRUE(*flags & O_CLOEXEC) << "flags 0" << std::oct << *flags;
  }
}

}  // namespace
}  // namespace kvib::linux
