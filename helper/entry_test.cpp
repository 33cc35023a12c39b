/*
 * Checks the start-time parsers against fixed cases: `parse_expected_size` over a table of
 * accepted and refused texts, and `value_option` and `flag` over one argument list whose first
 * element stands in the program path's place.
 */
#include "helper/entry.hpp"

#include <gtest/gtest.h>

namespace kvib::entry {
namespace {

// Both bounds of the u64 range are covered: "18446744073709551615" parses, one more refuses. Sign,
// blank, separator and non-ASCII digit cases must all give nothing.
TEST(ExpectedSize, DecimalWithOptionalPlusUpToTheU64Maximum) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"4096", 4096},
      {"+4096", 4096},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},  // one above the maximum
      {"99999999999999999999", std::nullopt},
      {"12abc", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  // Streaming the text names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(parse_expected_size(c.text), c.size) << c.text;
}

TEST(Switches, ValueOptionsPairFromArgumentZeroFlagsAnywhere) {
  // Pairs are scanned from index 0: ("--sink", "--allow-real-write") is the first, and "--fixture"
  // first meets "" at indices 2 and 3.
  const std::vector<std::string> args{"--sink", "--allow-real-write", "--fixture", "", "--fixture", "b",
                                      "--expect-size=5", "--listen-unix"};
  EXPECT_EQ(value_option(args, "--sink"), "--allow-real-write") << "the program path pairs too";
  EXPECT_TRUE(flag(args, "--allow-real-write")) << "a value that is a flag's name counts as the flag";
  EXPECT_TRUE(flag(args, "--sink"));
  EXPECT_EQ(value_option(args, "--fixture"), "") << "the first pair wins, an empty value included";
  EXPECT_EQ(value_option(args, "--expect-size"), std::nullopt) << "name=value is not recognised";
  EXPECT_EQ(value_option(args, "--listen-unix"), std::nullopt) << "last in place: no pair";
  EXPECT_FALSE(flag(args, "--Purchaser"));
}

}  // namespace
}  // namespace kvib::entry
