// The core's one error enumeration and the 13 codes that travel in a helper result event.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kvib {

// The 13 wire codes, in wire order.
enum class ErrorCode : std::uint8_t {
  DeviceGone,
  DeviceIdentityMismatch,
  DeviceAmbiguous,
  RejectedSystem,
  RejectedNotUsb,
  Protocol,
  WriteForbiddenInP2b,
  RealWriteNotEnabled,
  WriteCancelled,
  ImageHashMismatch,
  VerifyMismatch,
  ElevationDenied,
  WriteStoppedBeforeDeviceOpen,
};

struct ErrorCodeName {
  ErrorCode code;
  std::string_view wire;  // the JSON text
  std::string_view diagnostic;
};

// Every code with its wire and diagnostic names, in wire order.
extern const std::array<ErrorCodeName, 13> error_code_names;

std::string_view wire_name(ErrorCode code);
// The diagnostic form: the CamelCase name.
std::string render(ErrorCode code);
// The code whose wire name is exactly `wire`, if any.
std::optional<ErrorCode> error_code_from_wire(std::string_view wire);

// The variant table: name, payload shape, display template, wire code. The order is the ordinal.
// Shapes: None (no payload), Text (one text), Texts ({expected, actual} texts), Counts
// ({expected, actual} unsigned 64-bit).
#define KVIB_ERROR_VARIANTS(X)                                                                   \
  X(CatalogParse, Text, "catalog parse error: {}", Protocol)                                     \
  X(CatalogInvalid, Text, "catalog validation failed: {}", Protocol)                             \
  X(HostNotAllowlisted, Text, "URL host is not allowlisted: {}", Protocol)                       \
  X(PathNotMedia, Text, "URL path is not a media catalog path: {}", Protocol)                    \
  X(UpdateFeedForbidden, Text,                                                                   \
    "URL uses the device update feed; ISO catalog must not use /update/zelkor/: {}", Protocol)   \
  X(InsecureUrl, Text, "URL scheme must be https: {}", Protocol)                                 \
  X(HashMismatch, Texts, "checksum mismatch: expected {}, actual {}", Protocol)                  \
  X(SizeMismatch, Counts, "size mismatch: expected {}, actual {}", Protocol)                     \
  X(Io, Text, "I/O error: {}", Protocol)                                                         \
  X(DownloadMiss, Text, "download source has no object for {}", Protocol)                        \
  X(LiveNetworkForbiddenInP1, None, "live HTTPS is forbidden in P1", Protocol)                   \
  X(DeviceRejected, Text, "device is not eligible: {}", Protocol)                                \
  X(WriteForbiddenInP1, None, "raw USB write is forbidden in P1", WriteForbiddenInP2b)           \
  X(WriteForbiddenInP2b, None, "raw USB write is forbidden in P2b; validate only",               \
    WriteForbiddenInP2b)                                                                         \
  X(RealWriteNotEnabled, None, "real USB write is not enabled (P2c-4 not approved)",             \
    RealWriteNotEnabled)                                                                         \
  X(WriteCancelled, None, "write cancelled; target is incomplete", WriteCancelled)               \
  X(ImageHashMismatch, Texts, "image hash mismatch: expected {}, actual {}", ImageHashMismatch)  \
  X(VerifyMismatch, Texts, "write verify mismatch: expected {}, actual {}", VerifyMismatch)      \
  X(Protocol, Text, "helper protocol error: {}", Protocol)                                       \
  X(PlatformEnumForbiddenInP1, None, "platform disk enumeration is forbidden in P1", Protocol)   \
  X(PlatformEnumUnavailable, None, "platform enumeration is not available on this OS", Protocol) \
  X(DeviceGone, None, "device disappeared before revalidation", DeviceGone)                      \
  X(DeviceIdentityMismatch, None, "device identity does not match the confirmed target",         \
    DeviceIdentityMismatch)                                                                      \
  X(DeviceAmbiguous, None, "more than one device matches the weak identity", DeviceAmbiguous)    \
  X(RejectedSystem, None, "refused: system or internal disk", RejectedSystem)                    \
  X(RejectedNotUsb, None, "refused: not a USB disk", RejectedNotUsb)                             \
  X(KeyGenForbiddenInP1, None, "Ed25519 key generation is forbidden in P1", Protocol)            \
  X(SignatureUnverifiedInP1, None,                                                               \
    "catalog signature is present but verification is not implemented in P1", Protocol)         \
  X(ElevationDenied, None, "administrator permission was denied", ElevationDenied)               \
  X(WriteStoppedBeforeDeviceOpen, None, "write prepared; raw device open is not enabled",        \
    WriteStoppedBeforeDeviceOpen)

// An error value: a variant and its payload. Built only through the named factories below
// (`Error::Io("...")`, `Error::SizeMismatch(10, 0)`, `Error::DeviceGone()`), so a payload always
// has the shape its variant takes.
class Error {
 public:
  enum class Kind : std::uint8_t {
#define KVIB_ERROR_KIND(name, shape, tmpl, code) name,
    KVIB_ERROR_VARIANTS(KVIB_ERROR_KIND)
#undef KVIB_ERROR_KIND
  };

  struct Texts {
    std::string expected, actual;
    bool operator==(const Texts&) const = default;
  };
  struct Counts {
    std::uint64_t expected, actual;
    bool operator==(const Counts&) const = default;
  };
  using Payload = std::variant<std::monostate, std::string, Texts, Counts>;

#define KVIB_ERROR_FACTORY_None(name) \
  static Error name() { return Error(Kind::name, std::monostate{}); }
#define KVIB_ERROR_FACTORY_Text(name) \
  static Error name(std::string text) { return Error(Kind::name, std::move(text)); }
#define KVIB_ERROR_FACTORY_Texts(name)                               \
  static Error name(std::string expected, std::string actual) {      \
    return Error(Kind::name, Texts{std::move(expected), std::move(actual)}); \
  }
#define KVIB_ERROR_FACTORY_Counts(name)                              \
  static Error name(std::uint64_t expected, std::uint64_t actual) {  \
    return Error(Kind::name, Counts{expected, actual});              \
  }
#define KVIB_ERROR_FACTORY(name, shape, tmpl, code) KVIB_ERROR_FACTORY_##shape(name)
  KVIB_ERROR_VARIANTS(KVIB_ERROR_FACTORY)
#undef KVIB_ERROR_FACTORY
#undef KVIB_ERROR_FACTORY_None
#undef KVIB_ERROR_FACTORY_Text
#undef KVIB_ERROR_FACTORY_Texts
#undef KVIB_ERROR_FACTORY_Counts

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload, or an empty text for variants without one.
  const std::string& text_payload() const;

  // The variant's template filled with its payload, with nothing added.
  std::string display() const;
  // The diagnostic form: `Io("x")`, `SizeMismatch { expected: 10, actual: 0 }`, `DeviceGone`.
  std::string debug() const;
  // The wire code this error travels as.
  ErrorCode code() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// An Io error whose text is the system's own description of the errno value `err`.
[[nodiscard]] Error io_from_errno(int err);
// The same for a system error code, as the descriptor routines of core/linux answer them.
[[nodiscard]] Error io_from_error(std::error_code ec);

// The same result with its error as the error's display text, for callers whose errors are plain
// texts (the desktop application's commands and modes).
template <class T>
[[nodiscard]] std::expected<T, std::string> with_error_text(std::expected<T, Error> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

// The CamelCase name of a variant.
std::string_view variant_name(Error::Kind kind);

}  // namespace kvib
