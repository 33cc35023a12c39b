// Option values of the command-line modes (`--select-serial`, `--image`).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvib::options {

inline constexpr std::string_view select_serial = "--select-serial";
inline constexpr std::string_view image = "--image";

// The value of option `name` in `args` (the process's arguments, the program path first): the
// argument after the first one equal to `name` byte for byte, unchanged (not trimmed; it may be
// empty or look like an option). An option in last place has no value and counts as absent.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name);

}  // namespace kvib::options
