// The application's real window for the page tests: one window for a test program, the page
// reloaded for each case, the stand-in bridge of fake_bridge.js put in place of the window's.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/webdriver.hpp"

namespace kvib::page_test {

using nlohmann::json;

class PageWindow {
 public:
  // Opens the window of `app` (the built application when empty); null with the reason in `why`
  // when it cannot (the display server or the driver did not start), which fails the tests.
  static std::unique_ptr<PageWindow> open(std::string& why, const webdriver::Harness::Options& options = {},
                                          const std::filesystem::path& app = {});

  // Reloads the page, waits until its own check has been answered (the setup panel, as no
  // helper service runs for these tests) and replaces the bridge with the stand-in.
  void reload_with_fake_bridge();
  // Reloads the page and waits until `settled` holds.
  void reload(std::string_view settled);

  // Runs `js` as a function body with `args`; a failing script fails the test.
  json script(std::string_view js, const json& args = json::array());
  // Waits until `condition` holds in the page; false after a few seconds.
  [[nodiscard]] bool wait_for(std::string_view condition,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A real pointer click on the first element matching `css`.
  void click(std::string_view css);
  // What the page shows now (kvibScreen of screen.js, loaded into the page when missing).
  json screen();
  // The visible page as PNG.
  void screenshot(const std::filesystem::path& file);

  webdriver::Session& session() { return harness_->session(); }

 private:
  explicit PageWindow(std::unique_ptr<webdriver::Harness> harness) : harness_(std::move(harness)) {}
  std::unique_ptr<webdriver::Harness> harness_;
};

// The texts of fake_bridge.js and screen.js.
const std::string& fake_bridge_script();
const std::string& screen_script();

}  // namespace kvib::page_test
