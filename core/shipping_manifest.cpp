/*
 * Reads a shipping manifest into a ResolvedIso and writes a ResolvedIso back out as catalog JSON.
 * Three nested readers read the document with every member optional, so reading only fails on JSON
 * type, value and duplicate errors. parse_shipping_manifest then checks presence and values in a
 * fixed order, and each of its own failures is a CatalogInvalid. shipping_catalog_json rebuilds
 * the image link from the configured host and the download path rather than keeping the manifest's
 * link.
 */
#include "core/shipping_manifest.hpp"

#include <optional>

#include "core/catalog.hpp"
#include "core/json.hpp"
#include "kvib/settings.hpp"

namespace kvib {
namespace {

// Every member is optional, so parse_shipping_manifest reports a missing one with its own message
// instead of the reader doing so.
struct ShippingIso {
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> filename;
  std::optional<std::string> canonical_filename;
  std::optional<std::string> media_id;
};
struct ShippingArtifacts {
  std::optional<ShippingIso> iso;
};
struct ShippingManifestFile {
  std::optional<ShippingArtifacts> artifacts;
};

// Keys handed to Fields::open. Other members, such as the tests' "x", "y" and "z", are ignored.
constexpr std::string_view iso_keys[] = {"url", "sha256", "size", "filename", "canonical_filename", "media_id"};
constexpr std::string_view artifacts_keys[] = {"iso"};
constexpr std::string_view file_keys[] = {"artifacts"};

}  // namespace

namespace json {

template <>
struct Reader<ShippingIso> {
  static Read<ShippingIso> read(const Value& v) {
    const auto f = KVIB_TRY(Fields::open(v, "ShippingIso", iso_keys));
    ShippingIso iso;
    iso.url = KVIB_TRY(f.optional<std::string>("url"));
    iso.sha256 = KVIB_TRY(f.optional<std::string>("sha256"));
    iso.size = KVIB_TRY(f.optional<std::uint64_t>("size"));
    iso.filename = KVIB_TRY(f.optional<std::string>("filename"));
    iso.canonical_filename = KVIB_TRY(f.optional<std::string>("canonical_filename"));
    iso.media_id = KVIB_TRY(f.optional<std::string>("media_id"));
    return iso;
  }
};
template <>
struct Reader<ShippingArtifacts> {
  static Read<ShippingArtifacts> read(const Value& v) {
    const auto f = KVIB_TRY(Fields::open(v, "ShippingArtifacts", artifacts_keys));
    return ShippingArtifacts{KVIB_TRY(f.optional<ShippingIso>("iso"))};
  }
};
template <>
struct Reader<ShippingManifestFile> {
  static Read<ShippingManifestFile> read(const Value& v) {
    const auto f = KVIB_TRY(Fields::open(v, "ShippingManifestFile", file_keys));
    return ShippingManifestFile{KVIB_TRY(f.optional<ShippingArtifacts>("artifacts"))};
  }
};

}  // namespace json

namespace {

// Used when media_id is absent or empty. A non-empty one is kept as given, leading space included.
constexpr std::string_view default_media_id = "37-N";
constexpr std::string_view download_iso_path = "/Zelkor/download/iso/";
constexpr std::string_view shipping_volid = "ZELKOR_SHIPPING";
constexpr std::string_view shipping_channel = "stable";

// Wraps the message as Error::CatalogInvalid, whose display text is "catalog validation failed:
// ...".
std::unexpected<Error> invalid(std::string_view message) {
  return std::unexpected(Error::CatalogInvalid(std::string(message)));
}

// Treats an empty string like an absent one. The pointer refers into value and is valid only as
// long as value is.
const std::string* non_empty(const std::optional<std::string>& value) {
  return value && !value->empty() ? &*value : nullptr;
}

// The canonical name wins when it is non-empty, usable or not; an empty one falls back.
std::expected<std::string, Error> chosen_filename(const ShippingIso& iso) {
  // A non-empty canonical name is never given up for the other: "c.ISO" fails even when filename
  // is "z.iso".
  const std::string* name = non_empty(iso.canonical_filename);
  if (!name) name = non_empty(iso.filename);
  if (!name) return invalid("MANIFEST iso.filename / canonical_filename missing");
  // The name needs a case-sensitive ".iso" ending and no slash or backslash. ".iso" alone passes
  // at size 4, while "iso" fails.
  const bool basename = name->size() >= 4 && name->ends_with(".iso") &&
                        name->find_first_of("/\\") == std::string::npos;
  if (!basename) return invalid("MANIFEST iso filename must be a .iso basename");
  return *name;
}

}  // namespace

namespace shipping_manifest {

std::expected<ResolvedIso, Error> parse_shipping_manifest(std::string_view text) {
  const auto file = json::read_document<ShippingManifestFile>(text);
  // Reading errors become CatalogParse with the reader's text, which names the path, line and
  // column.
  if (!file) return std::unexpected(Error::CatalogParse(file.error().text()));
  // An absent, null or empty artifacts object all end here, as does a null iso.
  if (!file->artifacts || !file->artifacts->iso) return invalid("MANIFEST missing artifacts.iso");
  const ShippingIso& iso = *file->artifacts->iso;

  if (!iso.sha256) return invalid("MANIFEST iso.sha256 missing");
  // The digest and link rules belong to catalog, so their messages differ from the MANIFEST ones.
  KVIB_TRY(catalog::validate_sha256_hex(*iso.sha256));
  if (!iso.size) return invalid("MANIFEST iso.size missing");
  if (*iso.size == 0) return invalid("MANIFEST iso.size must be > 0");
  if (!iso.url) return invalid("MANIFEST iso.url missing");
  // The link must pass the catalog's media link rules, but it is kept as written, even with an
  // upper-case scheme, a port or a query.
  KVIB_TRY(catalog::validate_media_url(*iso.url));
  std::string filename = KVIB_TRY(chosen_filename(iso));
  const std::string* media_id = non_empty(iso.media_id);

  return ResolvedIso{media_id ? *media_id : std::string(default_media_id), std::move(filename), *iso.sha256,
                     *iso.url, *iso.size};
}

std::string shipping_catalog_json(const ResolvedIso& iso) {
  json::Value descriptor = json::Value::object();
  descriptor["filename"] = iso.filename;
  descriptor["series"] = std::string(catalog::iso_series);
  descriptor["sha256"] = iso.sha256;
  descriptor["size"] = iso.size;
  // The link is always rebuilt from the host, the download path and the file name. The name is
  // inserted as it stands, so a space stays unescaped.
  descriptor["url"] = "https://" + std::string(settings::media_host) + std::string(download_iso_path) + iso.filename;
  descriptor["version"] = iso.media_id;
  descriptor["versionCode"] = catalog::image_version_code;
  descriptor["volid"] = std::string(shipping_volid);
  descriptor["write_mode"] = std::string(catalog::iso_write_mode);
  json::Value out = json::Value::object();
  out["channel"] = std::string(shipping_channel);
  out["iso"] = std::move(descriptor);
  // The minimum stick size is the image size.
  out["min_usb_bytes"] = iso.size;
  out["product"] = std::string(catalog::product_tag);
  out["recommended_usb_bytes"] = catalog::recommended_usb_bytes;
  out["schema"] = std::string(catalog::schema_tag);
  // Keys are sorted at every level before the compact text is made.
  return json::compact(json::sorted_keys(out));
}

}  // namespace shipping_manifest
}  // namespace kvib
