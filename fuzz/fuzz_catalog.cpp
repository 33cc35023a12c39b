// The media catalog reader and the two rules it shares: any bytes give a catalog or one of the
// catalog errors, and every accepted catalog reads back equal from its own written form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/catalog.hpp"

namespace {

bool catalog_error(const kvib::Error& e) {
  using K = kvib::Error::Kind;
  switch (e.kind()) {
    case K::CatalogParse:
    case K::CatalogInvalid:
    case K::InsecureUrl:
    case K::HostNotAllowlisted:
    case K::UpdateFeedForbidden:
    case K::PathNotMedia: return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)catalog::validate_sha256_hex(text);
    if (auto link = catalog::validate_media_url(text); !link && !catalog_error(link.error())) std::abort();

    auto parsed = MediaCatalog::parse_json(text);
    if (!parsed) {
      if (!catalog_error(parsed.error())) std::abort();
      return 0;
    }
    auto again = MediaCatalog::parse_json(catalog::catalog_to_json(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
  } catch (...) {
    std::abort();  // nothing may escape the reader
  }
  return 0;
}
