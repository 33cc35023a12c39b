/*
 * Tests the shipping manifest reader and the catalog writer. One table walks
 * parse_shipping_manifest through its checks in the order they run, comparing "ok media_id
 * filename" or the exact error text. A second table pins reading errors together with their path,
 * line and column. The remaining tests check that given texts are kept as written and that the
 * writer's output is exact, sorted and accepted by MediaCatalog::parse_json. The last test shows
 * that a name with a space, once written, fails that parse.
 */
#include "core/shipping_manifest.hpp"

#include <gtest/gtest.h>

#include "core/catalog.hpp"
#include "kvib/settings.hpp"

namespace kvib::shipping_manifest {
namespace {

// host comes from settings, so the links below pass the host rule whatever host is configured.
const std::string host(settings::media_host);
// Sixty-four lowercase hex digits, which pass the digest rules.
const std::string digest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// A link under the download path that passes validate_media_url.
const std::string link = "https://" + host + "/Zelkor/download/iso/z.iso";

// A manifest whose image object holds `members` (JSON object members, without the braces).
std::string manifest(const std::string& members) { return R"({"artifacts":{"iso":{)" + members + "}}}"; }

// The three members that pass every check before the file name, so later cases can vary the name
// alone.
const std::string digest_size_url =
    R"("sha256":")" + digest + R"(","size":1000,"url":")" + link + R"(")";

// "ok media_id filename", or the error's text.
std::string outcome(std::string_view text) {
  // Reduces a parse to "ok <media_id> <filename>" or the error's display text.
  auto r = parse_shipping_manifest(text);
  return r ? "ok " + r->media_id + " " + r->filename : r.error().display();
}

// The cases go through artifacts.iso, then digest presence and form, size presence and value, link
// presence and rules, and last the file name. Link failures come straight from the URL rules,
// without the catalog prefix.
TEST(ShippingManifest, ChecksInOrder) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {manifest(digest_size_url + R"(,"filename":"z.iso","media_id":"37-P")"), "ok 37-P z.iso"},
      {"{}", "catalog validation failed: MANIFEST missing artifacts.iso"},
      {R"({"artifacts":null})", "catalog validation failed: MANIFEST missing artifacts.iso"},
      {R"({"artifacts":{}})", "catalog validation failed: MANIFEST missing artifacts.iso"},
      {R"({"artifacts":{"iso":null}})", "catalog validation failed: MANIFEST missing artifacts.iso"},
      {manifest(R"("url":"http://x/")"), "catalog validation failed: MANIFEST iso.sha256 missing"},
      {manifest(R"("sha256":null,"size":1000)"), "catalog validation failed: MANIFEST iso.sha256 missing"},
      {manifest(R"("sha256":")" + digest.substr(1) + R"(")"),
       "catalog validation failed: iso.sha256 must be 64 lowercase/any hex digits"},
      {manifest(R"("sha256":"A)" + digest.substr(1) + R"(")"),
       "catalog validation failed: iso.sha256 must be lowercase hex"},
      {manifest(R"("sha256":")" + digest + R"(")"), "catalog validation failed: MANIFEST iso.size missing"},
      {manifest(R"("sha256":")" + digest + R"(","size":0,"url":"http://x/")"),
       "catalog validation failed: MANIFEST iso.size must be > 0"},
      {manifest(R"("sha256":")" + digest + R"(","size":1)"), "catalog validation failed: MANIFEST iso.url missing"},
      {manifest(R"("sha256":")" + digest + R"(","size":1,"url":"http://)" + host + R"(/Zelkor/download/iso/z.iso")"),
       "URL scheme must be https: http://" + host + "/Zelkor/download/iso/z.iso"},
      {manifest(R"("sha256":")" + digest + R"(","size":1,"url":"https://elsewhere.example/Zelkor/download/z.iso")"),
       "URL host is not allowlisted: elsewhere.example"},
      {manifest(R"("sha256":")" + digest + R"(","size":1,"url":"https://)" + host + R"(/update/zelkor/z.iso")"),
       "URL uses the device update feed; ISO catalog must not use /update/zelkor/: /update/zelkor/z.iso"},
      {manifest(R"("sha256":")" + digest + R"(","size":1,"url":"https://)" + host + R"(/other/z.iso")"),
       "URL path is not a media catalog path: /other/z.iso"},
      {manifest(digest_size_url), "catalog validation failed: MANIFEST iso.filename / canonical_filename missing"},
      {manifest(digest_size_url + R"(,"filename":"","canonical_filename":"")"),
       "catalog validation failed: MANIFEST iso.filename / canonical_filename missing"},
      {manifest(digest_size_url + R"(,"filename":"z.iso","canonical_filename":"")"), "ok 37-N z.iso"},
      {manifest(digest_size_url + R"(,"filename":"z.iso","canonical_filename":"c.iso")"), "ok 37-N c.iso"},
      {manifest(digest_size_url + R"(,"filename":"z.iso","canonical_filename":"c.ISO")"),
       "catalog validation failed: MANIFEST iso filename must be a .iso basename"},
      {manifest(digest_size_url + R"(,"filename":"dir/z.iso")"),
       "catalog validation failed: MANIFEST iso filename must be a .iso basename"},
      {manifest(digest_size_url + R"(,"filename":"dir\\z.iso")"),
       "catalog validation failed: MANIFEST iso filename must be a .iso basename"},
      {manifest(digest_size_url + R"(,"filename":"iso")"),
       "catalog validation failed: MANIFEST iso filename must be a .iso basename"},
      {manifest(digest_size_url + R"(,"filename":"z.img")"),
       "catalog validation failed: MANIFEST iso filename must be a .iso basename"},
      {manifest(digest_size_url + R"(,"filename":".iso")"), "ok 37-N .iso"},
      {manifest(digest_size_url + R"(,"filename":"other name.iso","media_id":"")"), "ok 37-N other name.iso"},
      {manifest(digest_size_url + R"(,"filename":"z.iso","media_id":" 37-N")"), "ok  37-N z.iso"},
      {R"({"x":1,"artifacts":{"y":[],"iso":{"z":{},)" + digest_size_url + R"(,"filename":"z.iso"}}})",
       "ok 37-N z.iso"},
  };
  // Each case is named by its text when it fails.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Sign, type, duplicate and shape errors are found while reading, before any check runs, and carry
// a line and column.
TEST(ShippingManifest, ReadingErrorsComeFirst) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {manifest(R"("size":-1)"), "catalog parse error: invalid value: integer `-1`, expected u64 at `artifacts.iso.size`, line 1, column 30"},
      {manifest(R"("size":1.5)"),
       "catalog parse error: invalid type: floating point `1.5`, expected u64 at `artifacts.iso.size`, line 1, column 31"},
      {manifest(R"("size":"1000")"),
       "catalog parse error: invalid type: string \"1000\", expected u64 at `artifacts.iso.size`, line 1, column 34"},
      {manifest(R"("size":1,"size":2)"), "catalog parse error: duplicate field `size` at `artifacts.iso`, line 1, column 36"},
      {R"({"artifacts":[]})",
       "catalog parse error: invalid length 0, expected struct ShippingArtifacts with 1 elements at `artifacts`, line 1, column 15"},
      {R"({"artifacts":{"iso":"z.iso"}})",
       "catalog parse error: invalid type: string \"z.iso\", expected struct ShippingIso at `artifacts.iso`, line 1, column 27"},
      {"[1]", "catalog parse error: invalid type: integer `1`, expected struct ShippingArtifacts at `artifacts`, line 1, column 3"},
      {"7", "catalog parse error: invalid type: integer `7`, expected struct ShippingManifestFile at line 1, column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
  // Empty, unfinished, doubled and trailing-junk texts all fail with the CatalogParse kind.
  for (std::string_view bad : {"", "{", "{} {}", "{}x"}) {
    auto r = parse_shipping_manifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::CatalogParse) << bad;
  }
}

TEST(ShippingManifest, KeepsTheGivenTextsAndTheUrlAsWritten) {
  // An upper-case scheme, an explicit port and a query all pass the link rules, and the link comes
  // back unchanged.
  const std::string odd_link = "HTTPS://" + host + ":443/Zelkor/download/iso/x.iso?v=1";
  auto r = parse_shipping_manifest(
      manifest(R"("sha256":")" + digest + R"(","size":5,"url":")" + odd_link + R"(","canonical_filename":"c.iso")"));
  ASSERT_TRUE(r) << r.error().display();
  // With no media_id the default "37-N" is filled in, and the canonical name is the one chosen.
  EXPECT_EQ(*r, (ResolvedIso{"37-N", "c.iso", digest, odd_link, 5}));
}

TEST(ShippingCatalog, SortedCompactTextThatPassesTheCatalogRules) {
  // The writer ignores this link and builds its own under the download path.
  const ResolvedIso iso{"37-P", "z.iso", digest, "https://" + host + "/media/zelkor/elsewhere.iso", 1234};
  const std::string text = shipping_catalog_json(iso);
  EXPECT_EQ(text, R"({"channel":"stable","iso":{"filename":"z.iso","series":"offline-bootstrap-prod","sha256":")" +
                      digest + R"(","size":1234,"url":"https://)" + host +
                      R"(/Zelkor/download/iso/z.iso","version":"37-P","versionCode":37,"volid":"ZELKOR_SHIPPING",)"
                      R"("write_mode":"raw-dd-hybrid"},"min_usb_bytes":1234,"product":"ZELKOR",)"
                      R"("recommended_usb_bytes":8000000000,"schema":"zelkor-media-catalog/1"})");
  // The writer's output must pass the full catalog rules, and it carries no signature.
  auto c = MediaCatalog::parse_json(text);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_FALSE(c->signature);
}

// The manifest accepts "a b.iso", and the writer puts that name in the link unescaped. The catalog
// then compares the name with the link's escaped basename, a%20b.iso, so the text fails when read
// back.
TEST(ShippingCatalog, NameTheParserEscapesFailsTheFileNameRuleWhenReadBack) {
  auto r = parse_shipping_manifest(manifest(digest_size_url + R"(,"filename":"a b.iso")"));
  ASSERT_TRUE(r) << r.error().display();
  auto c = MediaCatalog::parse_json(shipping_catalog_json(*r));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "catalog validation failed: iso.filename a b.iso does not match URL basename a%20b.iso");
}

}  // namespace
}  // namespace kvib::shipping_manifest
