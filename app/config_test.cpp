/*
 * Checks the compiled-in configuration as the application builds it on a thread of its own, that a
 * thread that cannot start comes back as an error instead of ending the process, and which version
 * texts the parser accepts and rejects.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

namespace kvib {
namespace {

TEST(Config, BuiltOnItsOwnThreadWithTheWindowAndThePage) {
  auto c = build_config_on_own_thread();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Tallowin");
  EXPECT_EQ(c->version, "0.1.0");
  EXPECT_EQ(c->semantic_version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "Zelkor 起動USB作成ツール");
  EXPECT_EQ(c->window.width, 860.0);
  EXPECT_EQ(c->window.height, 720.0);
  EXPECT_EQ(c->window.background, (Rgba{9, 12, 14, 255}));
  EXPECT_FALSE(c->content_security_policy);
  const EmbeddedAsset* page = c->asset("/index.html");
  ASSERT_NE(page, nullptr);
  // The stored bytes are fewer than the page they decompress to, so the asset holds compressed
  // data and not the page's plain text.
  EXPECT_GT(page->decompressed_size, page->brotli.size());
  EXPECT_EQ(c->asset("/other.html"), nullptr);
  EXPECT_EQ(c->window_icon.width, 512u);
  // 512 × 512 pixels at four bytes each gives 1,048,576 bytes, so the span covers the whole square
  // image.
  EXPECT_EQ(c->window_icon.rgba.size(), 512u * 512u * 4u);
}

TEST(Config, AThreadThatCannotStartIsAnError) {
  // No machine maps a stack of a quarter of the address space.
  auto c = build_config_on_own_thread(std::size_t{1} << 62);
  ASSERT_FALSE(c);
  // The error names the thread, which tells a start failure apart from one inside the build.
  EXPECT_NE(c.error().find("configuration thread"), std::string::npos) << c.error();
}

TEST(Config, SemanticVersionText) {
  EXPECT_EQ(parse_semantic_version("12.0.345"), (SemanticVersion{12, 0, 345}));
  // Each rejected text breaks one rule of plain decimals: too few or too many parts, an empty
  // part, letters, or a sign.
  for (const char* bad : {"", "1", "1.2", "1.2.", "1..3", "a.b.c", "1.2.3.4", "-1.2.3", "1.2.+3"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace kvib
