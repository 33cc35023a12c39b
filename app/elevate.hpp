// Helper registration with systemd and the client of the helper's service socket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kvib

namespace kvib::elevate {

// The status text of a service status value: "not_registered", "enabled", "requires_approval",
// any other value "not_found".
std::string_view status_text(int status);

// Reads the service status, registers the helper when it is not enabled, and pings it with a
// validate request that writes nothing (8 s). Never fails: every outcome is a record.
[[nodiscard]] ElevateResult elevate();

// Sends one request text to the helper and waits up to `timeout_seconds` (below 1: 8 s) for its
// one reply text; the error is a plain text.
[[nodiscard]] std::expected<std::string, std::string> xpc_send_json(std::string_view request,
                                                                   std::int32_t timeout_seconds);

// Disables the helper's socket unit and stops the service.
[[nodiscard]] std::expected<void, std::string> unregister_helper();

std::string to_json_compact(const ElevateResult& result);
std::string to_json_pretty(const ElevateResult& result);

}  // namespace kvib::elevate
