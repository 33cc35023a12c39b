#include "app/elevate.hpp"

namespace kvib::elevate {

std::string_view status_text(int) { return "not_found"; }
ElevateResult elevate() { return ElevateResult{}; }
std::expected<std::string, std::string> xpc_send_json(std::string_view, std::int32_t) {
  return std::unexpected("not built yet");
}
std::expected<void, std::string> unregister_helper() { return std::unexpected("not built yet"); }
std::string to_json_compact(const ElevateResult&) { return "{}"; }
std::string to_json_pretty(const ElevateResult&) { return "{}"; }

}  // namespace kvib::elevate
