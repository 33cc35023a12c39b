// The application's fixed configuration: what the window is, what it shows, and under which name
// and version it runs. Compiled in; nothing is read at run time. Built once at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvib {

struct SemanticVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// One embedded file, stored Brotli-compressed and decompressed when the page asks for it.
struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  std::string_view mime_type;
  std::span<const std::uint8_t> brotli;
  std::size_t decompressed_size = 0;
};

// A square RGBA image, four bytes a pixel, rows top to bottom.
struct IconImage {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

// The one window. Everything not named here is the toolkit's default: visible and focused at
// start, placed by the window manager, maximisable, minimisable and closable.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a key of the embedded assets, without its slash
  std::string title;
  double width = 0, height = 0;  // content area, logical pixels
  Rgba background;
  bool decorated = true;
  bool resizable = true;
};

// The permissions of the page's own events: the window that may subscribe to events and end a
// subscription. The ten page commands need no grant.
struct EventPermission {
  std::string window_label;
  std::vector<std::string> allowed;  // "listen", "unlisten"
};

struct AppConfig {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string package_name;
  std::string description;  // free text, read by nothing
  std::string frontend_folder;  // relative to the folder the configuration was built from
  std::vector<EmbeddedAsset> assets;
  bool global_script_object = true;
  std::optional<std::string> content_security_policy;  // none: the page runs its inline script
  WindowConfig window;
  EventPermission permission;
  IconImage window_icon;
  std::string source_folder;  // where it was built from; read by nothing

  // The asset with that key, or none.
  const EmbeddedAsset* asset(std::string_view key) const;
};

// Reads "major.minor.patch" with plain decimal parts.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Builds the configuration on the calling thread.
[[nodiscard]] std::expected<AppConfig, std::string> build_config();

// Builds the configuration on a thread of its own with a stack of `stack_bytes`, and waits for it.
// The error says why the thread could not start or what failed inside it.
inline constexpr std::size_t config_stack_bytes = 8 * 1024 * 1024;
[[nodiscard]] std::expected<AppConfig, std::string> build_config_on_own_thread(
    std::size_t stack_bytes = config_stack_bytes);

}  // namespace kvib
