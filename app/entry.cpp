/*
 * Picks the window or one command-line mode by checking the fixed switch table against every
 * argument.
 */
#include "app/entry.hpp"

#include <algorithm>

namespace kvib::app_entry {

Mode choose_mode(std::span<const std::string> args) {
  for (const auto& s : mode_switches)
    if (std::ranges::find(args, s.name) != args.end()) return s.mode;
  return Mode::Window;
}

}  // namespace kvib::app_entry
