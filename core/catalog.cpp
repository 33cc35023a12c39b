/*
 * Reads a media catalog from JSON with strict field readers, checks it with the rule functions in
 * table order, and writes catalogs back out as JSON. It also holds the digest-text check and the
 * image-link check that other code reuses. parse_json goes through json::read_document, which
 * reaches Reader<MediaCatalog>::read; that reader reads the nested iso object through
 * Reader<IsoDescriptor>::read. Any reading error becomes CatalogParse, while a rule failure comes
 * back from validate unchanged. The two key tables near the end give Fields::open the key list of
 * each object.
 */
#include "core/catalog.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"

namespace kvib {
namespace {

using Check = std::expected<void, Error>;

// Every rule here wraps its message as CatalogInvalid; only the link checks reached through
// url_and_filename_rules can give other error kinds.
Check invalid(std::string message) { return std::unexpected(Error::CatalogInvalid(std::move(message))); }

// Exact byte comparison with no trimming or case folding; the message names the field, the
// required text and the text found, as in "schema must be A, got B".
Check must_equal(std::string_view name, std::string_view required, std::string_view found) {
  if (found == required) return {};
  return invalid(text::fill("{} must be {}, got {}", {name, required, found}));
}

// The twelve rules, each one function, in the order they are applied.
Check schema_rule(const MediaCatalog& c) { return must_equal("schema", catalog::schema_tag, c.schema); }
Check product_rule(const MediaCatalog& c) { return must_equal("product", catalog::product_tag, c.product); }
// Only emptiness is tested, so any non-empty channel passes.
Check channel_rule(const MediaCatalog& c) { return c.channel.empty() ? invalid("channel is empty") : Check{}; }
Check series_rule(const MediaCatalog& c) { return must_equal("iso.series", catalog::iso_series, c.iso.series); }
Check write_mode_rule(const MediaCatalog& c) {
  return must_equal("iso.write_mode", catalog::iso_write_mode, c.iso.write_mode);
}
Check version_code_rule(const MediaCatalog& c) {
  // Zero, the default of version_code, fails here, so a reader that left the field unset could not
  // slip through.
  return c.iso.version_code >= 1 ? Check{} : invalid("versionCode must be >= 1");
}
Check size_rule(const MediaCatalog& c) { return c.iso.size > 0 ? Check{} : invalid("iso.size must be > 0"); }
Check min_usb_rule(const MediaCatalog& c) {
  // Runs after size_rule, so min_usb_bytes >= iso.size > 0 holds once both pass; with size 100, a
  // minimum of 99 fails and 100 passes.
  return c.min_usb_bytes >= c.iso.size ? Check{} : invalid("min_usb_bytes must be >= iso.size");
}
Check recommended_usb_rule(const MediaCatalog& c) {
  // Completes the chain recommended_usb_bytes >= min_usb_bytes >= iso.size.
  return c.recommended_usb_bytes >= c.min_usb_bytes ? Check{}
                                                    : invalid("recommended_usb_bytes must be >= min_usb_bytes");
}
Check sha256_rule(const MediaCatalog& c) { return catalog::validate_sha256_hex(c.iso.sha256); }

// Rules 11 and 12 share the parsed link: the file name is compared with the last segment exactly as
// the parser serialises the path, so escapes stay escaped.
Check url_and_filename_rules(const MediaCatalog& c) {
  // KVIB_TRY returns the link policy's own error from here, so a bad link reports that error and
  // the filename is never compared.
  const url::Url link = KVIB_TRY(catalog::validate_media_url(c.iso.url));
  const std::string path = link.path();
  // If the path held no '/', npos + 1 wraps to 0 and the whole path is the segment; a path ending
  // in '/' gives an empty segment, which only an empty filename matches.
  const std::string segment = path.substr(path.rfind('/') + 1);
  if (segment == c.iso.filename) return {};
  return invalid(text::fill("iso.filename {} does not match URL basename {}", {c.iso.filename, segment}));
}

// The order decides which error a broken catalog reports: one with a wrong schema and a zero size
// reports the schema. There are eleven entries because url_and_filename_rules covers two rules.
constexpr std::array<Check (*)(const MediaCatalog&), 11> rules = {
    schema_rule,
    product_rule,
    channel_rule,
    series_rule,
    write_mode_rule,
    version_code_rule,
    size_rule,
    min_usb_rule,
    recommended_usb_rule,
    sha256_rule,
    url_and_filename_rules,
};

// Plain ASCII ranges, independent of the locale.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The feed is searched anywhere in the path, while a media prefix must start it, so a path under a
// media prefix is still refused if the feed text appears further in.
constexpr std::string_view update_feed = "/update/zelkor/";
constexpr std::array<std::string_view, 2> media_prefixes = {"/media/zelkor/", "/Zelkor/download/"};

}  // namespace

std::expected<MediaCatalog, Error> MediaCatalog::parse_json(std::string_view text) {
  auto catalog = json::read_document<MediaCatalog>(text);
  // Validation is not run on a document that failed to read; the reader's message text is kept in
  // the error.
  if (!catalog) return std::unexpected(Error::CatalogParse(catalog.error().text()));
  KVIB_TRY(validate(*catalog));
  return std::move(*catalog);
}

std::expected<void, Error> MediaCatalog::validate(const MediaCatalog& catalog) {
  // KVIB_TRY returns on the first failing rule, so later rules are not evaluated.
  for (const auto rule : rules) KVIB_TRY(rule(catalog));
  return {};
}

void to_json(json::Value& out, const IsoDescriptor& iso) {
  // Assigning a fresh object replaces whatever out held before, so no stale keys survive.
  out = json::Value::object();
  out["filename"] = iso.filename;
  out["series"] = iso.series;
  out["version"] = iso.version;
  out["versionCode"] = iso.version_code;
  out["url"] = iso.url;
  out["sha256"] = iso.sha256;
  out["size"] = iso.size;
  out["volid"] = iso.volid;
  out["write_mode"] = iso.write_mode;
}

void to_json(json::Value& out, const MediaCatalog& c) {
  out = json::Value::object();
  out["schema"] = c.schema;
  out["product"] = c.product;
  out["channel"] = c.channel;
  out["iso"] = c.iso;
  out["min_usb_bytes"] = c.min_usb_bytes;
  out["recommended_usb_bytes"] = c.recommended_usb_bytes;
  out["signature"] = json::nullable(c.signature);
}

namespace catalog {

std::string catalog_to_json(const MediaCatalog& catalog) { return json::compact(json::Value(catalog)); }

std::expected<void, Error> validate_sha256_hex(std::string_view text) {
  // Length is tested first: a string of 63 hex digits, or 64 characters with one 'g', gets this
  // message.
  if (text.size() != 64 || !std::ranges::all_of(text, is_hex_digit))
    return invalid("iso.sha256 must be 64 lowercase/any hex digits");
  // Upper case is reported separately, so 64 valid hex digits containing one 'A' get the
  // lower-case message.
  if (std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'F'; }))
    return invalid("iso.sha256 must be lowercase hex");
  return {};
}

