/*
 * Drives the application's real window through a WebDriver session for the page tests. open starts
 * the harness, reload waits for a fresh page that meets the caller's condition, and screen loads
 * screen.js into the page only when it is missing. script and wait_for report failures through
 * gtest instead of throwing, so callers get an empty json or false and the test goes on.
 */
#include "page_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kvib::page_test {

namespace {

std::string text_of(const char* file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

const std::string& fake_bridge_script() {
  // Read on the first call and kept for the rest of the program.
  static const std::string text = text_of(KVIB_PAGE_TEST_DIR "/fake_bridge.js");
  return text;
}

const std::string& screen_script() {
  static const std::string text = text_of(KVIB_PAGE_TEST_DIR "/screen.js");
  return text;
}

std::unique_ptr<PageWindow> PageWindow::open(std::string& why, const webdriver::Harness::Options& options,
                                             const std::filesystem::path& app) {
  auto harness = webdriver::Harness::start(app.empty() ? std::filesystem::path(KVIB_APP_BINARY) : app, options);
  if (!harness) {
    why = "no window: " + harness.error();
    return nullptr;
  }
  return std::unique_ptr<PageWindow>(new PageWindow(std::move(*harness)));
}

void PageWindow::reload(std::string_view settled) {
  // The flag lives only on the old page's window, so its absence in the wait shows the new page
  // has loaded. setTimeout lets this script return before the page goes away.
  script("window.kvibBeforeReload = true; setTimeout(() => location.reload(), 0);");
  ASSERT_TRUE(wait_for("!window.kvibBeforeReload && document.readyState === 'complete' && (" + std::string(settled) + ")"));
}

void PageWindow::reload_with_fake_bridge() {
  reload("!document.getElementById('setup').hidden");
  script(fake_bridge_script());
}

json PageWindow::script(std::string_view js, const json& args) {
  auto value = session().execute_script(js, args);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error()) << "\nscript: " << js;
  return value ? *value : json();
}

bool PageWindow::wait_for(std::string_view condition, std::chrono::milliseconds timeout) {
  auto done = session().wait_for(condition, timeout);
  if (!done) ADD_FAILURE() << done.error();
  return done.has_value();
}

void PageWindow::click(std::string_view css) {
  // The element reference as the driver gives it for a returned element.
  const json found = script("return document.querySelector(arguments[0]);", json::array({css}));
  // A driver element reference is an object with exactly one key, whose value is the element id;
  // null here means no element matched.
  ASSERT_TRUE(found.is_object() && found.size() == 1) << css << ": " << found;
  auto clicked = session().click(found.begin().value().get<std::string>());
  ASSERT_TRUE(clicked.has_value()) << css << ": " << clicked.error();
}

json PageWindow::screen() {
  // A reload drops kvibScreen, so it is loaded again whenever it is missing.
  if (script("return typeof window.kvibScreen") != "function") script(screen_script());
  return script("return kvibScreen();");
}

void PageWindow::screenshot(const std::filesystem::path& file) {
  // The window paints after the page changed: wait for two frames, so the picture is the page now.
  auto painted = session().execute_async_script(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  EXPECT_TRUE(painted.has_value()) << (painted ? "" : painted.error());
  auto shot = session().screenshot(file);
  EXPECT_TRUE(shot.has_value()) << file << ": " << (shot ? "" : shot.error());
}

}  // namespace kvib::page_test
