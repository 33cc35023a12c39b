#include "app/write_once.hpp"

#include <cstdlib>

#include "app/modes.hpp"

namespace kvib::write_once {

std::expected<std::string, std::string> gui_purchaser_write(std::string_view, const ProgressFn&) {
  return std::unexpected("not built yet");
}
std::expected<std::string, std::string> gui_purchaser_write_with_image(std::string_view, const std::filesystem::path&,
                                                                       const ResolvedIso&) {
  return std::unexpected("not built yet");
}

}  // namespace kvib::write_once

namespace kvib {
void run_write_once() { std::exit(4); }
}  // namespace kvib
