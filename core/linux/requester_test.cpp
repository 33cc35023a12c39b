#include "core/linux/requester.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/linux/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::linux {
namespace {

namespace fs = std::filesystem;

// The calling thread's capability sets as the kernel reports them.
std::string thread_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return "capget failed";
  return std::string(reinterpret_cast<const char*>(sets), sizeof sets);
}

// The start time of a process whose name holds blanks and parentheses, as a stranger's program
// may call itself: read from after the last ")", it is that of a process started after this one.
TEST(ProcessStartTime, NamesWithBlanksAndParenthesesDoNotShiftTheFields) {
  fixture::TempDir dir;
  const fs::path odd = dir.path() / "x) 1 2 (3";
  fs::copy_file("/bin/sleep", odd);
  auto child = start_program(odd.string(), {"5"});
  ASSERT_TRUE(child) << child.error().message();
  const auto own = process_start_time(::getpid());
  // The name in stat is that of the program once it runs.
  std::string stat;
  for (int i = 0; i < 500 && stat.find("x) 1 2 (3") == std::string::npos; ++i) {
    stat = read_file(("/proc/" + std::to_string(child->pid()) + "/stat").c_str()).value_or("");
    ::usleep(10000);
  }
  ASSERT_NE(stat.find("(x) 1 2 (3)"), std::string::npos) << stat;
  const auto theirs = process_start_time(child->pid());
  ASSERT_TRUE(own && theirs);
  EXPECT_GE(*theirs, *own);
  EXPECT_LT(*theirs - *own, 100u * 60 * 60) << "within an hour of this test's start";
  EXPECT_FALSE(process_start_time(0)) << "no process 0 in /proc";
}

// A root thread acting for another user opens with that user's rights and no capability, and has
// every capability and id back afterwards.
TEST(OpenAsRequester, TheThreadHasItsOwnCapabilitiesBackAfterTheOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
  fixture::TempDir dir;
  const fs::path root_only = dir.path() / "root-only";
  fixture::write_file(root_only, "x");
  ::chmod(root_only.c_str(), 0600);
  const std::string before = thread_capabilities();
  {
    const ActingFor stranger(Requester{65534, 65534, {}, std::nullopt});
    const auto refused = open_as_requester(root_only.c_str(), O_RDONLY);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::permission_denied);
    EXPECT_EQ(thread_capabilities(), before);
  }
  EXPECT_TRUE(open_as_requester(root_only.c_str(), O_RDONLY)) << "root's own open is root's";
  EXPECT_EQ(thread_capabilities(), before);
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
}

}  // namespace
}  // namespace kvib::linux
