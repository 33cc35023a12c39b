// A URL parser that follows the WHATWG URL Standard's basic URL parser, so that the links the
// image policy accepts are read exactly as a browser or curl front end would read them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvib::url {

// A parsed URL record. Texts are kept in their serialised (percent-encoded, normalised) form.
struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host: ASCII domain, dotted IPv4, "[v6]"; or null
  std::optional<std::uint16_t> port;  // absent for no port or the scheme's default port
  // Either an opaque path (a non-special URL such as "mailto:x") or a list of segments.
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path_segments;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The serialised path, as the Standard's pathname getter gives it ("/a/b", or the opaque path).
  std::string path() const;
  // The whole serialised URL (the href getter).
  std::string href() const;
  // Host as the hostname getter gives it: the serialised host, or "" when null.
  std::string hostname() const;
};

// Parses an input against an optional base URL. Failure answers a short English reason naming
// the validation error (such as "invalid IPv4 address" or "missing scheme").
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

}  // namespace kvib::url
