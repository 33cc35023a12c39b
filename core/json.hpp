// The strict JSON layer that every record of the system reads and writes through.
//
// Reading is two steps: `parse` turns a text into a generic value (exactly one JSON value with
// only white space after it; a repeated key is an error naming it, unless the caller asks for
// last-wins), then `read<T>` turns the value into a record. Records declare their keys once and
// read them through `Fields`, which gives every record the same rules: a missing required key is
// an error naming it, unknown keys are ignored, optional keys that are missing or null are absent,
// numbers must fit their field, and a record may also come as an array of all its values in
// declaration order.
//
// Writing builds an ordered generic value (keys in insertion order) and prints it compactly or
// indented by two spaces; `sorted_keys` reorders every object by the bytes of its keys.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace kvib::json {

enum class DuplicateKeys { Reject, LastWins };

// Parses one JSON value. Syntax errors name the line and column; nesting deeper than
// `max_depth` is refused rather than risked.
inline constexpr std::size_t max_depth = 256;
[[nodiscard]] Read<Value> parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject);

// The error with one more step (a key, or an index such as "[2]") in front of its path.
ReadError inside(std::string_view step, ReadError e);

// Texts for reader errors, shaped alike everywhere.
std::string describe(const Value& v);  // `string "x"`, `integer `5``, `map`, ...
ReadError invalid_type(const Value& v, std::string_view expected);
ReadError invalid_value(const Value& v, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError unknown_variant(std::string_view got, std::span<const std::string_view> allowed);

// Readers for one type (declared in core/json_fwd.hpp). Scalars are defined here.
template <class T>
[[nodiscard]] Read<T> read(const Value& v) {
  return Reader<T>::read(v);
}

// Parses a whole text strictly and reads it as T.
template <class T>
[[nodiscard]] Read<T> read_text(std::string_view text) {
  auto value = KVIB_TRY(parse(text));
  return read<T>(value);
}

// Strict reading for whole documents a person may have to mend (catalogs, manifests): every
// error also names the line and column where reading stopped. `parse_document` is `parse` whose
// repeated-key and nesting errors say where they were found (syntax errors always do);
// `located` places a reading error of the parsed text just past the value at its path (the
// object, for a missing key).
[[nodiscard]] Read<Value> parse_document(std::string_view text);
ReadError located(std::string_view text, ReadError e);

template <class T>
[[nodiscard]] Read<T> read_document(std::string_view text) {
  auto value = KVIB_TRY(parse_document(text));
  auto record = read<T>(value);
  if (!record) return std::unexpected(located(text, std::move(record).error()));
  return record;
}

template <>
struct Reader<bool> {
  [[nodiscard]] static Read<bool> read(const Value& v);
};
template <>
struct Reader<std::string> {
  [[nodiscard]] static Read<std::string> read(const Value& v);
};
template <>
struct Reader<std::filesystem::path> {
  [[nodiscard]] static Read<std::filesystem::path> read(const Value& v);
};

// Non-negative integers within the width of T; negative numbers, fractions, exponents and
// values beyond the width are errors.
[[nodiscard]] Read<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Reader<T> {
  [[nodiscard]] static Read<T> read(const Value& v) {
    constexpr std::string_view names[] = {"u8", "u16", "u32", "u64"};
    constexpr std::size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    auto n = KVIB_TRY(read_unsigned(v, std::numeric_limits<T>::max(), names[index]));
    return static_cast<T>(n);
  }
};

// An array of T; an error inside names the index.
template <class T>
struct Reader<std::vector<T>> {
  [[nodiscard]] static Read<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = json::read<T>(v[i]);
      if (!item) {
        std::string step = "[";
        step += std::to_string(i);
        step += ']';
        return std::unexpected(inside(step, std::move(item).error()));
      }
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// The keys of one record, read from a JSON object or from an array holding every value in
// declaration order. A record's reader opens it with its name (for messages such as
// "expected struct MediaCatalog") and its keys in declaration order.
class Fields {
 public:
  [[nodiscard]] static Read<Fields> open(const Value& v, std::string_view record,
                                         std::span<const std::string_view> keys);

  template <class T>
  [[nodiscard]] Read<T> required(std::string_view key) const {
    const Value* v = find(key);
    if (!v) return std::unexpected(missing_field(key));
    return located(key, json::read<T>(*v));
  }

  // Missing or null: absent.
  template <class T>
  [[nodiscard]] Read<std::optional<T>> optional(std::string_view key) const {
    const Value* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto value = KVIB_TRY(located(key, json::read<T>(*v)));
    return std::optional<T>(std::move(value));
  }

  // Whether the key is present (with any value, null included).
  bool has(std::string_view key) const { return find(key) != nullptr; }

 private:
  Fields(const Value& v, std::span<const std::string_view> keys) : value_(&v), keys_(keys) {}
  const Value* find(std::string_view key) const;
  template <class T>
  [[nodiscard]] static Read<T> located(std::string_view key, Read<T> r) {
    if (!r) return std::unexpected(inside(key, std::move(r).error()));
    return r;
  }

  const Value* value_;
  std::span<const std::string_view> keys_;
};

// Reads a text-tagged enumeration: the value must be a string equal to one of `names` exactly;
// answers its index.
[[nodiscard]] Read<std::size_t> read_name(const Value& v, std::span<const std::string_view> names);

// Writers.
std::string compact(const Value& v);
std::string pretty(const Value& v);  // indented by two spaces
Value sorted_keys(const Value& v);

// An optional as its value or null.
template <class T>
Value nullable(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

}  // namespace kvib::json
