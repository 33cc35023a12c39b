// The purchaser write flow behind the page, and the one-shot write of the command line.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/progress.hpp"
#include "core/shipping_manifest.hpp"

namespace kvib::write_once {

// The body of the page's purchaser write: gate, image, write step. The answer is the compact
// JSON object (keys sorted) the page receives; the error is a plain text.
[[nodiscard]] std::expected<std::string, std::string> gui_purchaser_write(std::string_view serial,
                                                                         const ProgressFn& progress);

// The write step: image checks, two enumerations, one write job to the helper; answers the
// read-back digest as the helper sent it.
[[nodiscard]] std::expected<std::string, std::string> gui_purchaser_write_with_image(
    std::string_view serial, const std::filesystem::path& image, const ResolvedIso& iso);

}  // namespace kvib::write_once
