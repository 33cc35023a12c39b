// SHA-256 of whole files and of the first bytes of an open file, an incremental SHA-256 for
// bytes that arrive in pieces, and the comparison of a file with an expected size and digest.
// Digests are 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// A SHA-256 over bytes given in any number of pieces: `update` with each in order, then `finish`
// once for the digest of them all. OpenSSL picks the CPU's SHA instructions where there are any;
// a failure of its own anywhere on the way is `Io` from `finish`.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  [[nodiscard]] std::expected<std::string, Error> finish();

 private:
  struct Context;  // the EVP context, kept out of this header
  std::unique_ptr<Context> context_;
  bool ok_ = false;
};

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

// Digest of bytes already in memory (a sink read back whole).
[[nodiscard]] std::expected<std::string, Error> sha256_bytes(std::span<const std::byte> bytes);

}  // namespace kvib::checksum
