#include "app/fetch_iso.hpp"

namespace kvib::fetch_iso {

std::expected<ResolvedIso, std::string> fetch_shipping_identity() { return std::unexpected("not built yet"); }
std::expected<EnsuredIso, std::string> ensure_iso(const ProgressFn&) { return std::unexpected("not built yet"); }
std::filesystem::path cache_iso_path_for(std::string_view filename) { return std::filesystem::path("/tmp") / filename; }
std::filesystem::path cache_iso_path() { return "/tmp/none"; }
std::string verify_fail_message(const std::filesystem::path&, const ResolvedIso&, std::string_view label) {
  return std::string(label);
}

}  // namespace kvib::fetch_iso
