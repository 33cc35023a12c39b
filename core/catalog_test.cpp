/*
 * Tests how a catalog text is read, checked and written back. Most cases start from one valid
 * catalog, apply one or two key edits, and compare the single outcome string: "ok" or the
 * displayed error. Where two edits would each break a rule, the expected text names the rule the
 * reader applies first, which pins down the order of the checks. Separate tests cover reading
 * errors and their positions, the positional array form, the compact writer, the digest rule, and
 * the media link policy.
 */
#include "core/catalog.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "kvib/settings.hpp"

namespace kvib {
namespace {

// The host every accepted link in these cases uses; the URL policy cases show it passes the host
// check in any letter case.
const std::string host(settings::media_host);
// 64 lower-case hexadecimal digits, so it passes the digest rule; substr(1) gives 63 digits and
// fails on length.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Changes only ASCII a–z, so digits and punctuation stay. It gives an upper-case digest for the
// digest rule and an upper-case host for the case-insensitive host check.
std::string upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A catalog that passes every rule; each case below changes it in one or two places.
json::Value valid_catalog() {
  // The numbers satisfy every ordering rule with room on each side: size 1000 <= min_usb_bytes
  // 2000 <= recommended_usb_bytes 3000, and versionCode 37 >= 1. No signature key is present, and
  // the catalog still reads.
  return json::Value::parse(R"({
    "schema": "zelkor-media-catalog/1",
    "product": "ZELKOR",
    "channel": "stable",
    "iso": {
      "filename": "z.iso",
      "series": "offline-bootstrap-prod",
      "version": "37-N",
      "versionCode": 37,
      "url": "https://)" + host + R"(/Zelkor/download/iso/z.iso",
      "sha256": ")" + digest + R"(",
      "size": 1000,
      "volid": "ZELKOR_37N",
      "write_mode": "raw-dd-hybrid"
    },
    "min_usb_bytes": 2000,
    "recommended_usb_bytes": 3000
  })");
}

// One edit: a key path such as "iso.size" and its new value, or removal when `value` is absent.
struct Edit {
  // Either a top-level key, or "iso." followed by one key of the nested iso object; no deeper
  // levels are recognised.
  std::string path;
  std::optional<json::Value> value;
};

std::string edited(const std::vector<Edit>& edits) {
  json::Value v = valid_catalog();
  for (const auto& e : edits) {
    json::Value* object = &v;
    std::string key = e.path;
    // "iso.size" becomes key "size" inside v["iso"]. A bare "iso" stays top level, so {"iso", 5}
    // replaces the whole nested object.
    if (key.starts_with("iso.")) {
      object = &v["iso"];
      key.erase(0, 4);
    }
    if (e.value) (*object)[key] = *e.value;
    else object->erase(key);
  }
  // Compact output gives each edited catalog one fixed layout, which the expected columns in the
  // reading-error cases depend on.
  return json::compact(v);
}

// Folds success and failure into one string so each case can compare against a single expected
// value.
std::string outcome(std::string_view text) {
  auto c = MediaCatalog::parse_json(text);
  return c ? "ok" : c.error().display();
}

// The second edit in a case either also breaks a rule or is harmless. Worked order: product
// "zelkor" with channel "" reports product, so product is checked before channel. versionCode 0
// with size 0 reports versionCode. A bad sha256 with an http link reports sha256 before any URL
// rule. Boundaries: min_usb_bytes 999 against size 1000 fails, but 1000 passes because equality is
// allowed. versionCode 4294967295 (the u32 maximum) passes. A channel of one space passes because
// only emptiness is checked. A schema with a trailing space fails because the comparison is exact.
TEST(CatalogRules, FirstFailingRuleDecides) {
  const std::string link = "https://" + host + "/Zelkor/download/iso/";
  struct Case {
    std::vector<Edit> edits;
    std::string expected;
  } cases[] = {
      {{}, "ok"},
      {{{"schema", "Zelkor-media-catalog/1"}},
       "catalog validation failed: schema must be zelkor-media-catalog/1, got Zelkor-media-catalog/1"},
      {{{"schema", "zelkor-media-catalog/1 "}},
       "catalog validation failed: schema must be zelkor-media-catalog/1, got zelkor-media-catalog/1 "},
      {{{"product", "zelkor"}, {"channel", ""}}, "catalog validation failed: product must be ZELKOR, got zelkor"},
      {{{"channel", ""}, {"iso.series", "other"}}, "catalog validation failed: channel is empty"},
      {{{"channel", " "}}, "ok"},
      {{{"iso.series", "offline-bootstrap-dev"}, {"iso.write_mode", "dd"}},
       "catalog validation failed: iso.series must be offline-bootstrap-prod, got offline-bootstrap-dev"},
      {{{"iso.write_mode", "Raw-dd-hybrid"}, {"iso.versionCode", 0}},
       "catalog validation failed: iso.write_mode must be raw-dd-hybrid, got Raw-dd-hybrid"},
      {{{"iso.versionCode", 0}, {"iso.size", 0}}, "catalog validation failed: versionCode must be >= 1"},
      {{{"iso.versionCode", 4294967295u}}, "ok"},
      {{{"iso.size", 0}, {"min_usb_bytes", 0}}, "catalog validation failed: iso.size must be > 0"},
      {{{"min_usb_bytes", 999}}, "catalog validation failed: min_usb_bytes must be >= iso.size"},
      {{{"min_usb_bytes", 1000}, {"recommended_usb_bytes", 1000}}, "ok"},
      {{{"recommended_usb_bytes", 1999}}, "catalog validation failed: recommended_usb_bytes must be >= min_usb_bytes"},
      {{{"iso.sha256", digest.substr(1)}, {"iso.url", "http://x/"}},
       "catalog validation failed: iso.sha256 must be 64 lowercase/any hex digits"},
      {{{"iso.url", "http://" + host + "/media/zelkor/z.iso"}, {"iso.filename", "y.iso"}},
       "URL scheme must be https: http://" + host + "/media/zelkor/z.iso"},
      {{{"iso.url", "https://elsewhere.example/media/zelkor/z.iso"}},
       "URL host is not allowlisted: elsewhere.example"},
      {{{"iso.filename", "y.iso"}}, "catalog validation failed: iso.filename y.iso does not match URL basename z.iso"},
      {{{"iso.url", link + "z.iso?x=1#top"}}, "ok"},
      {{{"iso.url", link + "z.iso/"}}, "catalog validation failed: iso.filename z.iso does not match URL basename "},
      {{{"iso.filename", "a b.iso"}, {"iso.url", link + "a%20b.iso"}},
       "catalog validation failed: iso.filename a b.iso does not match URL basename a%20b.iso"},
      {{{"iso.filename", "a b.iso"}, {"iso.url", link + "a b.iso"}},
       "catalog validation failed: iso.filename a b.iso does not match URL basename a%20b.iso"},
      {{{"iso.filename", "a%20b.iso"}, {"iso.url", link + "a b.iso"}}, "ok"},
      // version, volid and signature are carried, never examined.
      {{{"iso.version", ""}, {"iso.volid", ""}, {"signature", "anything"}}, "ok"},
      {{{"signature", nullptr}}, "ok"},
      {{{"unknown", json::Value::array({1, 2})}, {"iso.extra", "x"}}, "ok"},
  };
  // The edited text is streamed on failure so the offending document shows beside the mismatch.
  for (const auto& c : cases) {
    const std::string text = edited(c.edits);
    EXPECT_EQ(outcome(text), c.expected) << text;
  }
}

// Type errors, missing fields and duplicates are caught while reading, so no rule runs. The case
// with both a wrong schema and size -1 reports only the parse error. Columns count into the
// compact text made by edited().
TEST(CatalogRules, ReadingErrorsAreCatalogParseEvenWhenRulesWouldFail) {
  struct Case {
    std::vector<Edit> edits;
    std::string expected;
  } cases[] = {
      {{{"iso.versionCode", 4294967296u}},
       "catalog parse error: invalid value: integer `4294967296`, expected u32 at `iso.versionCode`, line 1, column 174"},
      {{{"schema", "wrong"}, {"iso.size", -1}},
       "catalog parse error: invalid value: integer `-1`, expected u64 at `iso.size`, line 1, column 302"},
      {{{"min_usb_bytes", 1.5}}, "catalog parse error: invalid type: floating point `1.5`, expected u64 at `min_usb_bytes`, line 1, column 392"},
      {{{"recommended_usb_bytes", "3000"}},
       "catalog parse error: invalid type: string \"3000\", expected u64 at `recommended_usb_bytes`, line 1, column 424"},
      {{{"iso", 5}}, "catalog parse error: invalid type: integer `5`, expected struct IsoDescriptor at `iso`, line 1, column 80"},
      {{{"iso.url", std::nullopt}}, "catalog parse error: missing field `url` at `iso`, line 1, column 305"},
      {{{"channel", std::nullopt}}, "catalog parse error: missing field `channel` at line 1, column 404"},
      {{{"signature", 7}}, "catalog parse error: invalid type: integer `7`, expected a string at `signature`, line 1, column 436"},
  };
  for (const auto& c : cases) {
    const std::string text = edited(c.edits);
    EXPECT_EQ(outcome(text), c.expected) << text;
  }

  // A second "schema" key is spliced in front of the first, so the reading stops just past the
  // repeated name.
  const std::string valid = json::compact(valid_catalog());
  const std::string duplicate = R"({"schema":"zelkor-media-catalog/1",)" + valid.substr(1);
  EXPECT_EQ(outcome(duplicate), "catalog parse error: duplicate field `schema` at line 1, column 43");
  // A bare string and an empty array are not catalogs. The array form needs exactly 7 positional
  // elements, so "[]" fails with length 0.
  EXPECT_EQ(outcome("\"catalog\""), "catalog parse error: invalid type: string \"catalog\", expected struct MediaCatalog at line 1, column 9");
  EXPECT_EQ(outcome("[]"), "catalog parse error: invalid length 0, expected struct MediaCatalog with 7 elements at line 1, column 2");
  // Trailing whitespace after the object is accepted. Trailing text, a second value, a truncated
  // object and an empty input all fail as CatalogParse, though their wording is not pinned down
  // here.
  EXPECT_EQ(outcome(valid + " \t\r\n"), "ok");
  for (const std::string& bad : {valid + " x", valid + "{}", valid.substr(0, valid.size() - 1), std::string()}) {
    auto c = MediaCatalog::parse_json(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().kind(), Error::Kind::CatalogParse) << bad;
  }
}

TEST(CatalogRules, ReadingErrorsNameTheLineAndColumnWhereReadingStopped) {
  const std::string head = "{\n  \"schema\": \"zelkor-media-catalog/1\",\n  \"product\": \"ZELKOR\",\n";
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"a missing key: the end of its record", head + "  \"iso\": {}\n}\n",
       "catalog parse error: missing field `channel` at line 5, column 1"},
      {"a wrong value: just past it", head + "  \"channel\": \"stable\",\n  \"iso\": {\n    \"filename\": 5\n  }\n}",
       "catalog parse error: invalid type: integer `5`, expected a string at `iso.filename`, line 6, column 17"},
      {"a repeated key, escapes decoded: just past its second name", R"({"schema":1,"sch\u0065ma":2})",
       "catalog parse error: duplicate field `schema` at line 1, column 25"},
      {"a record read from an array: the end of the record that holds it", R"(["zelkor-media-catalog/1","ZELKOR","lab",[1],1,1,null])",
       "catalog parse error: invalid length 1, expected struct IsoDescriptor with 9 elements at `iso`, line 1, column 54"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.what;

  // 300 nested arrays exceed the limit. The reader stops at the 257th '[', which is column 257 of
  // this one-line input.
  const std::string deep = outcome(std::string(300, '[') + std::string(300, ']'));
  EXPECT_TRUE(deep.starts_with("catalog parse error: nesting deeper than 256")) << deep;
  EXPECT_TRUE(deep.ends_with(", line 1, column 257")) << deep;
  // A syntax error names its place already, in the reader's own words.
  const std::string syntax = outcome(head + "  \"channel\" \"stable\"\n}");
  // Only the prefix is fixed, so the reader's own wording after "syntax error" may vary.
  EXPECT_TRUE(syntax.starts_with("catalog parse error: parse error at line 4, column 20: syntax error")) << syntax;
}

// In array form the values follow declaration order: schema, product, channel, the 9-element iso
// array, min_usb_bytes, recommended_usb_bytes, signature. Here min and recommended both equal size
// 1000, which the ordering rules allow.
TEST(CatalogRules, ArrayFormHoldsEveryValueInOrder) {
  const std::string text = R"(["zelkor-media-catalog/1","ZELKOR","lab",)"
                           R"(["z.iso","offline-bootstrap-prod","37-N",37,"https://)" + host +
                           R"(/media/zelkor/z.iso",")" + digest + R"(",1000,"V","raw-dd-hybrid"],1000,1000,null])";
  auto c = MediaCatalog::parse_json(text);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->channel, "lab");
  EXPECT_EQ(c->iso.version_code, 37u);
  EXPECT_EQ(c->iso.volid, "V");
  // A null signature reads as absent.
  EXPECT_FALSE(c->signature);
  // The array form needs the signature slot even though the object form may omit the key: six
  // elements fail, length 6 against 7.
  EXPECT_EQ(outcome(R"(["zelkor-media-catalog/1","ZELKOR","lab",[],1000,1000])"),
            "catalog parse error: invalid length 6, expected struct MediaCatalog with 7 elements at line 1, column 54");
}

