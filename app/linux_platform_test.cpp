// The platform layer with real parts: listeners at real sockets inside a private mount namespace
// (a fresh /run), the real systemctl over the installed units there.
#include "app/linux_platform.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "app/elevate.hpp"
#include "app/test_fixture.hpp"
#include "kvib/settings.hpp"

namespace kvib::test {
namespace {

namespace fs = std::filesystem;

// The outcome of one call to kvib_xpc_send_mach_timeout. The status starts at -1, so a call that
// never set it stands out, and nullopt in a text stands for a pointer the function left null.
struct Sent {
  int status = -1;
  std::optional<std::string> reply, error;
};

// Both pointers start null and go in by address for the function to fill. Each is then turned into
// an optional by elevate::take_cstr, so a test compares texts and not pointers.
Sent send_to(const std::string& service, const std::string& request, std::int32_t timeout) {
  char* reply = nullptr;
  char* error = nullptr;
  Sent s;
  s.status = kvib_xpc_send_mach_timeout(service.c_str(), request.c_str(), timeout, &reply, &error);
  s.reply = elevate::take_cstr(reply);
  s.error = elevate::take_cstr(error);
  return s;
}

using PlatformLayer = InstalledTest;

// Each listener gets one request; whatever it does comes back as one status and one text.
TEST_F(PlatformLayer, EachListenerGivesOneStatusAndOneText) {
  // Mode holds the Listener fixture's arguments. When it is empty no listener is started, so
  // nothing is bound at the path and connect fails.
  struct Case {
    const char* what;
    std::vector<std::string> mode;  // empty: nobody listens
    int status;
    std::optional<std::string> reply, error;
  } cases[] = {
      {"a reply with a json string", {"reply", R"({"json":"{\"evt\":\"result\",\"ok\":true}"})"}, 0,
       R"({"evt":"result","ok":true})", std::nullopt},
      {"a reply that is not UTF-8", {"reply", "{\"json\":\"ab\xFF" "cd\"}"}, 0, "ab\xEF\xBF\xBD" "cd", std::nullopt},
      {"a reply without json", {"reply", R"({"answer":"x"})"}, 6, std::nullopt, "xpc reply missing json"},
      {"json that is no string", {"reply", R"({"json":5})"}, 6, std::nullopt, "xpc reply missing json"},
      {"a reply that is no JSON", {"reply", "hello"}, 6, std::nullopt, "xpc reply missing json"},
      {"an empty packet", {"empty"}, 4, std::nullopt, "empty xpc reply"},
      {"a listener that closes at once", {"close"}, 5, std::nullopt,
       "the helper at /run/kvib-test.6.sock closed the connection without a reply"},
      {"nobody listening", {}, 5, std::nullopt, "connect /run/kvib-test.7.sock: No such file or directory"},
  };
  // n numbers the services kvib-test.0, kvib-test.1 and onward, so each case has its own socket
  // path. The expected texts of the close case (index 6) and the nobody case (index 7) name those
  // paths, so reordering the cases changes them.
  int n = 0;
  for (const auto& c : cases) {
    const std::string service = "kvib-test." + std::to_string(n++);
    std::optional<Listener> listener;
    if (!c.mode.empty()) listener.emplace(service, c.mode);
    // The request {"v":1,"cmd":"validate"} has 24 bytes and six quotes. request_packet wraps it as
    // {"json":"…"} with those quotes escaped: 9 + 30 + 2 = 41 bytes, the size a replying listener
    // reports at the check below.
    const Sent s = send_to(service, R"({"v":1,"cmd":"validate"})", 5);
    EXPECT_EQ(s.status, c.status) << c.what;
    EXPECT_EQ(s.reply, c.reply) << c.what;
    EXPECT_EQ(s.error, c.error) << c.what;
    // Only listeners in "reply" mode are checked for what they received.
    if (listener && c.mode[0] == "reply") {
      EXPECT_EQ(listener->stop().out, "received 41\n") << c.what << R"(: one packet {"json":"<request>"})";
    }
  }
}

// The "largest" listener prints how many bytes it sent. The reply must exceed 1u << 20 = 1048576
// bytes, which exercises receive_reply sizing its buffer from a MSG_PEEK | MSG_TRUNC peek at the
// whole packet.
TEST_F(PlatformLayer, TheLargestReplyPacketArrivesWhole) {
  Listener listener("kvib-test.large", {"largest"});
  const Sent s = send_to("kvib-test.large", "{}", 10);
  const std::string printed = listener.stop().out;
  ASSERT_TRUE(printed.starts_with("sent ")) << printed;
  const std::size_t sent = std::stoul(printed.substr(5));
  EXPECT_GT(sent, 1u << 20) << "a root listener can send more than a default socket buffer";
  ASSERT_EQ(s.status, 0) << s.error.value_or("");
  ASSERT_TRUE(s.reply);
  // The reply is the packet minus its {"json":""} wrapper of 11 bytes. A packet of N bytes whose
  // string is all 'a', which needs no escaping, gives N - 11 bytes.
  EXPECT_EQ(s.reply->size(), sent - std::strlen("{\"json\":\"\"}"));
  EXPECT_EQ(s.reply->find_first_not_of('a'), std::string::npos);
}

// Any local user may bind a socket where the helper's would be; only root is believed.
TEST_F(PlatformLayer, AListenerThatIsNotRootIsSentNothing) {
  // With as_nobody the listener runs under another uid, 65534 by the expected text. exchange reads
  // the peer credentials right after connect and refuses any uid but 0.
  Listener listener("kvib-test.nobody", {"reply", R"({"json":"{}"})"}, /*as_nobody=*/true);
  ASSERT_TRUE(fs::exists(listener.path()));
  const Sent s = send_to("kvib-test.nobody", R"({"v":1,"cmd":"write"})", 5);
  EXPECT_EQ(s.status, 5);
  EXPECT_EQ(s.error, "the service at /run/kvib-test.nobody.sock runs as uid 65534, not as root; nothing was sent");
  EXPECT_EQ(s.reply, std::nullopt);
  // An empty listener output shows the refusal came before send, so no byte of the request
  // arrived.
  EXPECT_EQ(listener.stop().out, "") << "the request reached the listener";
}

// A listener whose backlog is full would hold connect forever; the timeout bounds it.
TEST_F(PlatformLayer, AStalledListenerIsBoundByTheTimeout) {
  Listener listener("kvib-test.stalled", {"stalled"});
  std::vector<int> fillers;
  // Four nonblocking connects are meant to fill the listener's backlog. Their results are ignored,
  // since a connect may be refused once the backlog is full. exchange's connect then blocks until
  // the SO_SNDTIMEO set from the 1 s deadline ends it with EAGAIN or ETIMEDOUT, which maps to
  // status 3.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, listener.path().c_str());
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const Sent s = send_to("kvib-test.stalled", "{}", 1);
  EXPECT_EQ(s.status, 3);
  EXPECT_EQ(s.error, "xpc reply timed out");
  // The fillers are closed only after send_to returns, so the backlog stays full for the whole
  // wait.
  for (int fd : fillers) ::close(fd);
}

// A timeout below one second means the default 8 s, not "no wait" and not "forever".
TEST_F(PlatformLayer, ANeverAnsweringListenerWithTimeoutZeroEndsAfterEightSeconds) {
  // A timeout of 0 takes the timeout_seconds < 1 branch to default_timeout_seconds, 8. The check
  // is only a lower bound, because millis_left rounds the remaining wait up.
  Listener listener("kvib-test.silent", {"silent"});
  const auto start = std::chrono::steady_clock::now();
  const Sent s = send_to("kvib-test.silent", "{}", 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.status, 3);
  EXPECT_EQ(s.error, "xpc reply timed out");
  EXPECT_GE(waited, std::chrono::seconds(8));
}

TEST_F(PlatformLayer, MissingArgumentsAndOptionalOutParameters) {
  char* reply = nullptr;
  char* error = nullptr;
  // A null service returns 1 before any socket is made. The error text is set and the reply stays
  // null.
  EXPECT_EQ(kvib_xpc_send_mach_timeout(nullptr, "{}", 1, &reply, &error), 1);
  EXPECT_EQ(elevate::take_cstr(reply), std::nullopt);
  EXPECT_EQ(elevate::take_cstr(error), "missing service or json");
  // With both out-parameters null, hand_back skips them, so no text is allocated.
  EXPECT_EQ(kvib_xpc_send_mach_timeout("x", nullptr, 1, nullptr, nullptr), 1);
  Listener listener("kvib-test.quiet", {"reply", R"({"json":"r"})"});
  // Status 0 with a null reply_out: the reply text is dropped.
  EXPECT_EQ(kvib_xpc_send_mach_timeout("kvib-test.quiet", "{}", 5, nullptr, nullptr), 0) << "no text wanted";
  EXPECT_EQ(kvib_xpc_send_mach_timeout("kvib-test.absent", "{}", 5, nullptr, nullptr), 5);
  EXPECT_EQ(dup_cstr(nullptr), nullptr);
  // A multibyte UTF-8 text is copied byte for byte, with its NUL.
  EXPECT_EQ(elevate::take_cstr(dup_cstr("日本")), "日本");
}

// The status through the real systemctl, which reads the unit files without a running systemd.
TEST_F(PlatformLayer, ServiceStatusFollowsTheUnitState) {
  const fs::path units(std::string(settings::systemd_unit_dir));
  const std::string unit = linux_platform::helper_socket_unit();
  // The units are first removed from the unit directory. Whatever systemctl then prints matches no
  // word in unit_states, and a systemctl that cannot run also gives status_not_found, 3.
  for (const auto& e : fs::directory_iterator(KVIB_BUILT_UNIT_DIR)) fs::remove(units / e.path().filename());
  EXPECT_EQ(kvib_sm_status(), 3) << "units absent";
  for (const auto& e : fs::directory_iterator(KVIB_BUILT_UNIT_DIR)) fs::copy_file(e.path(), units / e.path().filename());
  // Installed but not enabled reads "disabled", 0. Unmasking later returns to that state.
  EXPECT_EQ(kvib_sm_status(), 0) << "installed";
  ASSERT_EQ(systemctl({"enable", unit}).status, 0);
  EXPECT_EQ(kvib_sm_status(), 1) << "enabled";
  ASSERT_EQ(systemctl({"disable", unit}).status, 0);
  ASSERT_EQ(systemctl({"mask", unit}).status, 0);
  EXPECT_EQ(kvib_sm_status(), 2) << "masked";
  ASSERT_EQ(systemctl({"unmask", unit}).status, 0);
  EXPECT_EQ(kvib_sm_status(), 0) << "unmasked";
}

// Without systemd as PID 1 the unit is enabled or disabled and then cannot be started or stopped:
// the failure comes back with systemctl's own text.
TEST_F(PlatformLayer, RegisterAndUnregisterChangeTheUnitAndHandBackSystemctlsText) {
  char* error = nullptr;
  // enable --now creates the symlink, then cannot start the unit without systemd as PID 1.
  // change_unit returns 1 with systemctl's trimmed standard error, which holds both messages, and
  // the unit still ends up enabled.
  EXPECT_EQ(kvib_sm_register(&error), 1);
  const auto registered = elevate::take_cstr(error);
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->starts_with("Created symlink")) << *registered;
  EXPECT_NE(registered->find("System has not been booted with systemd"), std::string::npos) << *registered;
  EXPECT_EQ(unit_state(), "enabled");

  // The same pointer is reused: its earlier text was already taken, and change_unit clears it on
  // entry.
  EXPECT_EQ(kvib_sm_unregister(&error), 1);
  const auto removed = elevate::take_cstr(error);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->starts_with("Removed")) << *removed;
  EXPECT_EQ(unit_state(), "disabled");
  // With a null error_out the failure still returns 1 but hands back no text.
  EXPECT_EQ(kvib_sm_unregister(nullptr), 1) << "no text wanted";
}

}  // namespace
}  // namespace kvib::test
