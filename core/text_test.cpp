/*
 * Table-driven checks of the text routines: placeholder filling, UTF-8 validation and U+FFFD
 * replacement, Unicode white-space trimming, hexadecimal output, strict decimal parsing and
 * ASCII-only case folding. Each table row's input is streamed into the failure message, so a
 * failing row names itself.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kvib::text {
namespace {

TEST(Fill, PlaceholdersTakeArgumentsInOrder) {
  EXPECT_EQ(fill("size mismatch: expected {}, actual {}", {"10", "0"}), "size mismatch: expected 10, actual 0");
  EXPECT_EQ(fill("a {} b {}", {"x"}), "a x b {}");
  EXPECT_EQ(fill("no holes", {"x"}), "no holes");
  EXPECT_EQ(fill("{}", {"{}"}), "{}") << "an argument is not scanned again";
}

// The replacement counts follow lead_of's second-byte ranges. C0 is no lead byte, so C0 and AF are
// each replaced. E2 82 is a valid start cut short, so both bytes make one replacement. ED allows
// only 80-9F second, so ED, A0 and 80 each fail alone. F4 allows only 80-8F second, so all four
// bytes fail alone.
TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC2\xB7", true, "\xC2\xB7"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong: two bad bytes
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                         // truncated: one replacement
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.replaced) << c.in;
  }
}

// In the " \x80" row the trailing byte is a continuation byte, so the backward scan takes the
// space before it as the start of a two-byte character. That pair is not one white-space
// character, so only the leading space goes.
TEST(TrimWhiteSpace, BothEndsUnicodeAware) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  x y \t", "x y"},
      {"\r\n{\"v\":1}\r\n", "{\"v\":1}"},
      {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},        // no-break space, ideographic space
      {"\xE2\x80\xA8" "a" "\xC2\x85", "a"},        // line separator, next line
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},   // zero-width space is not white space
      {" \xFF ", "\xFF"},                            // an ill-formed byte stops the trim
      {" \x80", "\x80"},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

// The length 4 is given because the literal begins with a NUL byte, where the plain C-string
// constructor would stop.
TEST(Hex, LowerCase) { EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff"); }

// The rows cover the three refusals in parse_decimal: a first byte that is no ASCII digit (empty
// text, sign, blank, other scripts), bytes left over after the digits (blank, newline, letter,
// point, "x"), and a value past the type's maximum.
TEST(ParseDecimal, OnlyPlainDigitsThatFit) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> out;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1a", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint64_t>(c.in), c.out) << c.in;
  // The width is the target type's.
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), std::uint8_t{255});
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<unsigned>("4294967296"), std::nullopt);
}

TEST(AsciiCase, FoldsOnlyTheAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("USB Mass-Storage 2.0 @[`{"), "usb mass-storage 2.0 @[`{");
  EXPECT_EQ(ascii_lowercase("\xc3\x89"), "\xc3\x89");  // É stays
  EXPECT_TRUE(equals_ascii_nocase("PurChaser", "purchaser"));
  EXPECT_TRUE(equals_ascii_nocase("", ""));
  EXPECT_FALSE(equals_ascii_nocase("purchaser", "purchase"));
  EXPECT_FALSE(equals_ascii_nocase("\xc3\x89", "\xc3\xa9"));  // É is not é
  EXPECT_FALSE(equals_ascii_nocase("@", "`"));              // 0x40 and 0x60 differ by the case bit only
}

}  // namespace
}  // namespace kvib::text