std::expected<void, Error> validate_media_host(const url::Url& link, std::string_view text) {
  // The scheme is tested before the host, so an http link to the allowed host gives InsecureUrl,
  // not HostNotAllowlisted.
  if (link.scheme != "https") return std::unexpected(Error::InsecureUrl(std::string(text)));
  if (link.hostname() != settings::media_host) return std::unexpected(Error::HostNotAllowlisted(link.hostname()));
  return {};
}

std::expected<url::Url, Error> validate_media_url(std::string_view text) {
  auto parsed = url::parse(text);
  // The parser's error text becomes the CatalogInvalid message.
  if (!parsed) return std::unexpected(Error::CatalogInvalid(std::move(parsed).error()));
  const url::Url& link = *parsed;
  KVIB_TRY(validate_media_host(link, text));
  const std::string path = link.path();
  if (path.find(update_feed) != std::string::npos) return std::unexpected(Error::UpdateFeedForbidden(path));
  // starts_with is case-sensitive, so each prefix matches only with exactly the capitals written
  // in the table.
  if (std::ranges::none_of(media_prefixes, [&](std::string_view prefix) { return path.starts_with(prefix); }))
    return std::unexpected(Error::PathNotMedia(path));
  return std::move(*parsed);
}

}  // namespace catalog
}  // namespace kvib

namespace kvib::json {
namespace {
constexpr std::string_view iso_keys[] = {"filename", "series", "version", "versionCode", "url",
                                         "sha256",   "size",   "volid",   "write_mode"};
constexpr std::string_view catalog_keys[] = {"schema",        "product",
                                             "channel",       "iso",
                                             "min_usb_bytes", "recommended_usb_bytes",
                                             "signature"};
}  // namespace

Read<IsoDescriptor> Reader<IsoDescriptor>::read(const Value& v) {
  // The type name and its key list go to Fields::open before any field is read.
  const auto f = KVIB_TRY(Fields::open(v, "IsoDescriptor", iso_keys));
  IsoDescriptor iso;
  iso.filename = KVIB_TRY(f.required<std::string>("filename"));
  iso.series = KVIB_TRY(f.required<std::string>("series"));
  iso.version = KVIB_TRY(f.required<std::string>("version"));
  iso.version_code = KVIB_TRY(f.required<std::uint32_t>("versionCode"));
  iso.url = KVIB_TRY(f.required<std::string>("url"));
  iso.sha256 = KVIB_TRY(f.required<std::string>("sha256"));
  iso.size = KVIB_TRY(f.required<std::uint64_t>("size"));
  iso.volid = KVIB_TRY(f.required<std::string>("volid"));
  iso.write_mode = KVIB_TRY(f.required<std::string>("write_mode"));
  return iso;
}

Read<MediaCatalog> Reader<MediaCatalog>::read(const Value& v) {
  const auto f = KVIB_TRY(Fields::open(v, "MediaCatalog", catalog_keys));
  MediaCatalog c;
  c.schema = KVIB_TRY(f.required<std::string>("schema"));
  c.product = KVIB_TRY(f.required<std::string>("product"));
  c.channel = KVIB_TRY(f.required<std::string>("channel"));
  // The nested object is read with Reader<IsoDescriptor>, so a reading error inside iso fails the
  // whole catalog.
  c.iso = KVIB_TRY(f.required<IsoDescriptor>("iso"));
  c.min_usb_bytes = KVIB_TRY(f.required<std::uint64_t>("min_usb_bytes"));
  c.recommended_usb_bytes = KVIB_TRY(f.required<std::uint64_t>("recommended_usb_bytes"));
  // signature is the one field read as optional; every other field is required.
  c.signature = KVIB_TRY(f.optional<std::string>("signature"));
  return c;
}

}  // namespace kvib::json
