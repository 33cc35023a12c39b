// The shipping manifest: the maker's small JSON document that names the one image purchasers get.
// Reading it resolves that image's identity; writing turns an identity back into a media catalog
// text, so the write paths apply the same catalog rules to the shipping image as to the built-in
// ones. Both are pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kvib {

// The image identity a manifest resolves to.
struct ResolvedIso {
  std::string media_id;  // "37-N" when the manifest gives none
  std::string filename;
  std::string sha256;    // as given, already checked
  std::string url;       // as given, already checked
  std::uint64_t size = 0;

  bool operator==(const ResolvedIso&) const = default;
};

}  // namespace kvib

namespace kvib::shipping_manifest {

// Reads the manifest text (every key optional, null counts as absent) and checks it in order:
// reading (`CatalogParse`), artifacts.iso present, digest present and well-formed, size present
// and above 0, link present and allowed by the image link policy, a usable ".iso" file name.
[[nodiscard]] std::expected<ResolvedIso, Error> parse_shipping_manifest(std::string_view text);

// The catalog text for an identity: compact, keys sorted at every level, the link always under
// the download path with the file name inserted as it stands.
std::string shipping_catalog_json(const ResolvedIso& iso);

}  // namespace kvib::shipping_manifest
