// The text a fixture fails with after a system call: what it tried, then errno's own words.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace kvib::fixture {

// `what` and strerror(errno); call it before anything else can change errno.
inline std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace kvib::fixture
