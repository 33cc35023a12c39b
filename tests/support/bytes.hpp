// Bytes that tests write, and the SHA-256 they expect of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "core/checksum.hpp"

namespace kvib::fixture {

// `n` bytes that look random and differ by `seed`; the same seed gives the same bytes.
inline std::string random_bytes(std::size_t n, unsigned seed = 19) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, n - i < 8 ? n - i : 8);
  }
  return out;
}

// The SHA-256 of a text, in lower-case hex.
inline std::string sha256_hex(std::string_view bytes) {
  return checksum::sha256_bytes(std::as_bytes(std::span(bytes.data(), bytes.size()))).value();
}

}  // namespace kvib::fixture
