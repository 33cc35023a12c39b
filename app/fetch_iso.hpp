// Image acquisition: the shipping identity from the manifest, and a verified image in the cache
// folder taken from the cache, a developer copy or a download with curl.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/progress.hpp"
#include "core/shipping_manifest.hpp"

namespace kvib {

// A verified image at its cache path, with the identity it was verified against.
struct EnsuredIso {
  std::filesystem::path path;
  ResolvedIso iso;
};

}  // namespace kvib

namespace kvib::fetch_iso {

// Fetches and reads the current shipping manifest; the error is a Japanese text.
[[nodiscard]] std::expected<ResolvedIso, std::string> fetch_shipping_identity();

// Obtains the image of the current profile, verified, at its cache path, reporting each stage.
[[nodiscard]] std::expected<EnsuredIso, std::string> ensure_iso(const ProgressFn& progress);

// The cache path of an image file name. Never fails.
std::filesystem::path cache_iso_path_for(std::string_view filename);

// The cache path of the built-in image of the current profile.
std::filesystem::path cache_iso_path();

// Verifies `file` once more and says, after `label`, why it does not match `iso`.
std::string verify_fail_message(const std::filesystem::path& file, const ResolvedIso& iso, std::string_view label);

}  // namespace kvib::fetch_iso
