/*
 * Checks quote against each escape rule, including an embedded NUL, C0 and DEL controls, multibyte
 * text and an invalid byte. It also checks Record layout with and without fields, and how
 * optionals and scalars render.
 */
#include "core/debug_form.hpp"

#include <gtest/gtest.h>

namespace kvib::debug {
namespace {

TEST(Quoted, EscapesLikeADebugForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"it's", R"("it's")"},
      {"日本 ·", "\"日本 ·\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(Record, LayoutAndOptionals) {
  EXPECT_EQ(Record("Empty").finish(), "Empty");
  EXPECT_EQ(Record("P").field("a", render(std::uint64_t{1})).field("b", render("x")).finish(),
            R"(P { a: 1, b: "x" })");
  EXPECT_EQ(render_optional(std::optional<std::string>{}), "None");
  EXPECT_EQ(render_optional(std::optional<std::string>{"x"}), R"(Some("x"))");
  // 0x781 is 1921, so unsigned values render in base ten.
  EXPECT_EQ(render_optional(std::optional<std::uint16_t>{0x781}), "Some(1921)");
  EXPECT_EQ(render(true), "true");
}

}  // namespace
}  // namespace kvib::debug
