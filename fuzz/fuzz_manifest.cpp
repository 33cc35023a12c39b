// The shipping manifest reader: any bytes give an identity or an error, an identity always holds a
// positive size and a ".iso" base name, and its catalog text reads back without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/catalog.hpp"
#include "core/shipping_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto iso = shipping_manifest::parse_shipping_manifest(text);
    if (!iso) return 0;
    if (iso->size == 0 || !iso->filename.ends_with(".iso") || iso->media_id.empty() ||
        !catalog::validate_sha256_hex(iso->sha256))
      std::abort();
    // A name the link parser rewrites fails the file-name rule here; that is an answer, not a fault.
    auto catalog = MediaCatalog::parse_json(shipping_manifest::shipping_catalog_json(*iso));
    if (catalog && (catalog->iso.filename != iso->filename || catalog->iso.size != iso->size)) std::abort();
  } catch (...) {
    std::abort();  // nothing may escape the reader
  }
  return 0;
}
