/*
 * Checks the verdict for mixes of service status, probe result and profile, the exact text of both
 * JSON forms, and that env_check reads the helper's state again on each call. The last test
 * enables the helper's socket unit between two calls and expects only the second call to be ready.
 */
#include "app/env_check.hpp"

#include <gtest/gtest.h>

#include "app/linux_platform.hpp"
#include "app/test_fixture.hpp"
#include "tests/support/profile_environment.hpp"

namespace kvib::env_check {
namespace {

// The expected texts are written out again here, not taken from the header, so a change to any of
// them makes these tests fail.
const std::string fda = "「フルディスクアクセス」を有効にしてください。";
const std::string admin = "管理者の許可が必要です。許可されないとUSBを作成できません。";
const std::string title = "USB作成を開始する前に、Linuxの設定が必要です。";
const std::string restart = "設定を変更したら、このアプリを再起動してください。";

// Statuses other than 0, 1 and 2, such as 7 and -1, expect the same status text as 3 and count as
// not enabled.
TEST(EnvCheckVerdict, StatusProbeAndProfile) {
  struct Case {
    int status;
    bool probe;
    Profile profile;
    const char* phase;
    const char* sm_status;
    std::string body;
    bool open_fda;
  } cases[] = {
      {1, true, Profile::Purchaser, "ready", "enabled", "", false},
      {1, true, Profile::Lab, "ready", "enabled", "", false},
      {1, false, Profile::Purchaser, "ready", "enabled", fda, true},
      {1, false, Profile::Lab, "needs_setup", "enabled", fda, true},
      {0, true, Profile::Purchaser, "needs_setup", "not_registered", admin, false},
      {2, true, Profile::Lab, "needs_setup", "requires_approval", admin, false},
      {0, false, Profile::Purchaser, "needs_setup", "not_registered", fda + "\n\n" + admin, true},
      {3, false, Profile::Lab, "needs_setup", "not_found", fda + "\n\n" + admin, true},
      {7, true, Profile::Purchaser, "needs_setup", "not_found", admin, false},
      {-1, true, Profile::Purchaser, "needs_setup", "not_found", admin, false},
  };
  for (const auto& c : cases) {
    const EnvCheck e = verdict(c.status, c.probe, c.profile);
    const std::string what = "status " + std::to_string(c.status) + ", probe " + (c.probe ? "ok" : "fails") +
                             ", " + std::string(profile::text(c.profile));
    // The title and restart text depend on the phase alone: a ready verdict has an empty title and
    // a null restart text, and every other verdict has both.
    const bool ready = std::string(c.phase) == "ready";
    EXPECT_EQ(e.phase, c.phase) << what;
    EXPECT_EQ(e.sm_status, c.sm_status) << what;
    EXPECT_EQ(e.helper_enabled, c.status == 1) << what;
    EXPECT_EQ(e.full_disk_access, c.probe) << what;
    EXPECT_EQ(e.ready, ready) << what;
    EXPECT_EQ(e.title_ja, ready ? "" : title) << what;
    EXPECT_EQ(e.body_ja, c.body) << what;
    EXPECT_EQ(e.restart_ja, ready ? std::nullopt : std::optional<std::string>(restart)) << what;
    EXPECT_EQ(e.open_fda_settings, c.open_fda) << what;
    EXPECT_FALSE(e.write_started) << what;
  }
}

TEST(EnvCheckJson, EveryKeyInOrderAbsentRestartAsNull) {
  // This purchaser is ready but still gets the hint and the settings flag, so one line shows an
  // empty title beside a filled body, with restart_ja as null.
  const EnvCheck ready = verdict(1, false, Profile::Purchaser);
  EXPECT_EQ(to_json_compact(ready),
            "{\"phase\":\"ready\",\"sm_status\":\"enabled\",\"helper_enabled\":true,\"full_disk_access\":false,"
            "\"ready\":true,\"title_ja\":\"\",\"body_ja\":\"" + fda + "\",\"restart_ja\":null,"
            "\"open_fda_settings\":true,\"write_started\":false}");
  // In the pretty form each key is indented by two spaces and followed by a space after its colon,
  // and there is no comma after the last key.
  EXPECT_EQ(to_json_pretty(verdict(0, true, Profile::Lab)),
            "{\n"
            "  \"phase\": \"needs_setup\",\n"
            "  \"sm_status\": \"not_registered\",\n"
            "  \"helper_enabled\": false,\n"
            "  \"full_disk_access\": true,\n"
            "  \"ready\": false,\n"
            "  \"title_ja\": \"" + title + "\",\n"
            "  \"body_ja\": \"" + admin + "\",\n"
            "  \"restart_ja\": \"" + restart + "\",\n"
            "  \"open_fda_settings\": false,\n"
            "  \"write_started\": false\n"
            "}");
}

// On Linux there is no Full Disk Access to miss: a lab run is held only by the helper, whose unit
// state is read again on each call (in the test's own namespace: installed, then enabled).
using EnvCheckLive = test::InstalledTest;
TEST_F(EnvCheckLive, ReadsTheLiveFactsOnEachCall) {
  fixture::ProfileEnvironment clean;
  ::setenv("KVIB_PROFILE", "lab", 1);
  const EnvCheck installed = env_check();
  EXPECT_TRUE(installed.full_disk_access);
  EXPECT_FALSE(installed.helper_enabled);
  EXPECT_FALSE(installed.ready);
  // Enabling the unit is the only thing that changes between the two calls, so the second call
  // being ready shows that the state is read afresh.
  ASSERT_EQ(test::systemctl({"enable", linux_platform::helper_socket_unit()}).status, 0);
  const EnvCheck enabled = env_check();
  EXPECT_TRUE(enabled.helper_enabled);
  EXPECT_TRUE(enabled.ready);
}

}  // namespace
}  // namespace kvib::env_check
