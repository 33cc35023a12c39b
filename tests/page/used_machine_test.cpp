// The page and window test programs on a machine where the application has been used: its units
// installed, the helper's socket unit enabled (as after the first write) and the helper service
// listening. That machine is made in this test's private mount namespace, never on the real one;
// the programs run inside it, must pass, and must leave the unit state as they found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "kvib/settings.hpp"
#include "tests/support/installed_app.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib {
namespace {

namespace fs = std::filesystem;
using fixture::Need;

const std::string socket_unit = std::string(settings::helper_service_name) + ".socket";

// What systemctl says of the socket unit and every entry of the administrator's unit folder
// (enabling is a link there), with where each link points.
std::string unit_state() {
  std::vector<std::string> entries{"is-enabled: " + fixture::systemctl({"is-enabled", socket_unit}).out};
  for (const auto& e : fs::recursive_directory_iterator("/etc/systemd/system")) {
    std::string line = e.path().string();
    if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& line : entries) all += line + "\n";
  return all;
}

const std::vector<std::string> window_programs{KVIB_PAGE_CASES_PROGRAM, KVIB_PAGE_ROAD_PROGRAM, KVIB_WINDOW_PROGRAM};

// The last part of what a program printed: where its failures are.
std::string tail(const fixture::Outcome& o) {
  const std::string all = o.out + o.err;
  return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

TEST(UsedMachine, ThePageAndWindowTestsPassWhileTheHelperIsEnabledAndLeaveItEnabled) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  ASSERT_EQ(fixture::enter_private_mount_namespace(), "");
  ASSERT_EQ(fixture::install_application(fixture::this_build()), "");
  const auto enabled = fixture::systemctl({"enable", socket_unit});
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  fixture::TempDir dir("kvib-used-machine");
  std::string why;
  const auto service = fixture::HelperService::start({"--fixture", dir.file("devices.json", "[]").string()}, why);
  ASSERT_TRUE(service) << why;
  const std::string before = unit_state();
  ASSERT_NE(before.find("is-enabled: enabled\n"), std::string::npos) << before;

  std::vector<std::future<fixture::Outcome>> runs;
  for (const auto& program : window_programs)
    // Each program is a whole ctest test of its own (TIMEOUT 300 to 540 s); all of them run at
    // once within this test's TIMEOUT of 600 s.
    runs.push_back(std::async(std::launch::async, [program] {
      return fixture::start_program(program, {}).finish(std::chrono::seconds(540));
    }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const fixture::Outcome o = runs[i].get();
    EXPECT_EQ(o.status, 0) << window_programs[i] << ":\n" << tail(o);
  }

  EXPECT_EQ(unit_state(), before);
  EXPECT_TRUE(fs::exists(fs::symlink_status(fixture::helper_socket_path()))) << "the service's socket is gone";
}

}  // namespace
}  // namespace kvib
