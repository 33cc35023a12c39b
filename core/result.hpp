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

#include <type_traits>

namespace kvib {

// libstdc++ 12 has std::expected without its monadic members; these two stand in for
// transform_error and transform.

// The same result with its error passed through f.
template <class T, class E, class F>
[[nodiscard]] auto map_error(std::expected<T, E> r, F&& f) -> std::expected<T, std::decay_t<std::invoke_result_t<F, E>>> {
  using Out = std::expected<T, std::decay_t<std::invoke_result_t<F, E>>>;
  if (!r) return std::unexpected(f(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return Out{};
  else
    return Out{std::move(r).value()};
}

// The same result with its value passed through f.
template <class T, class E, class F>
[[nodiscard]] auto map_value(std::expected<T, E> r, F&& f) -> std::expected<std::decay_t<std::invoke_result_t<F, T>>, E> {
  if (!r) return std::unexpected(std::move(r).error());
  return f(std::move(r).value());
}

}  // namespace kvib
