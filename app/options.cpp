/*
 * Looks up a command-line option's value with one forward scan of the argument list, stopping at
 * the first match.
 */
#include "app/options.hpp"

namespace kvib::options {

std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

}  // namespace kvib::options
