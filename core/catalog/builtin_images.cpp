/*
 * Derives the catalog record, download link and catalog text for each of nine fixed images, and
 * picks one image from the lab switches and the profile. choose asks the entries of lab_switches
 * in reverse order whether each is on in the given command-line file, and maps the first one that
 * is on to a table row through image; with none on, the profile decides. version, filename, link,
 * record and catalog_json build everything from that row alone. Every public function chooses
 * again on each call and keeps no state.
 */
#include "core/catalog/builtin_images.hpp"

#include <array>
#include <string_view>

#include "core/catalog.hpp"
#include "core/json.hpp"
#include "kvib/settings.hpp"

namespace kvib::catalog {
namespace {

// The common start of every image file name; each row's suffix completes it.
constexpr std::string_view filename_prefix = "zelkor-offline-bootstrap-prod-q71mb-p2freeze-offapt-";

struct BuiltinImage {
  char letter;  // the lab switch letter; 'E' has no switch
  std::string_view suffix;
  std::uint64_t size;
  std::string_view channel;
  std::string_view link_path;
  std::string_view volid;
  std::string_view sha256;  // a build setting
};

// Rows are looked up by letter, so their order matters only for images.front(), which is the 37-E
// row.
constexpr std::array<BuiltinImage, 9> images = {{
    {'E', "37e.iso", 2926247936, "stable", "/media/zelkor/iso/stable/", "ZELKOR_37E", settings::iso_sha256_37e},
    {'G', "37g.iso", 2926247936, "stable", "/media/zelkor/iso/stable/", "ZELKOR_37G", settings::iso_sha256_37g},
    {'H', "37h.iso", 2926247936, "stable", "/media/zelkor/iso/stable/", "ZELKOR_37H", settings::iso_sha256_37h},
    {'I', "37i.iso", 2926313472, "stable", "/Zelkor/download/iso/", "ZELKOR_37I", settings::iso_sha256_37i},
    {'J', "37j-reinstall-guard.iso", 2926313472, "lab", "/media/zelkor/iso/lab/", "ZELKOR_37J",
     settings::iso_sha256_37j},
    {'K', "37k-reinstall-guard.iso", 2926313472, "lab", "/media/zelkor/iso/lab/", "ZELKOR_37K",
     settings::iso_sha256_37k},
    {'L', "37l-storage-select.iso", 2926313472, "lab", "/media/zelkor/iso/lab/", "ZELKOR_37L",
     settings::iso_sha256_37l},
    {'M', "37m-disk-menu.iso", 2926313472, "lab", "/media/zelkor/iso/lab/", "ZELKOR_37M", settings::iso_sha256_37m},
    {'N', "37n-grub-disk-menu.iso", 2926379008, "stable", "/Zelkor/download/iso/", "ZELKOR_37N",
     settings::iso_sha256_37n},
}};

// Linear search that returns the first row with that letter.
const BuiltinImage& image(char letter) {
  for (const auto& i : images)
    if (i.letter == letter) return i;
  return images.front();  // unreachable: every letter asked for is in the table
}

// Switches are asked from N down to G and the first one on wins; later ones are not read.
const BuiltinImage& choose(Profile profile, const std::filesystem::path& cmdline) {
  // Reverse iteration asks the last entry of lab_switches first; the first switch found on returns
  // at once, so the remaining switches are not read.
  for (auto it = lab_switches.rbegin(); it != lab_switches.rend(); ++it)
    if (lab_switch_enabled(*it, cmdline)) return image(it->letter);
  return image(profile == Profile::Lab ? 'E' : 'N');
}

// The letter is appended as is, so row 'N' gives "37-N".
std::string version(const BuiltinImage& i) { return std::string("37-") + i.letter; }
std::string filename(const BuiltinImage& i) { return std::string(filename_prefix) + std::string(i.suffix); }
std::string link(const BuiltinImage& i) {
  return "https://" + std::string(settings::media_host) + std::string(i.link_path) + filename(i);
}

// Fields in ActiveIso order: version, filename, sha256, size.
ActiveIso record(const BuiltinImage& i) { return {version(i), filename(i), std::string(i.sha256), i.size}; }

// min_usb_bytes is set to the image size, so min_usb_rule holds exactly. No signature key is
// written at all, and sorted_keys orders the keys, so the insertion order here does not matter.
std::string catalog_json(const BuiltinImage& i) {
  json::Value iso = json::Value::object();
  iso["filename"] = filename(i);
  iso["series"] = std::string(iso_series);
  iso["sha256"] = std::string(i.sha256);
  iso["size"] = i.size;
  iso["url"] = link(i);
  iso["version"] = version(i);
  iso["versionCode"] = image_version_code;
  iso["volid"] = std::string(i.volid);
  iso["write_mode"] = std::string(iso_write_mode);
  json::Value out = json::Value::object();
  out["channel"] = std::string(i.channel);
  out["iso"] = std::move(iso);
  out["min_usb_bytes"] = i.size;
  out["product"] = std::string(product_tag);
  out["recommended_usb_bytes"] = recommended_usb_bytes;
  out["schema"] = std::string(schema_tag);
  return json::compact(json::sorted_keys(out));
}

}  // namespace

ActiveIso active_iso_for(Profile profile, const std::filesystem::path& cmdline) {
  return record(choose(profile, cmdline));
}
ActiveIso active_iso(const std::filesystem::path& cmdline) {
  // current_profile reads the same cmdline file, so the profile and the switches come from one
  // source.
  return active_iso_for(profile::current_profile(cmdline), cmdline);
}
std::string active_iso_url(const std::filesystem::path& cmdline) {
  return link(choose(profile::current_profile(cmdline), cmdline));
}
std::string active_catalog_json_for(Profile profile, const std::filesystem::path& cmdline) {
  return catalog_json(choose(profile, cmdline));
}
std::string active_catalog_json(const std::filesystem::path& cmdline) {
  return active_catalog_json_for(profile::current_profile(cmdline), cmdline);
}

// 37-E has no switch, so apart from a lab profile with no switch on, only this builder reaches it.
std::string kvib01_catalog_json() { return catalog_json(image('E')); }
std::string kvib02_37g_catalog_json() { return catalog_json(image('G')); }
std::string kvib02_37h_catalog_json() { return catalog_json(image('H')); }
std::string kvib02_37i_catalog_json() { return catalog_json(image('I')); }
std::string kvib02_37j_catalog_json() { return catalog_json(image('J')); }
std::string kvib02_37k_catalog_json() { return catalog_json(image('K')); }
std::string kvib02_37l_catalog_json() { return catalog_json(image('L')); }
std::string kvib02_37m_catalog_json() { return catalog_json(image('M')); }
std::string kvib02_37n_catalog_json() { return catalog_json(image('N')); }

}  // namespace kvib::catalog
