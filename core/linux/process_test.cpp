#include "core/linux/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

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

}  // namespace
}  // namespace kvib::linux
