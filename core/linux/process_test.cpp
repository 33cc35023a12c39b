#include "core/linux/process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <csignal>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace kvib::linux
