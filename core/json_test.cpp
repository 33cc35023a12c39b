/*
 * Exercises the strict JSON layer through two small records: Sample, with a required string, a
 * required u16 and an optional u32, and Nest, which holds a list of Samples. Most cases compare
 * the full ReadError::text, so the message, the key path and the wording are all checked together.
 * Separate tests cover syntax positions, nested paths, last-wins duplicates, very wide objects,
 * the depth limit and the three writers.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace kvib::json {
namespace {

// A small record to exercise the field rules the way every real record uses them.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> count;
};

// The array form follows this order, so ["a",1,null] fills name, port and count.
constexpr std::string_view sample_keys[] = {"name", "port", "count"};

}  // namespace

template <>
struct Reader<Sample> {
  static Read<Sample> read(const Value& v) {
    auto f = KVIB_TRY(Fields::open(v, "Sample", sample_keys));
    Sample s;
    s.name = KVIB_TRY(f.required<std::string>("name"));
    s.port = KVIB_TRY(f.required<std::uint16_t>("port"));
    // A missing or null count leaves the field empty; a present count must fit in u32.
    s.count = KVIB_TRY(f.optional<std::uint32_t>("count"));
    return s;
  }
};

struct Nest {
  std::vector<Sample> items;
};
constexpr std::string_view nest_keys[] = {"items"};
template <>
struct Reader<Nest> {
  static Read<Nest> read(const Value& v) {
    auto f = KVIB_TRY(Fields::open(v, "Nest", nest_keys));
    return Nest{KVIB_TRY(f.required<std::vector<Sample>>("items"))};
  }
};

namespace {

// Turns every read into either "ok" or the full error text, so one table can check successes and
// failures alike.
std::string read_error(std::string_view text) {
  auto r = read_text<Sample>(text);
  return r ? "ok" : r.error().text();
}

// "-0" fails as a floating-point value because the builder stores a zero from the lexer's negative
// path as -0.0. "1e0" is also a float, so only plain non-negative integers up to 65535 pass for
// port.
TEST(StrictReading, RecordRules) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"name":"a","port":1})", "ok"},
      {R"({"name":"a","port":1,"count":null})", "ok"},
      {R"({"name":"a","port":1,"unknown":[1,{"x":2}]})", "ok"},
      {R"( {"name":"a","port":1} )" "\n\t\r", "ok"},
      {R"(["a",1,null])", "ok"},
      {R"({"port":1})", "missing field `name`"},
      {R"({"name":"a","name":"b","port":1})", "duplicate field `name`"},
      {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16 at `port`"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at `port`"},
      {R"({"name":"a","port":-0})", "invalid type: floating point `-0.0`, expected u16 at `port`"},
      {R"({"name":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16 at `port`"},
      {R"({"name":"a","port":1e0})", "invalid type: floating point `1.0`, expected u16 at `port`"},
      {R"({"name":"a","port":"1"})", "invalid type: string \"1\", expected u16 at `port`"},
      {R"({"name":"a","port":1,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at `count`"},
      {R"({"name":7,"port":1})", "invalid type: integer `7`, expected a string at `name`"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

TEST(StrictReading, SyntaxErrorsNamePosition) {
  for (std::string_view text : {"", "{", R"({"name":"a","port":1} x)", R"({"name":"a","port":1}{})", "tru",
                                "\xEF\xBB\xBF{\"name\":\"a\",\"port\":1}",
                                "{\"name\":\"\xff\"}"}) {
    auto r = read_text<Sample>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find("line 1, column"), std::string::npos) << r.error().message;
    // Confirms that parse_error strips the library's "[json.exception…]" tag from the message.
    EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos) << r.error().message;
  }
}

TEST(StrictReading, NestedErrorsCarryTheirPath) {
  auto r = read_text<Nest>(R"({"items":[{"name":"a","port":1},{"name":"b"}]})");
  ASSERT_FALSE(r);
  // The vector reader adds the "[1]" step and Fields then adds "items"; an index step is joined
  // without a dot.
  EXPECT_EQ(r.error().text(), "missing field `port` at `items[1]`");
  auto dup = parse(R"({"a":{"b":[{"c":1,"c":2}]}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `c` at `a.b[0]`");
  auto under_empty_key = parse(R"({"":{"":{"c":1,"c":2}}})");
  ASSERT_FALSE(under_empty_key);
  // The steps under the root are two empty keys, and path() puts a dot before the second one,
  // which gives ".".
  EXPECT_EQ(under_empty_key.error().text(), "duplicate field `c` at `.`");
}

TEST(Parse, LastWinsKeepsTheLaterValue) {
  auto v = parse(R"({"a":1,"b":2,"a":3})", DuplicateKeys::LastWins);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 3);
  // The repeated key keeps its first slot, so the object still holds two members.
  EXPECT_EQ(v->size(), 2u);
}

// A request or a downloaded catalog can hold an object of many keys; reading it must stay a
// single pass, so a duplicate far down is still found and named, and last-wins still holds.
TEST(Parse, WideObjectsKeepEveryKeyAndFindLateDuplicates) {
  constexpr int keys = 100000;
  std::string wide = "{";
  // Every entry ends with a comma, so the closing key appended below completes valid JSON.
  for (int i = 0; i < keys; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";

  auto all = parse(wide + "\"end\":true}");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), keys + 1u);
  EXPECT_EQ((*all)["k99999"], 99999);

  auto duplicate = parse(wide + "\"k5\":0}");
  ASSERT_FALSE(duplicate);
  // The duplicate is a top-level key, so the error carries no path.
  EXPECT_EQ(duplicate.error().text(), "duplicate field `k5`");

  auto last_wins = parse(wide + "\"k5\":-1}", DuplicateKeys::LastWins);
  ASSERT_TRUE(last_wins) << last_wins.error().text();
  // "k5" is replaced in place rather than appended, which leaves the count at keys.
  EXPECT_EQ(last_wins->size(), static_cast<std::size_t>(keys));
  EXPECT_EQ((*last_wins)["k5"], -1);
}

TEST(Parse, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nesting deeper"), std::string::npos);
  // Exactly max_depth levels pass, because open refuses only when the stack already holds
  // max_depth containers.
  std::string ok = std::string(max_depth, '[') + std::string(max_depth, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(Writers, CompactPrettyAndSorted) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array();
  v["é"] = "x\ny";
  v["Z"] = Value::object();
  EXPECT_EQ(compact(v), R"({"b":1,"a":[],"é":"x\ny","Z":{}})");
  // The sort compares bytes: "Z" comes before lowercase keys, and "é" comes last because its first
  // UTF-8 byte is above ASCII.
  EXPECT_EQ(compact(sorted_keys(v)), R"({"Z":{},"a":[],"b":1,"é":"x\ny"})");
  EXPECT_EQ(pretty(v), "{\n  \"b\": 1,\n  \"a\": [],\n  \"é\": \"x\\ny\",\n  \"Z\": {}\n}");
  // The replace error handler substitutes an invalid byte instead of throwing.
  EXPECT_EQ(compact(Value("bad\xff")), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(compact(nullable(std::optional<int>{})), "null");
}

}  // namespace
}  // namespace kvib::json
