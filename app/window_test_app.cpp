// The real window with test work behind some page commands, for the window tests: a preview that
// waits until released, progress on demand, and work that throws.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "app/confirm.hpp"
#include "app/window.hpp"
#include "app/write_once.hpp"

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

std::expected<std::string, std::string> purchaser_write(const kvib::write_once::ShownStick& shown,
                                                        const kvib::ProgressFn& progress) {
  const std::string& serial = shown.serial;
  if (serial == "throw") throw std::runtime_error("injected write failure");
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
