#include "core/url.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvib::url {
namespace {

// The getters of the web platform's URL object, as the conformance files name them.
std::string port_text(const Url& u) { return u.port ? std::to_string(*u.port) : ""; }
std::string host_text(const Url& u) { return u.hostname() + (u.port ? ":" + port_text(u) : ""); }
std::string search_text(const Url& u) { return u.query && !u.query->empty() ? "?" + *u.query : ""; }
std::string hash_text(const Url& u) { return u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""; }

nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(KVIB_URL_TESTDATA) + "/" + name);
  EXPECT_TRUE(in) << "cannot open " << name;
  return nlohmann::json::parse(in);
}

std::string parse_text(std::string_view input) {
  auto u = parse(input);
  return u ? u->href() : "failure: " + u.error();
}

TEST(UrlParse, ReadsLinksTheWayBrowsersDo) {
  struct Case {
    std::string_view input;
    std::string expected;
  } cases[] = {
      {"HTTPS://Downloads.Example/a/./b/../c", "https://downloads.example/a/c"},
      {"https:\\\\downloads.example\\img\\x.iso", "https://downloads.example/img/x.iso"},
      {" \thttps://ex\nample.com/\r", "https://example.com/"},
      {"https://evil.example\\@downloads.example/", "https://evil.example/@downloads.example/"},
      {"https://user:pa:ss@downloads.example:443/", "https://user:pa%3Ass@downloads.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://0177.0.0.01/", "https://127.0.0.1/"},
      {"https://127.0.0.1.x/", "https://127.0.0.1.x/"},
      {"https://[0:0::FFFF:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
      {"https://ex%61mple.com/%2e%2E/a%2fb", "https://example.com/a%2fb"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://-x.bücher-.example/", "https://-x.xn--bcher--3ya.example/"},
      {"https://example.com:0080/", "https://example.com:80/"},
      {"file:///C|/x/../../y", "file:///C:/y"},
      {"mailto:a b", "mailto:a b"},
      {"https://256.0.0.1/", "failure: invalid IPv4 address"},
      {"https://1.2.3.4.5/", "failure: invalid IPv4 address"},
      {"https://[1::2::3]/", "failure: invalid IPv6 address"},
      {"https://example.com:65536/", "failure: port out of range"},
      {"https://example.com:8a/", "failure: invalid port"},
      {"https://user@/", "failure: missing host"},
      {"https://exa mple.com/", "failure: forbidden code point in domain"},
      {"https://\xE2\x80\x8D.example/", "failure: invalid domain"},
      {"//downloads.example/x", "failure: missing scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.input), c.expected) << c.input;
}

TEST(UrlParse, KeepsTheRecordFieldsApart) {
  auto u = parse("https://a:b@Example.COM:8443/p/q?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "a");
  EXPECT_EQ(u->password, "b");
  EXPECT_EQ(u->hostname(), "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path(), "/p/q");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "f");

  auto opaque = parse("urn:isbn:0451450523");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_EQ(opaque->path(), "isbn:0451450523");
}

TEST(UrlParse, ResolvesAgainstABase) {
  auto base = parse("https://downloads.example/images/2024/index.json?x#y");
  ASSERT_TRUE(base);
  struct Case {
    std::string_view input;
    std::string expected;
  } cases[] = {
      {"a.iso", "https://downloads.example/images/2024/a.iso"},
      {"../a.iso", "https://downloads.example/images/a.iso"},
      {"/a.iso", "https://downloads.example/a.iso"},
      {"//mirror.example/a.iso", "https://mirror.example/a.iso"},
      {"?z", "https://downloads.example/images/2024/index.json?z"},
      {"", "https://downloads.example/images/2024/index.json?x"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input, &*base);
    EXPECT_EQ(u ? u->href() : u.error(), c.expected) << c.input;
  }
}

// Entries whose answer differs from the file's, keyed by input. Each one is IDNA data: libidn2
// 2.3.3 checks every label against IDNA2008's code point classes (and its own Unicode version),
// where the web platform takes the UTS 46 table as it is.
const std::set<std::string> known_url_differences = {
    // U+2603 SNOWMAN: a symbol, valid in UTS 46 ("xn--n3h") but disallowed in IDNA2008.
    "ftp://%e2%98%83",
    "https://%e2%98%83",
};

TEST(UrlConformance, WebPlatformTestData) {
  const auto data = load("urltestdata.json");
  int total = 0, passed = 0;
  std::set<std::string> differing;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    ++total;
    const auto input = entry.at("input").get<std::string>();
    std::optional<Url> base;
    bool base_failed = false;
    if (!entry.at("base").is_null()) {
      auto b = parse(entry.at("base").get<std::string>());
      if (b) base = std::move(*b); else base_failed = true;
    }
    const bool expect_failure = entry.value("failure", false);
    std::ostringstream why;
    if (base_failed) {
      if (!expect_failure) why << "base failed";
    } else if (auto u = parse(input, base ? &*base : nullptr); !u) {
      if (!expect_failure) why << "failed: " << u.error();
    } else if (expect_failure) {
      why << "succeeded with " << u->href();
    } else {
      const std::pair<const char*, std::string> got[] = {
          {"href", u->href()},         {"protocol", u->scheme + ":"}, {"username", u->username},
          {"password", u->password},   {"host", host_text(*u)},       {"hostname", u->hostname()},
          {"port", port_text(*u)},     {"pathname", u->path()},       {"search", search_text(*u)},
          {"hash", hash_text(*u)},
      };
      for (const auto& [key, value] : got)
        if (entry.contains(key) && entry.at(key).get<std::string>() != value)
          why << key << " " << value << " (want " << entry.at(key).get<std::string>() << ") ";
    }
    if (why.str().empty()) {
      ++passed;
      EXPECT_FALSE(known_url_differences.contains(input)) << "now passes, drop it from the list: " << input;
    } else {
      differing.insert(input);
      EXPECT_TRUE(known_url_differences.contains(input)) << input << " | " << why.str();
    }
  }
  std::cout << "urltestdata.json: " << passed << " of " << total << " pass\n";
}

// toascii.json, run the way its own harness does: as the host of "https://{input}/x". The
// differences are libidn2's IDNA data, as above.
const std::set<std::string> known_toascii_differences = {
    // Symbols valid in UTS 46, disallowed in IDNA2008: U+2020 DAGGER, U+2027 HYPHENATION POINT,
    // U+2665 BLACK HEART SUIT.
    "a\u2020--",
    "-\u2020",
    "x01234567890123456789012345678901234567890123456789012345678901\u2020",
    "www.lookout\u2027net",
    "\u2665.net",
    // Ignored in UTS 46, disallowed by libidn2: U+180E MONGOLIAN VOWEL SEPARATOR, U+206B
    // ACTIVATE SYMMETRIC SWAPPING.
    "look\u180eout.net",
    "look\u206bout.net",
    // Letters UTS 46 maps and libidn2 refuses: U+04C0 CYRILLIC LETTER PALOCHKA and U+2183 ROMAN
    // NUMERAL REVERSED ONE HUNDRED (to lower case), U+2F868 (a CJK compatibility ideograph, to
    // U+36FC).
    "\u04c0.com",
    "\U0002f868.com",
    "\u2183.com",
    // U+1E9E LATIN CAPITAL LETTER SHARP S: libidn2 maps it to "ss", UTS 46 now to U+00DF.
    "\u1e9e.com",
    "\u1e9e.foo.com",
};

TEST(UrlConformance, DomainToAscii) {
  const auto data = load("toascii.json");
  int total = 0, passed = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    ++total;
    const auto input = entry.at("input").get<std::string>();
    auto u = parse("https://" + input + "/x");
    const std::string got = u ? u->hostname() + " " + u->path() : "null";
    const std::string want =
        entry.at("output").is_null() ? "null" : entry.at("output").get<std::string>() + " /x";
    if (got == want) {
      ++passed;
      EXPECT_FALSE(known_toascii_differences.contains(input)) << "now passes, drop it from the list: " << input;
    } else {
      EXPECT_TRUE(known_toascii_differences.contains(input)) << input << " gives " << got << ", want " << want;
    }
  }
  std::cout << "toascii.json: " << passed << " of " << total << " pass\n";
}

}  // namespace
}  // namespace kvib::url
