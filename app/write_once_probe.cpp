// The purchaser write body run once from the command line, for the end-to-end tests and the
// benchmark: `probe SERIAL` prints one line per progress event ("progress {json}") and then
// "answer {json}" (exit 0) or "error <text>" (exit 1). Installed at the application's path, it
// is answered by the helper service like the window would be.
//
// The stick written is the one a preview of SERIAL shows, as step 03 would after a click on its
// row.
//
// `probe SERIAL --replace-at-write FROM TO` also renames FROM over TO when the write step
// begins, after the image has been acquired and verified: an image changed behind the
// application's back.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/confirm.hpp"
#include "app/write_once.hpp"
#include "core/json.hpp"

int main(int argc, char** argv) {
  const bool replace = argc == 5 && std::string_view(argv[2]) == "--replace-at-write";
  if (argc != 2 && !replace) {
    std::fprintf(stderr, "usage: %s SERIAL [--replace-at-write FROM TO]\n", argv[0]);
    return 2;
  }
  const auto progress = [&](std::string_view message, std::optional<std::uint8_t> percent) {
    kvib::json::Value event = kvib::json::Value::object();
    event["message"] = message;
    event["percent"] = percent ? kvib::json::Value(*percent) : kvib::json::Value(nullptr);
    std::printf("progress %s\n", kvib::json::compact(event).c_str());
    std::fflush(stdout);
    if (replace && message.starts_with("USBへ書き込んでいます")) std::filesystem::rename(argv[3], argv[4]);
  };
  // The stick as step 03 would show it after a click on its row.
  const auto gate = kvib::confirm::list_and_preview(std::string(argv[1]));
  if (!gate) {
    std::printf("error %s\n", gate.error().c_str());
    return 1;
  }
  kvib::write_once::ShownStick shown;
  shown.serial = argv[1];
  if (gate->selected) shown = kvib::write_once::ShownStick::of(*gate->selected);
  const auto answer = kvib::write_once::gui_purchaser_write(shown, progress);
  if (!answer) {
    std::printf("error %s\n", answer.error().c_str());
    return 1;
  }
  std::printf("answer %s\n", answer->c_str());
  return 0;
}
