/*
 * Sets up the privileged helper and talks to it through C functions of the platform layer. elevate
 * reads the service status and registers the helper when it is not enabled. It then reads the
 * status again and sends the validate ping only when that status is enabled. Each outcome becomes
 * an ElevateResult, which to_json writes key by key for both JSON forms. Every text the layer
 * hands back goes through take_cstr. send_outcome and unregister_outcome turn a status code and
 * its optional texts into an expected value.
 */
#include "app/elevate.hpp"

#include <cstring>

#include "app/linux_platform.hpp"
#include "core/elevate.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"

namespace kvib {

void to_json(json::Value& out, const ElevateResult& result) {
  out = json::Value::object();
  out["phase"] = result.phase;
  out["ok"] = result.ok;
  out["sm_status"] = result.sm_status;
  out["helper_invoked"] = result.helper_invoked;
  out["error"] = json::nullable(result.error);
  out["message"] = json::nullable(result.message);
  out["helper_json"] = json::nullable(result.helper_json);
  out["register_error"] = json::nullable(result.register_error);
}

}  // namespace kvib

namespace kvib::elevate {

namespace {

// Status codes as the platform layer reports them, the same values status_text names.
constexpr int status_enabled = 1;
constexpr int status_requires_approval = 2;

constexpr std::string_view ping_answered_ja = "helper validate 応答を受信しました（書込はしていません）。";
constexpr std::string_view unreachable_ja = "ヘルパーに接続できませんでした。";

// Used when the helper is still not enabled after registration. ok and helper_invoked stay false,
// and the registration's own error text is kept beside the user message.
ElevateResult denied(int status, std::optional<std::string> register_error) {
  ElevateResult r;
  r.sm_status = status_text(status);
  r.error = "ElevationDenied";
  r.message = std::string(approval_needed_ja);
  r.register_error = std::move(register_error);
  return r;
}

// Any reply counts, a failing result event too: the ping only proves that the helper answers.
ElevateResult pinged(std::expected<std::string, std::string> reply, std::optional<std::string> register_error) {
  ElevateResult r;
  r.sm_status = status_text(status_enabled);
  r.register_error = std::move(register_error);
  if (!reply) {
    r.error = "Protocol";
    r.message = std::string(unreachable_ja) + reply.error();
    return r;
  }
  r.ok = true;
  r.helper_invoked = true;
  r.message = std::string(ping_answered_ja);
  r.helper_json = std::move(*reply);
  return r;
}

// A ping that cannot be built fails with its display text, just as a failed send does, so pinged
// reports both as unreachable.
std::expected<std::string, std::string> send_ping() {
  const auto ping = elevation_ping_json();
  if (!ping) return std::unexpected(ping.error().display());
  return xpc_send_json(*ping, ping_timeout_seconds);
}

}  // namespace

std::string_view status_text(int status) {
  switch (status) {
    case 0: return "not_registered";
    case 1: return "enabled";
    case 2: return "requires_approval";
    default: return "not_found";
  }
}

std::optional<std::string> take_cstr(char* text) {
  if (!text) return std::nullopt;
  std::string out = text::to_valid_utf8(text);
  // Freed only after the copy is made. The caller must not touch or free the pointer again.
  kvib_xpc_cstring_free(text);
  return out;
}

ElevateResult elevate() {
  int status = kvib_sm_status();
  std::optional<std::string> register_error;
  if (status != status_enabled) {
    char* error = nullptr;
    (void)kvib_sm_register(&error);  // the status read next decides, not this result
    register_error = take_cstr(error);
    // Read again because registration may have changed it. A masked unit comes back as 2, which
    // also opens the login items, while a unit that registration enabled goes on to the ping.
    status = kvib_sm_status();
    if (status != status_enabled) {
      if (status == status_requires_approval) kvib_sm_open_login_items();
      return denied(status, std::move(register_error));
    }
  }
  return pinged(send_ping(), std::move(register_error));
}

std::expected<std::string, std::string> xpc_send_json(std::string_view request, std::int32_t timeout_seconds) {
  // The platform layer reads the request up to its first NUL; a request cut short there must not go.
  if (const auto nul = request.find('\0'); nul != std::string_view::npos)
    return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
  const std::string service(settings::helper_service_name);
  const std::string text(request);
  char* reply = nullptr;
  char* error = nullptr;
  // Both out-pointers start null, so a text the layer does not set becomes none in take_cstr.
  const int status = kvib_xpc_send_mach_timeout(service.c_str(), text.c_str(), timeout_seconds, &reply, &error);
  return send_outcome(status, take_cstr(reply), take_cstr(error));
}

std::expected<std::string, std::string> send_outcome(int status, std::optional<std::string> reply,
                                                     std::optional<std::string> error) {
  // A failing status wins over any reply: status 6 with a reply text still gives "xpc rc=6".
  if (status != 0) return std::unexpected(error ? std::move(*error) : "xpc rc=" + std::to_string(status));
  if (!reply) return std::unexpected(std::string("empty helper json"));
  return std::move(*reply);
}

std::expected<void, std::string> unregister_helper() {
  char* error = nullptr;
  const int status = kvib_sm_unregister(&error);
  return unregister_outcome(status, take_cstr(error));
}

std::expected<void, std::string> unregister_outcome(int status, std::optional<std::string> error) {
  if (status == 0) return {};
  return std::unexpected(error ? std::move(*error) : "unregister rc=" + std::to_string(status));
}

// Both forms come from the same to_json, so they hold the same keys in the same order.
std::string to_json_compact(const ElevateResult& result) { return json::compact(json::Value(result)); }
std::string to_json_pretty(const ElevateResult& result) { return json::pretty(json::Value(result)); }

}  // namespace kvib::elevate
