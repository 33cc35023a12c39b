// The command-line modes as a user runs them: the installed application as a child process,
// the real helper service and the real systemctl, in a private mount namespace.
#include "app/modes.hpp"

#include <gtest/gtest.h>

#include "app/linux_platform.hpp"
#include "app/test_fixture.hpp"
#include "core/json.hpp"
#include "core/protocol.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::test {
namespace {

const std::string unit = linux_platform::helper_socket_unit();

using Modes = InstalledTest;

// The environment of a purchaser run, so the caller's profile variables do not leak in.
const std::vector<std::string> purchaser_env{"PATH=/usr/bin:/bin"};

std::string env_check_text(int status) {
  return env_check::to_json_pretty(env_check::verdict(status, true, Profile::Purchaser)) + "\n";
}

TEST_F(Modes, EnvCheckPrintsTheRecordAndExitsByReadiness) {
  auto o = fixture::run_installed_app({"--env-check"}, purchaser_env);
  EXPECT_EQ(o.out, env_check_text(0));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 5);

  ASSERT_EQ(systemctl({"enable", unit}).status, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"alone", {"--env-check"}},
      {"the order of the switches decides, not of the arguments", {"--sm-unregister", "--env-check"}},
      {"a longer or capitalised switch is no switch", {"--elevate-pingx", "--ELEVATE-PING", "--env-check", "--Sm-Unregister"}},
  };
  for (const auto& c : cases) {
    o = fixture::run_installed_app(c.args, purchaser_env);
    EXPECT_EQ(o.out, env_check_text(1)) << c.what;
    EXPECT_EQ(o.err, "") << c.what;
    EXPECT_EQ(o.status, 0) << c.what;
  }
  EXPECT_EQ(unit_state(), "enabled") << "the removal did not run";
}

// Registration enables the unit (and cannot start it without systemd as PID 1); the ping then
// reaches the real helper, which answers it like any validate request of the application.
TEST_F(Modes, ElevatePingRegistersAndIsAnsweredByTheHelperService) {
  fixture::TempDir dir;
  const auto devices = dir.file("devices.json", "[]");
  std::string why;
  auto helper = fixture::HelperService::start({"--fixture", devices.string()}, why);
  ASSERT_TRUE(helper) << why;

  const auto o = fixture::run_installed_app({"--elevate-ping"}, purchaser_env);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  const auto printed = json::parse(o.out);
  ASSERT_TRUE(printed) << o.out;
  ElevateResult expected;
  expected.ok = true;
  expected.sm_status = "enabled";
  expected.helper_invoked = true;
  expected.message = "helper validate 応答を受信しました（書込はしていません）。";
  expected.helper_json = (*printed)["helper_json"].get<std::string>();
  expected.register_error = (*printed)["register_error"].get<std::string>();
  EXPECT_EQ(o.out, elevate::to_json_pretty(expected) + "\n");
  EXPECT_NE(expected.register_error->find("System has not been booted with systemd"), std::string::npos);

  const auto event = protocol::parse_event(*expected.helper_json);
  ASSERT_TRUE(event) << *expected.helper_json;
  ASSERT_TRUE(event->result());
  EXPECT_FALSE(event->result()->ok) << "the ping names no attached disk";
  EXPECT_EQ(unit_state(), "enabled");

  helper->stop();
  const auto unanswered = fixture::run_installed_app({"--elevate-ping"}, purchaser_env);
  EXPECT_EQ(unanswered.status, 2);
  EXPECT_NE(unanswered.out.find("\"error\": \"Protocol\""), std::string::npos) << unanswered.out;
}

// Without systemd as PID 1, `disable --now` removes the link and then fails to stop the unit.
TEST_F(Modes, SmUnregisterDisablesTheUnitAndReportsSystemctlsFailure) {
  ASSERT_EQ(systemctl({"enable", unit}).status, 0);
  const auto o = fixture::run_installed_app({"--sm-unregister"}, purchaser_env);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("unregister error: Removed \"/etc/systemd/system/sockets.target.wants/" + unit + "\".\n"))
      << o.err;
  EXPECT_NE(o.err.find("System has not been booted with systemd"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("\n") && !o.err.ends_with("\n\n")) << o.err;
  EXPECT_EQ(unit_state(), "disabled");
}

TEST(ModeOutput, TextsAndExitCodes) {
  using modes::ModeOutput;
  const ModeOutput removed = modes::sm_unregister_output({});
  EXPECT_EQ(removed, (ModeOutput{"{\"ok\":true,\"unregistered\":true}\n", "", 0}));
  EXPECT_EQ(removed.out.size(), 31u + 1);
  EXPECT_EQ(modes::sm_unregister_output(elevate::unregister_outcome(1, std::nullopt)),
            (ModeOutput{"", "unregister error: unregister rc=1\n", 2}));

  EXPECT_EQ(modes::env_check_output(env_check::verdict(1, true, Profile::Lab)).exit_code, 0);
  EXPECT_EQ(modes::env_check_output(env_check::verdict(1, false, Profile::Lab)).exit_code, 5);

  ElevateResult r;
  EXPECT_EQ(modes::elevate_ping_output(r), (ModeOutput{elevate::to_json_pretty(r) + "\n", "", 2}));
  r.ok = true;
  EXPECT_EQ(modes::elevate_ping_output(r).exit_code, 2) << "ok without an answer";
  r.helper_invoked = true;
  EXPECT_EQ(modes::elevate_ping_output(r).exit_code, 0);
}

}  // namespace
}  // namespace kvib::test
