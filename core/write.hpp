// What every write backend shares: the image checks that run before a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kvib::write {

// Success when the image file has the expected size and SHA-256; otherwise `SizeMismatch`,
// `ImageHashMismatch` {expected as given, actual} or the `Io` of reading it.
std::expected<void, Error> check_image(const std::filesystem::path& path,
                                       std::string_view expected_sha256,
                                       std::uint64_t expected_size);

// The image checked as by `check_image` and then read whole into memory by a second read, up to
// the file's end (not cut at `expected_size`). Holds the entire image: gigabytes for real ones.
std::expected<std::vector<std::byte>, Error> load_and_check_image(
    const std::filesystem::path& path, std::string_view expected_sha256,
    std::uint64_t expected_size);

}  // namespace kvib::write