// The writer emits compact text in declaration order, and signature is always written, as null
// when absent.
TEST(CatalogWriter, CompactInDeclarationOrderWithSignatureAlwaysPresent) {
  auto c = MediaCatalog::parse_json(edited({}));
  ASSERT_TRUE(c);
  const std::string expected_without =
      R"({"schema":"zelkor-media-catalog/1","product":"ZELKOR","channel":"stable","iso":{"filename":"z.iso",)"
      R"("series":"offline-bootstrap-prod","version":"37-N","versionCode":37,"url":"https://)" + host +
      R"(/Zelkor/download/iso/z.iso","sha256":")" + digest +
      R"(","size":1000,"volid":"ZELKOR_37N","write_mode":"raw-dd-hybrid"},"min_usb_bytes":2000,)"
      R"("recommended_usb_bytes":3000,"signature":null})";
  EXPECT_EQ(catalog::catalog_to_json(*c), expected_without);

  // The embedded quotes must come back escaped. Reading the written text again must give a catalog
  // equal to the one that was written.
  c->signature = "sig \"1\"";
  const std::string written = catalog::catalog_to_json(*c);
  EXPECT_TRUE(written.ends_with(R"("signature":"sig \"1\""})")) << written;
  auto again = MediaCatalog::parse_json(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

// Length is judged in bytes. The wide case has 62 digits plus a two-byte character, 64 bytes in
// all, and still fails with the 64-digit message, as do a non-hex 'g' and the empty text. Only
// text made of valid hex digits that includes upper case gets the "lowercase hex" message.
TEST(DigestText, Rule) {
  const std::string wide = digest.substr(0, 62) + "\xc3\xa9";  // 64 bytes, 63 characters
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {digest, "ok"},
      {digest.substr(0, 63), "catalog validation failed: iso.sha256 must be 64 lowercase/any hex digits"},
      {digest + "0", "catalog validation failed: iso.sha256 must be 64 lowercase/any hex digits"},
      {digest.substr(0, 63) + "g", "catalog validation failed: iso.sha256 must be 64 lowercase/any hex digits"},
      {wide, "catalog validation failed: iso.sha256 must be 64 lowercase/any hex digits"},
      {"", "catalog validation failed: iso.sha256 must be 64 lowercase/any hex digits"},
      {"A" + digest.substr(1), "catalog validation failed: iso.sha256 must be lowercase hex"},
      {upper(digest), "catalog validation failed: iso.sha256 must be lowercase hex"},
  };
  for (const auto& c : cases) {
    auto r = catalog::validate_sha256_hex(c.text);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.expected) << c.text;
  }
}

