// The helper setup with the real systemctl over the installed units and a listener at the
// helper's socket, inside a private mount namespace.
#include "app/elevate.hpp"

#include <gtest/gtest.h>

#include "app/linux_platform.hpp"
#include "app/test_fixture.hpp"
#include "core/elevate.hpp"
#include "kvib/settings.hpp"

namespace kvib::test {
namespace {

namespace fs = std::filesystem;

// The service name also names the socket path, as the expected connect error of the second case
// shows.
const std::string service(settings::helper_service_name);
const std::string unit = linux_platform::helper_socket_unit();
const std::string denied_ja = "管理者の許可が必要です。許可されないとUSBを作成できません。";
const std::string answered_ja = "helper validate 応答を受信しました（書込はしていません）。";
// A failing result event, used as the listener's reply to show that even a failure counts as an
// answered ping.
const std::string reply = R"({"evt":"result","ok":false,"error":"device_not_found"})";

using Elevate = InstalledTest;

// Wraps the reply under a "json" key, the packet form the listener sends; xpc_send_json hands back
// only the inner text, as SendReachesTheHelpersSocket checks.
std::string reply_packet() {
  json::Value v = json::Value::object();
  v["json"] = reply;
  return json::compact(v);
}

// The unit's state before the call decides whether registration is tried and what follows.
TEST_F(Elevate, EachUnitStateLeadsToOneAnswer) {
  // The byte count the listener reports when the ping arrives: the ping wrapped in the same
  // compact {"json": ...} packet as the reply.
  const auto ping_size = [] {
    json::Value v = json::Value::object();
    v["json"] = *elevate::elevation_ping_json();
    return json::compact(v).size();
  }();
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> prepare;  // systemctl commands before the call
    bool listener;
    bool ok;
    const char* sm_status;
    std::optional<std::string> error, message, helper_json;
    std::string register_error_start;  // empty: null
    std::string register_error_holds;
  } cases[] = {
      {"not registered: registration enables the unit, cannot start it offline, and the ping goes",
       {}, true, true, "enabled", std::nullopt, answered_ja, reply,
       "Created symlink", "System has not been booted with systemd"},
      {"enabled: no registration, and nobody listening",
       {{"enable", unit}}, false, false, "enabled", "Protocol",
       "ヘルパーに接続できませんでした。connect /run/" + service + ".sock: No such file or directory", std::nullopt,
       "", ""},
      {"masked: registration is refused and approval is needed",
       {{"mask", unit}}, true, false, "requires_approval", "ElevationDenied", denied_ja, std::nullopt,
       "Failed to enable unit", "is masked"},
      {"no units: not found",
       {}, true, false, "not_found", "ElevationDenied", denied_ja, std::nullopt,
       "Failed to enable unit", "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's systemctl commands run first and must succeed, so the unit is in the case's
    // state before elevate reads it.
    for (const auto& command : c.prepare) ASSERT_EQ(systemctl(command).status, 0) << command[0];
    const fs::path units(std::string(settings::systemd_unit_dir));
    // With the unit file removed, registration finds no unit and the status reads as not_found.
    // The restore step below copies the file back from the build's unit folder.
    if (std::string(c.sm_status) == "not_found") fs::remove(units / unit);
    std::optional<Listener> listener;
    // Cases without a listener see a connect error, which shows the ping was sent and found no
    // socket.
    if (c.listener) listener.emplace(service, std::vector<std::string>{"reply", reply_packet()});

    const ElevateResult r = elevate::elevate();
    EXPECT_EQ(r.phase, "elevating");
    EXPECT_EQ(r.ok, c.ok);
    // helper_invoked follows ok in every case, because only an answered ping sets either.
    EXPECT_EQ(r.helper_invoked, c.ok);
    EXPECT_EQ(r.sm_status, c.sm_status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.helper_json, c.helper_json);
    if (c.register_error_start.empty()) {
      EXPECT_EQ(r.register_error, std::nullopt);
    } else {
      ASSERT_TRUE(r.register_error);
      EXPECT_TRUE(r.register_error->starts_with(c.register_error_start)) << *r.register_error;
      EXPECT_NE(r.register_error->find(c.register_error_holds), std::string::npos) << *r.register_error;
    }
    if (listener) {
      // An empty output shows the listener got nothing, which is how the denied cases prove no
      // ping went out.
      EXPECT_EQ(listener->stop().out, c.ok ? "received " + std::to_string(ping_size) + "\n" : "")
          << "the ping goes only to an enabled helper";
    }
    // Each case starts from units installed and not enabled.
    systemctl({"disable", unit});
    systemctl({"unmask", unit});
    if (!fs::exists(units / unit)) fs::copy_file(std::string(KVIB_BUILT_UNIT_DIR) + "/" + unit, units / unit);
  }
}

TEST_F(Elevate, ARequestWithANulIsNotSent) {
  Listener listener(service, {"reply", reply_packet()});
  // The length of 8 keeps the embedded NUL at index 4, after the four bytes of {"v". The request
  // is refused before any connection, so the listener receives nothing.
  const auto sent = elevate::xpc_send_json(std::string_view("{\"v\"\0:1}", 8), 5);
  EXPECT_EQ(sent, std::unexpected(std::string("nul byte found in provided data at position: 4")));
  EXPECT_EQ(listener.stop().out, "");
}

TEST_F(Elevate, SendReachesTheHelpersSocket) {
  Listener listener(service, {"reply", reply_packet()});
  EXPECT_EQ(elevate::xpc_send_json("{}", 5), reply);
}

TEST(ElevateOutcome, StatusAndTextsOfTheSendAndTheRemoval) {
  using R = std::expected<std::string, std::string>;
  EXPECT_EQ(elevate::send_outcome(0, "r", std::nullopt), R("r"));
  // Status 0 without a reply is still an error.
  EXPECT_EQ(elevate::send_outcome(0, std::nullopt, std::nullopt), R(std::unexpected("empty helper json")));
  EXPECT_EQ(elevate::send_outcome(3, std::nullopt, "xpc reply timed out"), R(std::unexpected("xpc reply timed out")));
  EXPECT_EQ(elevate::send_outcome(4, std::nullopt, std::nullopt), R(std::unexpected("xpc rc=4")));
  // A nonzero status makes the stray reply count for nothing.
  EXPECT_EQ(elevate::send_outcome(6, "stray", std::nullopt), R(std::unexpected("xpc rc=6")));

  using V = std::expected<void, std::string>;
  EXPECT_EQ(elevate::unregister_outcome(0, std::nullopt), V());
  // Success drops whatever text came with it.
  EXPECT_EQ(elevate::unregister_outcome(0, "a text with success is dropped"), V());
  EXPECT_EQ(elevate::unregister_outcome(1, "Access denied"), V(std::unexpected("Access denied")));
  EXPECT_EQ(elevate::unregister_outcome(1, std::nullopt), V(std::unexpected("unregister rc=1")));
}

TEST(ElevateTakeCstr, NullIsNoneAndInvalidUtf8IsReplaced) {
  EXPECT_EQ(elevate::take_cstr(nullptr), std::nullopt);
  EXPECT_EQ(elevate::take_cstr(dup_cstr("ok")), "ok");
  // The byte 0xFF and the lone lead byte 0xC3 before 'z' each become one U+FFFD, whose UTF-8 form
  // is EF BF BD.
  EXPECT_EQ(elevate::take_cstr(dup_cstr("a\xFF\xC3z")), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(ElevateStatusText, FourTexts) {
  EXPECT_EQ(elevate::status_text(0), "not_registered");
  EXPECT_EQ(elevate::status_text(1), "enabled");
  EXPECT_EQ(elevate::status_text(2), "requires_approval");
  EXPECT_EQ(elevate::status_text(3), "not_found");
  // Any value outside 0 to 2, negative ones included, falls to not_found.
  EXPECT_EQ(elevate::status_text(-7), "not_found");
}

TEST(ElevateJson, EveryKeyInOrderAbsentValuesAsNull) {
  ElevateResult r;
  r.sm_status = "not_found";
  r.error = "ElevationDenied";
  r.message = denied_ja;
  EXPECT_EQ(elevate::to_json_compact(r),
            "{\"phase\":\"elevating\",\"ok\":false,\"sm_status\":\"not_found\",\"helper_invoked\":false,"
            "\"error\":\"ElevationDenied\",\"message\":\"" + denied_ja + "\",\"helper_json\":null,\"register_error\":null}");
  // Set only for the indented form, to show the reply is written as one escaped JSON string, not
  // nested as an object.
  r.helper_json = reply;
  EXPECT_EQ(elevate::to_json_pretty(r),
            "{\n"
            "  \"phase\": \"elevating\",\n"
            "  \"ok\": false,\n"
            "  \"sm_status\": \"not_found\",\n"
            "  \"helper_invoked\": false,\n"
            "  \"error\": \"ElevationDenied\",\n"
            "  \"message\": \"" + denied_ja + "\",\n"
            "  \"helper_json\": \"{\\\"evt\\\":\\\"result\\\",\\\"ok\\\":false,\\\"error\\\":\\\"device_not_found\\\"}\",\n"
            "  \"register_error\": null\n"
            "}");
}

}  // namespace
}  // namespace kvib::test
