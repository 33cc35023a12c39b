// SHA-256 of whole files and of the first bytes of an open source, and the comparison of a file
// with an expected size and digest. Digests are 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "core/error.hpp"

namespace kvib {

// The answer of comparing a file with an expected size and digest. The size decides first: a
// file of another size is a SizeMismatch whatever its digest.
struct VerifyOutcome {
  struct Match {
    std::string sha256;
    std::uint64_t size;
    bool operator==(const Match&) const = default;
  };
  struct HashMismatch {
    std::string expected;  // as the caller gave it
    std::string actual;
    std::uint64_t size;
    bool operator==(const HashMismatch&) const = default;
  };
  struct SizeMismatch {
    std::uint64_t expected;
    std::uint64_t actual;
    bool operator==(const SizeMismatch&) const = default;
  };

  std::variant<Match, HashMismatch, SizeMismatch> value;
  bool operator==(const VerifyOutcome&) const = default;
};

}  // namespace kvib

namespace kvib::checksum {

struct FileDigest {
  std::string sha256;
  std::uint64_t size;  // from the open file's metadata, not a count of the bytes hashed
  bool operator==(const FileDigest&) const = default;
};

// Digest and size of a whole file in one sequential pass with one fixed buffer. Any failure to
// open, measure or read is `Io` with the system's description (the path is not added).
[[nodiscard]] std::expected<FileDigest, Error> sha256_file(const std::filesystem::path& path);

// Hashes the whole file, then compares its size and then its digest, byte for byte (an
// upper-case digest never matches). `Io` when the file cannot be opened, measured or read.
[[nodiscard]] std::expected<VerifyOutcome, Error> verify_file(const std::filesystem::path& path,
                                                std::string_view expected_sha256,
                                                std::uint64_t expected_size);

// `verify_file` for an image already open, without trusting it: its size from its metadata
// decides first, and a file of another size is not read at all; then at most `expected_size` + 1
// bytes are hashed from its start, so a file that changes while it is read is a `SizeMismatch`
// {expected, bytes found} and a source that never ends is never read to its end. The
// descriptor's position is not used. `Io` when it cannot be measured or read.
[[nodiscard]] std::expected<VerifyOutcome, Error> verify_open_file(int file, std::string_view expected_sha256,
                                                                   std::uint64_t expected_size);

// Digest of exactly the first `length` bytes read from the open descriptor `reader` (a device
// being read back, a file, a pipe). Never asks for a byte beyond `length`; leaves the descriptor
// open and positioned after what it read. A source that ends early is `SizeMismatch` {length,
// bytes hashed}, a failed read `Io`. With `length` 0 nothing is read.
// One thread reads, in pieces of at most 64 KiB, while the calling thread hashes, so the whole
// costs the slower of the two; what has been read is dropped from the page cache as it goes.
[[nodiscard]] std::expected<std::string, Error> sha256_reader(int reader, std::uint64_t length);

// Digest of bytes already in memory (a sink read back whole).
[[nodiscard]] std::expected<std::string, Error> sha256_bytes(std::span<const std::byte> bytes);

}  // namespace kvib::checksum
