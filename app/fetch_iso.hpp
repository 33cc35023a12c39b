// Image acquisition: the shipping identity from the manifest, and a verified image in the cache
// folder taken from the cache, a developer copy or a download with curl.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Fetches and reads the current shipping manifest; the error is a Japanese text. The whole
// fetch, every redirect and every retry of curl's together, gets 60 seconds.
[[nodiscard]] std::expected<ResolvedIso, std::string> fetch_shipping_identity();
// The same within `limit` instead.
[[nodiscard]] std::expected<ResolvedIso, std::string> fetch_shipping_identity(std::chrono::milliseconds limit);

// Obtains the image of the current profile, verified, at its cache path, reporting each stage.
[[nodiscard]] std::expected<EnsuredIso, std::string> ensure_iso(const ProgressFn& progress);

// The cache folder: `$XDG_CACHE_HOME/<app id>` when XDG_CACHE_HOME is an absolute path, else
// `$HOME/.cache/<app id>` when HOME is one, else "/tmp/<app id>". Only names it; nothing is
// created.
std::filesystem::path cache_folder();

// The cache path of an image file name. Never fails.
std::filesystem::path cache_iso_path_for(std::string_view filename);

// The cache path of the built-in image of the current profile.
std::filesystem::path cache_iso_path();

// Verifies `file` once more and says, after `label`, why it does not match `iso`.
std::string verify_fail_message(const std::filesystem::path& file, const ResolvedIso& iso, std::string_view label);

// A location from the settings on this machine: an absolute one as it stands, a relative one
// inside the home folder; none when it is relative and HOME is no absolute path (unset, empty,
// relative or not valid text).
std::optional<std::filesystem::path> machine_path(std::string_view location);

// The developer fallback locations for image `filename`, in the order they are tried: the name
// in the first and in the second developer folder, then the one developer file. Locations that
// cannot be placed (see `machine_path`) are left out.
std::vector<std::filesystem::path> developer_copies(std::string_view filename);

// The first developer folder, where a purchaser's one-shot write also looks for the image.
std::optional<std::filesystem::path> developer_folder();

}  // namespace kvib::fetch_iso
