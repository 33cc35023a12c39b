// Small text routines shared by the message templates and the record formats.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kvib::text {

// Replaces each "{}" of a template, left to right, with the next argument. Surplus placeholders
// stay as they are; surplus arguments are dropped.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Lower-case hexadecimal of a byte string ("\x0f\xa0" gives "0fa0").
std::string hex_lower(std::string_view bytes);

// Bytes of the first character of a non-empty text: one well-formed UTF-8 sequence, or the bytes
// of an ill-formed one that count as a single replaced character.
std::size_t char_length_at(std::string_view bytes);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The text without the Unicode white space (blanks, tabs, line ends, no-break and ideographic
// spaces, ...) at its two ends. Ill-formed bytes are not white space and stop the trim.
std::string_view trim_white_space(std::string_view bytes);

// A-Z folded onto a-z and nothing else: the words compared this way are ASCII, and locale rules
// must not widen them.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// A whole number written only in the decimal digits 0-9 (no sign, blank or prefix) that fits
// T; anything else, the empty text included, is none.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view digits) {
  T value{};
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace kvib::text
