// The progress callback of the image acquisition and the purchaser write flow.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kvib {

// A Japanese status text and, where the step has a measure, a percentage from 0 to 100. Called on
// the thread that runs the acquisition or the write flow.
using ProgressFn = std::function<void(std::string_view message, std::optional<std::uint8_t> percent)>;

}  // namespace kvib
