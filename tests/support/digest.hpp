// The SHA-256 that tests expect of a text they wrote.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/checksum.hpp"

namespace kvib::fixture {

// The SHA-256 of a text, in lower-case hex.
inline std::string sha256_hex(std::string_view bytes) {
  return checksum::sha256_bytes(std::as_bytes(std::span(bytes.data(), bytes.size()))).value();
}

}  // namespace kvib::fixture
