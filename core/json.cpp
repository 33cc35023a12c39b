#include "core/json.hpp"

#include <algorithm>
#include <unordered_map>

namespace kvib::json {

std::string ReadError::text() const {
  std::string out = path.empty() ? message : message + " at `" + path + "`";
  if (line != 0)
    out += (path.empty() ? " at line " : ", line ") + std::to_string(line) + ", column " + std::to_string(column);
  return out;
}

ReadError inside(std::string_view step, ReadError e) {
  std::string path(step);
  if (!e.path.empty()) path += (e.path.front() == '[' ? "" : ".") + e.path;
  e.path = std::move(path);
  return e;
}

namespace {

// Builds a Value from nlohmann's SAX events, so repeated keys can be seen (the library's own DOM
// builder silently keeps the last one).
class StrictBuilder {
 public:
  explicit StrictBuilder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  // The lexer reports only negative integers here; "-0" arrives as 0 and is kept as a fraction
  // so that it is never taken for an unsigned value.
  bool number_integer(Value::number_integer_t n) { return put(n == 0 ? Value(-0.0) : Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t n, const Value::string_t&) { return put(Value(n)); }
  bool string(Value::string_t& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& k) {
    auto& seen = key_slots_.back();
    const auto [slot, is_new] = seen.try_emplace(k, stack_.back()->size());
    if (!is_new && duplicates_ == DuplicateKeys::Reject) {
      error_ = ReadError{"duplicate field `" + k + "`", path()};
      return false;
    }
    // A repeated key keeps its first place and takes the later value: last one wins.
    pending_slot_ = slot->second;
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string::npos)
      what.erase(0, pos + 2);
    error_ = ReadError{std::move(what), {}};
    return false;
  }

  Read<Value> finish(bool ok) {
    if (!ok || !error_.message.empty()) {
      if (error_.message.empty()) error_.message = "invalid JSON";
      return std::unexpected(std::move(error_));
    }
    return std::move(root_);
  }

 private:
  bool fail(std::string message) {
    error_ = ReadError{std::move(message), path()};
    return false;
  }

  // Places a value into the open container (or as the root) and returns where it now lives.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // The library's own object insert searches every key already there, which makes a wide
    // object quadratic; the key index above already knows whether the key is new.
    Value::object_t::Container& members = parent.get_ref<Value::object_t&>();
    if (pending_slot_ < members.size()) {
      members[pending_slot_].second = std::move(v);
      return &members[pending_slot_].second;
    }
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= max_depth) return fail("nesting deeper than " + std::to_string(max_depth));
    std::string step = stack_.empty() ? std::string()
                       : stack_.back()->is_array() ? "[" + std::to_string(stack_.back()->size()) + "]"
                                                   : pending_key_;
    stack_.push_back(place(std::move(container)));
    steps_.push_back(std::move(step));
    key_slots_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    steps_.pop_back();
    key_slots_.pop_back();
    return true;
  }

  std::string path() const {
    std::string out;
    for (std::size_t i = 1; i < steps_.size(); ++i) {
      // An empty key is a step too; only an index step joins without a dot.
      if (i > 1 && !steps_[i].starts_with('[')) out += '.';
      out += steps_[i];
    }
    return out;
  }

  DuplicateKeys duplicates_;
  Value root_;
  std::vector<Value*> stack_;
  std::vector<std::string> steps_;
  // For each open container, its keys so far and where each sits among the object's members.
  std::vector<std::unordered_map<std::string, std::size_t>> key_slots_;
  std::string pending_key_;
  std::size_t pending_slot_ = 0;
  ReadError error_;
};

// The path of a step inside `path`, joined the way `inside` joins error paths.
std::string joined(const std::string& path, std::string_view step) {
  if (path.empty()) return std::string(step);
  return path + (step.starts_with('[') ? "" : ".") + std::string(step);
}

// The path of the value that holds the one at `path` ("a.b[2]" → "a.b", "a.b" → "a", "a" → "").
std::string enclosing(std::string_view path) {
  const std::size_t cut = path.ends_with(']') ? path.rfind('[') : path.rfind('.');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

// Walks a text that the strict parser accepted, at least up to the place sought, and finds the
// offset just past where reading stopped: the end of the value at a path, or the first repeated
// key or too deep bracket (the two errors the parser itself finds in well-formed JSON).
class Locator {
 public:
  enum class Goal { ValueAtPath, ParserStop };
  Locator(std::string_view text, Goal goal, std::string_view path = {}) : text_(text), goal_(goal), target_(path) {}

  std::optional<std::size_t> find() {
    (void)value(std::string(), 0);
    return found_;
  }

 private:
  // Each walker answers false once the place is found or the text cannot be walked further.
  bool value(const std::string& path, std::size_t depth) {
    skip_blanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      ++at_;
      if (goal_ == Goal::ParserStop && depth >= max_depth) return stop();
      if (!(c == '{' ? object(path, depth + 1) : array(path, depth + 1))) return false;
    } else if (c == '"') {
      if (!string()) return false;
    } else {
      while (at_ < text_.size() && !is_one_of(text_[at_], ",]} \t\r\n")) ++at_;  // a number or literal
    }
    if (goal_ == Goal::ValueAtPath && path == target_) return stop();
    return true;
  }

  bool object(const std::string& path, std::size_t depth) {
    std::unordered_map<std::string, bool> keys;
    if (take('}')) return true;
    do {
      skip_blanks();
      const std::size_t start = at_;
      if (!string()) return false;
      const std::string key = decoded(text_.substr(start, at_ - start));
      if (goal_ == Goal::ParserStop && !keys.emplace(key, true).second) return stop();
      if (!take(':') || !value(joined(path, key), depth)) return false;
    } while (take(','));
    return take('}');
  }

  bool array(const std::string& path, std::size_t depth) {
    if (take(']')) return true;
    std::size_t index = 0;
    do {
      if (!value(joined(path, "[" + std::to_string(index++) + "]"), depth)) return false;
    } while (take(','));
    return take(']');
  }

  bool take(char c) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool string() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\') ++at_;
      else if (text_[at_] == '"') return ++at_, true;
    }
    return false;
  }

  // A key as the parser saw it, escapes decoded.
  static std::string decoded(std::string_view quoted) {
    const Value v = Value::parse(quoted, nullptr, false);
    return v.is_string() ? v.get<std::string>() : std::string(quoted);
  }

  static bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

  void skip_blanks() {
    while (at_ < text_.size() && is_one_of(text_[at_], " \t\r\n")) ++at_;
  }

  bool stop() {
    found_ = at_;
    return false;
  }

  std::string_view text_;
  Goal goal_;
  std::string target_;
  std::size_t at_ = 0;
  std::optional<std::size_t> found_;
};

