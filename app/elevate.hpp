// Helper registration with systemd and the client of the helper's service socket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kvib {

// The answer of the helper setup. Fields in the order of their JSON keys; every key is written,
// an absent value as null.
struct ElevateResult {
  std::string phase = "elevating";
  bool ok = false;
  std::string sm_status;
  bool helper_invoked = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> helper_json;
  std::optional<std::string> register_error;
};

void to_json(json::Value& out, const ElevateResult& result);

}  // namespace kvib

namespace kvib::elevate {

// The status text of a service status value: "not_registered", "enabled", "requires_approval",
// any other value "not_found".
std::string_view status_text(int status);

// What the user is told when the helper is not enabled; the environment check shows it too.
inline constexpr std::string_view approval_needed_ja = "管理者の許可が必要です。許可されないとUSBを作成できません。";

// The wait for the elevation ping's reply, in seconds.
inline constexpr std::int32_t ping_timeout_seconds = 8;

// Takes over a text of the platform layer: none for null, else the bytes up to the NUL with each
// invalid UTF-8 sequence replaced by U+FFFD. The pointer is freed.
std::optional<std::string> take_cstr(char* text);

// Reads the service status, registers the helper when it is not enabled, and pings it with a
// validate request that writes nothing (8 s). Never fails: every outcome is a record.
[[nodiscard]] ElevateResult elevate();

// Sends one request text to the helper and waits up to `timeout_seconds` (below 1: 8 s) for its
// one reply text; the error is a plain text.
[[nodiscard]] std::expected<std::string, std::string> xpc_send_json(std::string_view request,
                                                                   std::int32_t timeout_seconds);

// The answer of a send from the platform layer's status and texts: the reply for 0 ("empty helper
// json" without one), else the error text or "xpc rc={}" without one.
[[nodiscard]] std::expected<std::string, std::string> send_outcome(int status, std::optional<std::string> reply,
                                                                  std::optional<std::string> error);

// Disables the helper's socket unit and stops the service.
[[nodiscard]] std::expected<void, std::string> unregister_helper();

// The answer of a removal from the platform layer's status and text: success for 0 (a text is
// dropped), else the text or "unregister rc={}" without one.
[[nodiscard]] std::expected<void, std::string> unregister_outcome(int status, std::optional<std::string> error);

// The page's form (compact) and the command line's (indented by two spaces).
std::string to_json_compact(const ElevateResult& result);
std::string to_json_pretty(const ElevateResult& result);

}  // namespace kvib::elevate
