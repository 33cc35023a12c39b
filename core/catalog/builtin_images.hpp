// The nine images the application knows by heart, and the choice among them: the first lab switch
// that is on (asked from N down to G) picks its image; with none on, the lab profile gets 37-E and
// the purchaser 37-N. Every call chooses again; none fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/profile.hpp"

namespace kvib {

// A chosen image as constant program data.
struct ActiveIso {
  std::string version;   // "37-" and the image letter, such as "37-N"
  std::string filename;
  std::string sha256;    // 64 lower-case hex digits
  std::uint64_t size = 0;

  bool operator==(const ActiveIso&) const = default;
};

}  // namespace kvib

namespace kvib::catalog {

// The image for `profile`; the lab switches are still asked and beat the profile.
ActiveIso active_iso_for(Profile profile, const std::filesystem::path& cmdline = profile::self_cmdline);
// The same for `profile::current_profile()`.
ActiveIso active_iso(const std::filesystem::path& cmdline = profile::self_cmdline);
// The download link of the image chosen for `profile::current_profile()`.
std::string active_iso_url(const std::filesystem::path& cmdline = profile::self_cmdline);

// The catalog text of the chosen image, compact with sorted keys.
std::string active_catalog_json_for(Profile profile, const std::filesystem::path& cmdline = profile::self_cmdline);
std::string active_catalog_json(const std::filesystem::path& cmdline = profile::self_cmdline);

// The catalog text of one image each: compact, keys in byte order at every level, no signature.
// Every one passes `MediaCatalog::parse_json`.
std::string kvib01_catalog_json();  // 37-E
std::string kvib02_37g_catalog_json();
std::string kvib02_37h_catalog_json();
std::string kvib02_37i_catalog_json();
std::string kvib02_37j_catalog_json();
std::string kvib02_37k_catalog_json();
std::string kvib02_37l_catalog_json();
std::string kvib02_37m_catalog_json();
std::string kvib02_37n_catalog_json();

}  // namespace kvib::catalog