// The error with the line and column of `offset` in `text` (columns count bytes, from 1 for the
// first byte of a line; the offset is just past the last byte read).
ReadError placed(std::string_view text, ReadError e, std::optional<std::size_t> offset) {
  if (!offset) return e;
  const std::string_view before = text.substr(0, *offset);
  const std::size_t line_start = before.rfind('\n');
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  e.column = line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
  return e;
}

}  // namespace

Read<Value> parse_document(std::string_view text) {
  auto value = parse(text);
  // A syntax error already names its line and column.
  if (value || value.error().message.starts_with("parse error at line ")) return value;
  return std::unexpected(placed(text, std::move(value).error(), Locator(text, Locator::Goal::ParserStop).find()));
}

ReadError located(std::string_view text, ReadError e) {
  // A record read from an array names its keys, not indexes: then the nearest value the path names.
  std::optional<std::size_t> offset;
  for (std::string path = e.path;; path = enclosing(path)) {
    offset = Locator(text, Locator::Goal::ValueAtPath, path).find();
    if (offset || path.empty()) break;
  }
  return placed(text, std::move(e), offset);
}

Read<Value> parse(std::string_view text, DuplicateKeys duplicates) {
  // The library skips a leading byte-order mark; a JSON text may begin only with white space.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(ReadError{"parse error at line 1, column 1: a byte-order mark is not JSON", {}});
  StrictBuilder builder(duplicates);
  try {
    const bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                     /*strict=*/true);
    return builder.finish(ok);
  } catch (const std::exception& ex) {
    return std::unexpected(ReadError{ex.what(), {}});
  }
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Value::value_t::string: return "string " + compact(v);
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return {"invalid type: " + describe(v) + ", expected " + std::string(expected), {}};
}

ReadError invalid_value(const Value& v, std::string_view expected) {
  return {"invalid value: " + describe(v) + ", expected " + std::string(expected), {}};
}

ReadError missing_field(std::string_view key) { return {"missing field `" + std::string(key) + "`", {}}; }

ReadError unknown_variant(std::string_view got, std::span<const std::string_view> allowed) {
  std::string message = "unknown variant `" + std::string(got) + "`, expected one of ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) message += ", ";
    message += '`';
    message += allowed[i];
    message += '`';
  }
  return {std::move(message), {}};
}

Read<bool> Reader<bool>::read(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<std::string> Reader<std::string>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<std::filesystem::path> Reader<std::filesystem::path>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
  return std::filesystem::path(v.get<std::string>());
}

Read<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, type_name));
    return n;
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, type_name));
  return std::unexpected(invalid_type(v, type_name));
}

Read<std::size_t> read_name(const Value& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  const auto& got = v.get_ref<const std::string&>();
  const auto it = std::find(names.begin(), names.end(), got);
  if (it == names.end()) return std::unexpected(unknown_variant(got, names));
  return static_cast<std::size_t>(it - names.begin());
}

Read<Fields> Fields::open(const Value& v, std::string_view record, std::span<const std::string_view> keys) {
  if (v.is_object()) return Fields(v, keys);
  if (v.is_array()) {
    if (v.size() != keys.size())
      return std::unexpected(ReadError{"invalid length " + std::to_string(v.size()) + ", expected struct " +
                                           std::string(record) + " with " + std::to_string(keys.size()) +
                                           " elements",
                                       {}});
    return Fields(v, keys);
  }
  return std::unexpected(invalid_type(v, "struct " + std::string(record)));
}

const Value* Fields::find(std::string_view key) const {
  if (value_->is_object()) {
    const auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return nullptr;
  return &(*value_)[static_cast<std::size_t>(it - keys_.begin())];
}

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

Value sorted_keys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(sorted_keys(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const Value*>> items;
  for (const auto& [key, value] : v.items()) items.emplace_back(key, &value);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  for (const auto& [key, value] : items) out[key] = sorted_keys(*value);
  return out;
}

}  // namespace kvib::json
