// The real window with test work behind some page commands, for the window tests: a preview that
// waits until released, progress on demand, work that throws, and the real write step.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app/confirm.hpp"
#include "app/window.hpp"
#include "app/write_once.hpp"
#include "core/json.hpp"
#include "kvib/settings.hpp"

namespace {

std::mutex mutex;
std::condition_variable released_cv;
bool released = false;

std::expected<kvib::ConfirmGate, std::string> preview(const std::optional<std::string>& serial) {
  if (serial == "hold") {
    std::unique_lock lock(mutex);
    if (!released_cv.wait_for(lock, std::chrono::seconds(20), [] { return released; }))
      return std::unexpected("held preview was never released");
    return std::unexpected("held preview released");
  }
  if (serial == "release") {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
    return std::unexpected("released");
  }
  if (serial == "throw") throw std::runtime_error("injected preview failure");
  return kvib::confirm::list_and_preview(serial);
}

// The write step of the purchaser write as the window runs it once the image is there (image
// checks, both disk listings, the job to whatever listens at the helper's socket and the wait for
// its answer), with a sparse image of its own in the runtime folder in the acquisition's place.
// Purchaser profile only, as the step itself. Answers {"usb_sha256": the digest the helper sent}.
std::expected<std::string, std::string> write_step(const kvib::write_once::ShownStick& shown) {
  kvib::ResolvedIso iso;
  iso.media_id = "37-N";
  iso.filename = "zelkor-window-test.iso";
  iso.sha256 = std::string(32, 'a') + std::string(32, '7');
  iso.size = 1 << 20;
  iso.url = "https://" + std::string(kvib::settings::media_host) + "/Zelkor/download/" + iso.filename;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path image = std::filesystem::path(runtime ? runtime : "/tmp") / iso.filename;
  std::ofstream(image, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(image, iso.size);
  const auto digest = kvib::write_once::gui_purchaser_write_with_image(shown, image, iso);
  if (!digest) return std::unexpected(digest.error());
  kvib::json::Value answer = kvib::json::Value::object();
  answer["usb_sha256"] = *digest;
  return kvib::json::compact(answer);
}

std::expected<std::string, std::string> purchaser_write(const kvib::write_once::ShownStick& shown,
                                                        const kvib::ProgressFn& progress) {
  const std::string& serial = shown.serial;
  if (serial == "throw") throw std::runtime_error("injected write failure");
  if (serial.starts_with("WRITESTEP")) return write_step(shown);
  const std::optional<std::uint8_t> percents[] = {0, 25, std::nullopt, 75, 100};
  int step = 0;
  for (auto p : percents) progress("段階 " + std::to_string(++step), p);
  return std::string(R"({"written":")") + std::string(serial) + R"("})";
}

}  // namespace

int main() {
  kvib::commands::Work work = kvib::commands::default_work();
  work.list_and_preview = preview;
  work.purchaser_write = purchaser_write;
  work.elevate = []() -> kvib::ElevateResult { throw std::runtime_error("injected elevate failure"); };
  work.env_check = []() -> kvib::EnvCheck { throw std::runtime_error("injected check failure"); };
  kvib::run(std::move(work));
}
