// Media catalogs: the one image a stick may receive, read strictly and checked by twelve rules in a
// fixed order, plus the digest-text rule and the image link policy that other readers reuse.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/job.hpp"
#include "core/json_fwd.hpp"
#include "core/url.hpp"

namespace kvib {

// The image a catalog names. `versionCode` is the one key in camel case.
struct IsoDescriptor {
  std::string filename;  // must equal the last path segment of `url`
  std::string series;
  std::string version;
  std::uint32_t version_code = 0;  // JSON key "versionCode"
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string volid;
  std::string write_mode;

  bool operator==(const IsoDescriptor&) const = default;
};

struct MediaCatalog {
  std::string schema;
  std::string product;
  std::string channel;
  IsoDescriptor iso;
  std::uint64_t min_usb_bytes = 0;
  std::uint64_t recommended_usb_bytes = 0;
  std::optional<std::string> signature;  // carried along, never examined

  // Reads the text strictly (`CatalogParse` with the reader's message on any reading error), then
  // applies `validate`.
  [[nodiscard]] static std::expected<MediaCatalog, Error> parse_json(std::string_view text);

  // The twelve rules in order; the first that fails gives the error.
  [[nodiscard]] static std::expected<void, Error> validate(const MediaCatalog& catalog);

  bool operator==(const MediaCatalog&) const = default;
};

// Keys in declaration order, `iso` nested, `signature` written as null when absent.
void to_json(json::Value& out, const IsoDescriptor& iso);
void to_json(json::Value& out, const MediaCatalog& catalog);

}  // namespace kvib

namespace kvib::catalog {

// The format tag, product and fixed image fields every catalog must carry.
inline constexpr std::string_view schema_tag = "zelkor-media-catalog/1";
inline constexpr std::string_view product_tag = "ZELKOR";
inline constexpr std::string_view iso_series = "offline-bootstrap-prod";
inline constexpr std::string_view iso_write_mode = job::raw_dd_hybrid;
// What the built-in and the shipping catalogs say for every image. The stick size is in decimal
// gigabytes on purpose, not 8 GiB.
inline constexpr std::uint32_t image_version_code = 37;
inline constexpr std::uint64_t recommended_usb_bytes = 8000000000;

// The compact writer: the answer a page gets for a catalog it handed in.
std::string catalog_to_json(const MediaCatalog& catalog);

// 64 ASCII hex digits, none of them upper case; else `CatalogInvalid`. The messages name
// `iso.sha256` whatever digest is checked.
[[nodiscard]] std::expected<void, Error> validate_sha256_hex(std::string_view text);

// The scheme and host part of the link policy: https to `media_host`, else `InsecureUrl` (naming
// `text`, the link as written) or `HostNotAllowlisted`, in that order.
[[nodiscard]] std::expected<void, Error> validate_media_host(const url::Url& link, std::string_view text);

// The image link policy: an absolute https link to `media_host`, never under the device update
// feed, under "/media/zelkor/" or "/Zelkor/download/". Answers the parsed link, or
// `CatalogInvalid` (unparsable), `InsecureUrl`, `HostNotAllowlisted`, `UpdateFeedForbidden`,
// `PathNotMedia`, tested in that order.
[[nodiscard]] std::expected<url::Url, Error> validate_media_url(std::string_view text);

}  // namespace kvib::catalog

namespace kvib::json {

template <>
struct Reader<IsoDescriptor> {
  [[nodiscard]] static Read<IsoDescriptor> read(const Value& v);
};
template <>
struct Reader<MediaCatalog> {
  [[nodiscard]] static Read<MediaCatalog> read(const Value& v);
};

}  // namespace kvib::json
