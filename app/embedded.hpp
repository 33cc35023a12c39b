// The files compiled into the program by the build (generated sources, see app/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvib::embedded {

// ui/index.html, Brotli-compressed at build time, and its size once decompressed.
extern const std::uint8_t index_html_br[];
extern const std::size_t index_html_br_size;
extern const std::size_t index_html_br_plain_size;

// The window icon: 512 × 512 RGBA, drawn by app/tools/make_icon.cpp.
extern const std::uint8_t window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;

}  // namespace kvib::embedded
