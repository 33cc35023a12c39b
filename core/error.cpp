/*
 * Maps each error variant to its display text, diagnostic form and wire code, and each wire code
 * to its names. Two tables drive it: error_code_names, indexed by an ErrorCode's ordinal, and
 * variant_rows, generated from the same variant list as Error::Kind and indexed by a kind's
 * ordinal. Each lookup is therefore a single array index with no search, and the payload's shape
 * decides how a row's template is filled.
 */
#include "core/error.hpp"

#include <system_error>

#include "core/debug_form.hpp"
#include "core/text.hpp"

namespace kvib {

// Rows must stay in enum order: wire_name and render index this array by the code's ordinal, so a
// moved row would give the wrong names for a code.
const std::array<ErrorCodeName, 13> error_code_names{{
    {ErrorCode::DeviceGone, "device_gone", "DeviceGone"},
    {ErrorCode::DeviceIdentityMismatch, "device_identity_mismatch", "DeviceIdentityMismatch"},
    {ErrorCode::DeviceAmbiguous, "device_ambiguous", "DeviceAmbiguous"},
    {ErrorCode::RejectedSystem, "rejected_system", "RejectedSystem"},
    {ErrorCode::RejectedNotUsb, "rejected_not_usb", "RejectedNotUsb"},
    {ErrorCode::Protocol, "protocol", "Protocol"},
    {ErrorCode::WriteForbiddenInP2b, "write_forbidden_in_p2b", "WriteForbiddenInP2b"},
    {ErrorCode::RealWriteNotEnabled, "real_write_not_enabled", "RealWriteNotEnabled"},
    {ErrorCode::WriteCancelled, "write_cancelled", "WriteCancelled"},
    {ErrorCode::ImageHashMismatch, "image_hash_mismatch", "ImageHashMismatch"},
    {ErrorCode::VerifyMismatch, "verify_mismatch", "VerifyMismatch"},
    {ErrorCode::ElevationDenied, "elevation_denied", "ElevationDenied"},
    {ErrorCode::WriteStoppedBeforeDeviceOpen, "write_stopped_before_device_open",
     "WriteStoppedBeforeDeviceOpen"},
}};

std::string_view wire_name(ErrorCode code) {
  return error_code_names[static_cast<std::size_t>(code)].wire;
}

std::string render(ErrorCode code) {
  return std::string(error_code_names[static_cast<std::size_t>(code)].diagnostic);
}

// A linear scan with exact, case-sensitive comparison; a diagnostic name such as DeviceGone finds
// nothing.
std::optional<ErrorCode> error_code_from_wire(std::string_view wire) {
  for (const auto& entry : error_code_names)
    if (entry.wire == wire) return entry.code;
  return std::nullopt;
}

namespace {

struct VariantRow {
  std::string_view name;
  std::string_view display_template;
  ErrorCode code;
};

// Expanded from the same macro list, in the same order, as Error::Kind, which is what lets row_of
// index it by a kind's ordinal.
constexpr VariantRow variant_rows[] = {
#define KVIB_ERROR_ROW(name, shape, tmpl, code) {#name, tmpl, ErrorCode::code},
    KVIB_ERROR_VARIANTS(KVIB_ERROR_ROW)
#undef KVIB_ERROR_ROW
};

const VariantRow& row_of(Error::Kind kind) { return variant_rows[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view variant_name(Error::Kind kind) { return row_of(kind).name; }

Error io_from_errno(int err) { return Error::Io(std::system_category().message(err)); }
Error io_from_error(std::error_code ec) { return Error::Io(ec.message()); }

// The empty text is a function-local static, so the returned reference stays valid for payloads
// that hold no text.
const std::string& Error::text_payload() const {
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : empty;
}

// Each payload fills the template's placeholders in order, and counts become decimal text, so
// SizeMismatch(10, 0) gives "size mismatch: expected 10, actual 0". A variant without a payload
// returns its template unchanged.
std::string Error::display() const {
  const std::string_view tmpl = row_of(kind_).display_template;
  if (const auto* text = std::get_if<std::string>(&payload_)) return text::fill(tmpl, {*text});
  if (const auto* texts = std::get_if<Texts>(&payload_))
    return text::fill(tmpl, {texts->expected, texts->actual});
  if (const auto* counts = std::get_if<Counts>(&payload_))
    return text::fill(tmpl, {std::to_string(counts->expected), std::to_string(counts->actual)});
  return std::string(tmpl);
}

std::string Error::debug() const {
  const std::string_view name = row_of(kind_).name;
  if (const auto* text = std::get_if<std::string>(&payload_))
    return debug::tuple(name, debug::quote(*text));
  if (const auto* texts = std::get_if<Texts>(&payload_))
    return debug::Record(name)
        .field("expected", debug::quote(texts->expected))
        .field("actual", debug::quote(texts->actual))
        .finish();
  if (const auto* counts = std::get_if<Counts>(&payload_))
    return debug::Record(name)
        .field("expected", debug::render(counts->expected))
        .field("actual", debug::render(counts->actual))
        .finish();
  return std::string(name);
}

ErrorCode Error::code() const { return row_of(kind_).code; }

}  // namespace kvib