// Accepted links yield the parsed URL's serialised path. Scheme and host match in any case, and
// port, user info, query and fragment are ignored; a space in the path is serialised as %20. A
// trailing-dot host and a longer host ending in the allowed one are both refused. The update-feed
// check runs before the prefix check: /media/zelkor/x/update/zelkor/ is refused as a feed path,
// not as a bad prefix. Prefixes are case-sensitive and need the trailing slash. Dot segments,
// including %2e%2e, are resolved before judging.
TEST(MediaLinkPolicy, ChecksInOrder) {
  const std::string dotted = "https://" + host + "./media/zelkor/z.iso";
  struct Case {
    std::string link;
    std::string expected;  // the error's text, or the serialised path when accepted
  } cases[] = {
      {"https://" + host + "/media/zelkor/iso/z.iso", "/media/zelkor/iso/z.iso"},
      {"https://" + host + "/Zelkor/download/z.iso", "/Zelkor/download/z.iso"},
      {"HTTPS://" + upper(host) + "/media/zelkor/z.iso", "/media/zelkor/z.iso"},
      {"https://" + host + ":8443/media/zelkor/z.iso", "/media/zelkor/z.iso"},
      {"https://u:p@" + host + "/media/zelkor/z.iso?q#f", "/media/zelkor/z.iso"},
      {"https://" + host + "/media/zelkor/a b.iso", "/media/zelkor/a%20b.iso"},
      {"http://" + host + "/media/zelkor/z.iso", "URL scheme must be https: http://" + host + "/media/zelkor/z.iso"},
      {"ftp://elsewhere.example/update/zelkor/", "URL scheme must be https: ftp://elsewhere.example/update/zelkor/"},
      {"https://elsewhere.example/media/zelkor/z.iso", "URL host is not allowlisted: elsewhere.example"},
      {dotted, "URL host is not allowlisted: " + host + "."},
      {"https://" + host + ".evil.example/media/zelkor/z.iso", "URL host is not allowlisted: " + host + ".evil.example"},
      {"https://" + host + "/media/zelkor/x/update/zelkor/z.iso",
       "URL uses the device update feed; ISO catalog must not use /update/zelkor/: /media/zelkor/x/update/zelkor/z.iso"},
      {"https://" + host + "/update/zelkor/",
       "URL uses the device update feed; ISO catalog must not use /update/zelkor/: /update/zelkor/"},
      {"https://" + host + "/Media/zelkor/z.iso", "URL path is not a media catalog path: /Media/zelkor/z.iso"},
      {"https://" + host + "/zelkor/download/z.iso", "URL path is not a media catalog path: /zelkor/download/z.iso"},
      {"https://" + host + "/media/zelkor", "URL path is not a media catalog path: /media/zelkor"},
      {"https://" + host, "URL path is not a media catalog path: /"},
      // The path is judged as the parser resolves it, not as written.
      {"https://" + host + "/media/zelkor/../../etc/z.iso", "URL path is not a media catalog path: /etc/z.iso"},
      {"https://" + host + "/media/zelkor/%2e%2e/%2E%2E/update/zelkor/z.iso",
       "URL uses the device update feed; ISO catalog must not use /update/zelkor/: /update/zelkor/z.iso"},
  };
  // On success the case compares the serialised path, not the link as written.
  for (const auto& c : cases) {
    auto r = catalog::validate_media_url(c.link);
    EXPECT_EQ(r ? r->path() : r.error().display(), c.expected) << c.link;
  }
}

// When a link does not parse, the URL parser's reason is kept word for word behind the
// catalog-validation prefix, under kind CatalogInvalid.
TEST(MediaLinkPolicy, UnparsableLinkIsCatalogInvalidWithTheParsersReason) {
  for (std::string_view link : {"", "no scheme here", "https://exa mple.com/media/zelkor/z.iso"}) {
    const auto parsed = url::parse(link);
    ASSERT_FALSE(parsed) << link;
    auto r = catalog::validate_media_url(link);
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(r.error().kind(), Error::Kind::CatalogInvalid) << link;
    EXPECT_EQ(r.error().display(), "catalog validation failed: " + parsed.error()) << link;
  }
}

}  // namespace
}  // namespace kvib
