// The read-back of a written device: its first bytes hashed while a second thread reads them,
// without leaving gigabytes of them in the page cache.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.hpp"

namespace kvib::linux_read_back {

// Digest of exactly the first `length` bytes read from the open descriptor `reader` (a device
// being read back, a file, a pipe). Never asks for a byte beyond `length`; leaves the descriptor
// open and positioned after what it read. A source that ends early is `SizeMismatch` {length,
// bytes hashed}, a failed read `Io`. With `length` 0 nothing is read.
// One thread reads, in pieces of at most 64 KiB, while the calling thread hashes, so the whole
// costs the slower of the two; what has been read is dropped from the page cache as it goes.
[[nodiscard]] std::expected<std::string, Error> sha256_of_first(int reader, std::uint64_t length);

}  // namespace kvib::linux_read_back
