/*
 * Builds the application's fixed configuration: names, version, the embedded page asset, window,
 * event permission and icon. It can also build it on a thread with a chosen stack size.
 * build_config fails with a text when the version is not major.minor.patch or the icon data is not
 * exactly 512 * 512 * 4 bytes. build_config_on_own_thread runs it on a pthread it joins, and hands
 * back its result or any std::exception text.
 */
#include "app/config.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "app/embedded.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"

namespace kvib {

namespace {

constexpr std::uint32_t icon_side = 512;

// whole is used only in the error message, so each part's failure names the full version text.
std::expected<std::uint32_t, std::string> version_part(std::string_view text, std::string_view whole) {
  auto n = text::parse_decimal<std::uint32_t>(text);
  if (!n) return std::unexpected("version \"" + std::string(whole) + "\" is not major.minor.patch");
  return *n;
}

}  // namespace

// This is a linear search that returns the first asset with a matching key, or nullptr when none
// matches.
const EmbeddedAsset* AppConfig::asset(std::string_view key) const {
  for (const auto& a : assets)
    if (a.key == key) return &a;
  return nullptr;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto first = text.find('.');
  // Without a first dot, second stays npos, so "1" and "1.2" both fail. "0.1.0" splits into 0, 1
  // and 0.
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos)
    return std::unexpected("version \"" + std::string(text) + "\" is not major.minor.patch");
  SemanticVersion v;
  v.major = KVIB_TRY(version_part(text.substr(0, first), text));
  v.minor = KVIB_TRY(version_part(text.substr(first + 1, second - first - 1), text));
  // Everything after the second dot is parsed as the patch.
  v.patch = KVIB_TRY(version_part(text.substr(second + 1), text));
  return v;
}

std::expected<AppConfig, std::string> build_config() {
  AppConfig c;
  c.product_name = "Tallowin";
  c.version = "0.1.0";
  c.semantic_version = KVIB_TRY(parse_semantic_version(c.version));
  c.identifier = std::string(settings::app_id);
  c.package_name = "zelkor_kvib_app";
  c.description = "Writes the Zelkor boot image to a USB stick and verifies it";
  c.frontend_folder = "../ui";
  c.assets.push_back(EmbeddedAsset{
      .key = "/index.html",
      .mime_type = "text/html",
      .brotli = {embedded::index_html_br, embedded::index_html_br_size},
      .decompressed_size = embedded::index_html_br_plain_size,
  });
  c.window = WindowConfig{
      .title = "Zelkor 起動USB作成ツール",
      .width = 860.0,
      .height = 720.0,
      .background = Rgba{9, 12, 14, 255},
  };
  c.permission = EventPermission{.window_label = c.window.label, .allowed = {"listen", "unlisten"}};
  // 512 * 512 * 4 is 1048576 bytes, four bytes per pixel.
  if (embedded::window_icon_rgba_size != std::size_t{icon_side} * icon_side * 4)
    return std::unexpected("the window icon is not 512 x 512 RGBA");
  c.window_icon = IconImage{icon_side, icon_side, {embedded::window_icon_rgba, embedded::window_icon_rgba_size}};
  c.source_folder = KVIB_SOURCE_FOLDER;
  return c;
}

namespace {

struct ConfigThread {
  // The default error stays in place only if the thread never wrote a result.
  std::expected<AppConfig, std::string> result = std::unexpected("the configuration thread did not run");
};

// std::exception is caught here so that none leaves the thread function.
void* build_on_thread(void* arg) {
  auto* t = static_cast<ConfigThread*>(arg);
  try {
    t->result = build_config();
  } catch (const std::exception& e) {
    t->result = std::unexpected(std::string("building the configuration failed: ") + e.what());
  }
  return nullptr;
}

}  // namespace

std::expected<AppConfig, std::string> build_config_on_own_thread(std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) return std::unexpected(std::string("pthread_attr_init: ") + std::strerror(e));
  ConfigThread t;
  pthread_t thread;
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  // The thread is created only if setting the stack size succeeded. attr is destroyed on both
  // paths.
  if (e == 0) e = pthread_create(&thread, &attr, build_on_thread, &t);
  pthread_attr_destroy(&attr);
  if (e) return std::unexpected("cannot start the configuration thread: " + std::string(std::strerror(e)));
  // The join waits for the thread, so t on this stack stays valid while the thread writes into it.
  if (int j = pthread_join(thread, nullptr)) return std::unexpected(std::string("pthread_join: ") + std::strerror(j));
  return std::move(t.result);
}

}  // namespace kvib
