// Bytes that tests write, and the SHA-256 they expect of them.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/checksum.hpp"
#include "core/text.hpp"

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

// Bytes that differ from position to position, so a chunk dropped or repeated changes the digest.
inline std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Digest by one call over the whole text: the reference every chunked pass must agree with.
inline std::string one_shot_sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr), 1);
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), size));
}

}  // namespace kvib::fixture
