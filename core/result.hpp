// Early return for std::expected: a function with six checks reads as six lines.
#pragma once

#include <expected>
#include <utility>

// Evaluates an expression of type std::expected<T, E>. On error, returns that error from the
// enclosing function (which must return std::expected<U, E>); otherwise yields the value.
#define KVIB_TRY(...)                                                   \
  ({                                                                    \
    auto&& kvib_try_result_ = (__VA_ARGS__);                            \
    if (!kvib_try_result_)                                              \
      return std::unexpected(std::move(kvib_try_result_).error());      \
    std::move(kvib_try_result_).value();                                \
  })
