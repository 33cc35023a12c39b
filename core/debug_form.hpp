// The one diagnostic (debug-form) formatter: texts quoted with escapes, None / Some(...), and
// records as `Name { field: value, ... }`. Every record and enum with a diagnostic form renders
// through these pieces, so all of them agree on quoting and layout.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvib::debug {

// A text in double quotes; `"`, `\`, line feed, carriage return, tab and NUL escaped with a
// backslash, other control characters as \u{hex}. Ill-formed UTF-8 shows as U+FFFD.
std::string quote(std::string_view text);

inline std::string render(std::string_view text) { return quote(text); }
inline std::string render(const std::string& text) { return quote(text); }
inline std::string render(const char* text) { return quote(text); }
inline std::string render(bool value) { return value ? "true" : "false"; }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
std::string render(T value) {
  return std::to_string(value);
}

// `Name { a: 1, b: "x" }`, or the bare name when no field was added.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  // Adds a field whose value is already rendered.
  Record& field(std::string_view name, std::string rendered);
  std::string finish() const;

 private:
  std::string out_;
  bool has_fields_ = false;
};

// `Name("payload")`-style: a name with one unnamed, already rendered payload.
inline std::string tuple(std::string_view name, std::string_view rendered) {
  std::string out(name);
  out += '(';
  out += rendered;
  out += ')';
  return out;
}

}  // namespace kvib::debug

namespace kvib {

// Absent optionals render as None and present ones as Some(value), whatever the value's type,
// as long as a `debug::render` or an ADL `render` exists for it.
template <class T>
std::string render_optional(const std::optional<T>& value) {
  using debug::render;
  if (!value) return "None";
  return debug::tuple("Some", render(*value));
}

}  // namespace kvib
