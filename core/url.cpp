/*
 * Parses URL text into a Url by a state machine that follows the URL Standard's basic parser, and
 * serialises a Url back with href. Parser::run feeds each byte of the cleaned input, then an end
 * marker, to the state handler for the current state. Handlers share one buffer and move the
 * position back so that the next state re-reads a byte. Hosts go through parse_host: bracketed
 * text becomes IPv6, special hosts are percent-decoded and mapped to ASCII with UTS 46 (libidn2
 * plus a local Punycode codec), and numeric results become IPv4. Path, query and fragment bytes
 * are escaped with the percent-encode sets defined near the top.
 */
#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <idn2.h>

#include "core/result.hpp"
#include "core/text.hpp"

namespace kvib::url {
namespace {

// Marker that at() returns past the end; bytes are read as unsigned char (0-255), so it cannot
// collide with one.
constexpr int eof = -1;

// ---------------------------------------------------------------------------------------------
// Schemes and percent-encode sets

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

// file has no default port, so the port state's comparison with nullopt never drops an explicit
// port on a file URL.
constexpr SpecialScheme special_schemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : special_schemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

// Which ASCII bytes a set encodes; every byte of a non-ASCII code point is always encoded.
struct EncodeSet {
  // Indexed by the ASCII byte value; true means the byte is written as %XX.
  std::array<bool, 128> ascii{};
};

// Returns a widened copy, so each set below is a superset of the one it builds on: C0 ⊂ query ⊂
// path ⊂ userinfo, and query ⊂ special query.
constexpr EncodeSet widen(EncodeSet set, std::string_view more) {
  for (char c : more) set.ascii[static_cast<unsigned char>(c)] = true;
  return set;
}

// C0 controls 0x00-0x1F plus DEL 0x7F.
constexpr EncodeSet c0_control_set = [] {
  EncodeSet set;
  for (int c = 0; c < 0x20; ++c) set.ascii[c] = true;
  set.ascii[0x7f] = true;
  return set;
}();
constexpr EncodeSet fragment_set = widen(c0_control_set, " \"<>`");
constexpr EncodeSet query_set = widen(c0_control_set, " \"#<>");
constexpr EncodeSet special_query_set = widen(query_set, "'");
constexpr EncodeSet path_set = widen(query_set, "?^`{}");
constexpr EncodeSet userinfo_set = widen(path_set, "/:;=@[\\]|");

// Upper-case hex, as the "%" form: byte 0xC3 gives "%C3", while an unencoded ASCII byte is copied
// as it is.
void percent_encode(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (c < 0x80 && !set.ascii[c]) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0x0f];
}

void percent_encode(std::string& out, std::string_view bytes, const EncodeSet& set) {
  for (unsigned char c : bytes) percent_encode(out, c, set);
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using text::ascii_lower;
using text::ascii_lowercase;
using text::equals_ascii_nocase;

// Precondition: c is a hex digit (callers test first). A letter is lower-cased, then offset: 'F'
// gives 'f' - 'a' + 10 = 15.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ascii_nocase(s.substr(0, prefix.size()), prefix);
}

// A "%" is decoded only when two hex digits follow; otherwise it is copied. For example, "%41b"
// gives "Ab", while "%4" and "%zz" stay as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Code points and Punycode (RFC 3492), for the labels libidn2 cannot take as they are

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The RFC 3492 parameters: digits run 0-35, written a-z then 0-9, and decoding starts at code
// point 128.
constexpr char32_t puny_base = 36, puny_tmin = 1, puny_tmax = 26, puny_skew = 38, puny_damp = 700,
                   puny_initial_bias = 72, puny_initial_n = 128;

// Rescales delta by damp on the first call and by half later, adds delta/points, then counts base
// steps. For example, delta 1000, points 1, first: 1000/700 = 1, plus 1/1 gives 2, which is not
// above 455, so k = 0 and the result is 36*2/40 = 1.
char32_t puny_adapt(char32_t delta, char32_t points, bool first) {
  delta = first ? delta / puny_damp : delta / 2;
  delta += delta / points;
  char32_t k = 0;
  while (delta > ((puny_base - puny_tmin) * puny_tmax) / 2) {
    delta /= puny_base - puny_tmin;
    k += puny_base;
  }
  return k + (puny_base - puny_tmin + 1) * delta / (delta + puny_skew);
}

char puny_digit(char32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Both letter cases decode the same; -1 makes punycode_decode fail.
int puny_digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// Copies the ASCII code points first, with a "-" after them when there are any. Then, for each
// larger code point in ascending order, it writes the variable-length delta that places it. The
// "xn--" prefix is the caller's. It returns nullopt once delta passes 32 bits.
std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  if (basic > 0) out += '-';
  std::uint64_t n = puny_initial_n, delta = 0, bias = puny_initial_bias;
  while (handled < input.size()) {
    // Smallest code point not yet placed; one exists because handled < size.
    std::uint64_t m = UINT32_MAX;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Skipping from n to m passes every one of the handled + 1 insertion positions once for each
    // code point in between.
    delta += (m - n) * (handled + 1);
    if (delta > UINT32_MAX) return std::nullopt;
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint64_t k = puny_base;; k += puny_base) {
        // Threshold t is k - bias clamped to [tmin, tmax]; a digit below t ends the number.
        const std::uint64_t t = k <= bias ? puny_tmin : k >= bias + puny_tmax ? puny_tmax : k - bias;
        if (q < t) break;
        out += puny_digit(static_cast<char32_t>(t + (q - t) % (puny_base - t)));
        q = (q - t) / (puny_base - t);
      }
      out += puny_digit(static_cast<char32_t>(q));
      // first is true only for the very first non-basic code point, the one emitted while handled
      // still equals basic.
      bias = puny_adapt(static_cast<char32_t>(delta), static_cast<char32_t>(handled + 1),
                        handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Text before the last "-" is copied as basic code points and must be ASCII; with no "-", all of
// the input is digits. Each decoded number i carries both a code point step and an insertion
// position.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  const auto dash = input.rfind('-');
  if (dash != std::string_view::npos) {
    for (char c : input.substr(0, dash)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(c);
    }
    input.remove_prefix(dash + 1);
  }
  std::uint64_t n = puny_initial_n, i = 0, bias = puny_initial_bias;
  for (std::size_t pos = 0; pos < input.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = puny_base;; k += puny_base) {
      // The input ran out in the middle of a number.
      if (pos >= input.size()) return std::nullopt;
      const int digit = puny_digit_value(input[pos++]);
      if (digit < 0) return std::nullopt;
      i += digit * w;
      if (i > UINT32_MAX) return std::nullopt;
      const std::uint64_t t = k <= bias ? puny_tmin : k >= bias + puny_tmax ? puny_tmax : k - bias;
      if (static_cast<std::uint64_t>(digit) < t) break;
      w *= puny_base - t;
      if (w > UINT32_MAX) return std::nullopt;
    }
    const std::uint64_t points = out.size() + 1;
    bias = puny_adapt(static_cast<char32_t>(i - old_i), static_cast<char32_t>(points), old_i == 0);
    // Splits i: with 2 code points already out, points is 3; i = 7 adds 2 to n and inserts at
    // position 1.
    n += i / points;
    i %= points;
    // Refuses values beyond Unicode and surrogates, so append_utf8 only sees encodable code
    // points.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Domain to ASCII

// UTS 46 with the options browsers use. libidn2 does the mapping, normalisation and the
// joiner and bidi checks; it cannot switch off its hyphen and DNS length checks, so each label
// goes to it alone, with its hyphens stood in for by a character the label lacks, and the
// hyphens are put back into the Punycode afterwards. Its Punycode round trip is off: it refuses
// ASCII other than letters, digits and hyphens, which these options allow, and our own A-label
// check takes its place.
std::optional<std::string> idn2_lookup(const std::string& label) {
  uint8_t* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out,
                                IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
  // Ownership is taken before the result check, so a buffer handed back together with an error is
  // also released.
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out));
}

// The mapped label with every `stand_in` turned back into a hyphen, or nullopt when the count of
// restored hyphens is not `hyphens` (the mapping itself produced that character).
std::optional<std::string> restore_hyphens(std::string_view ascii, char stand_in, std::size_t hyphens) {
  std::string out;
  std::size_t restored = 0;
  std::size_t start = 0;
  // The <= lets a trailing empty label be processed, so "a." keeps its final dot: start reaches 2
  // (the size), gives label "", adds ".", then start becomes 3 and the loop ends.
  while (start <= ascii.size()) {
    auto end = ascii.find('.', start);
    if (end == std::string_view::npos) end = ascii.size();
    std::string_view label = ascii.substr(start, end - start);
    if (start > 0) out += '.';
    if (istarts_with(label, "xn--")) {
      auto points = punycode_decode(label.substr(4));
      if (!points) return std::nullopt;
      for (char32_t& c : *points)
        if (c == static_cast<char32_t>(stand_in)) c = U'-', ++restored;
      auto encoded = punycode_encode(*points);
      if (!encoded) return std::nullopt;
      out += "xn--" + *encoded;
    } else {
      for (char c : label) {
        if (c == stand_in) c = '-', ++restored;
        out += c;
      }
    }
    start = end + 1;
  }
  if (restored != hyphens) return std::nullopt;
  return out;
}

std::optional<std::string> map_label(const std::string& label) {
  // Only ASCII may follow an A-label's prefix.
  if (istarts_with(label, "xn--")) return std::nullopt;
  // Counted before any replacement; restore_hyphens must give back exactly this many.
  const auto hyphens = static_cast<std::size_t>(std::count(label.begin(), label.end(), '-'));
  if (hyphens == 0) return idn2_lookup(label);
  // "+" has the hyphen's bidi class, so the bidi check sees the label as it is. A digit or a
  // letter serves when the label holds a "+" already.
  for (char stand_in : std::string_view("+0123456789abcdefghijklmnopqrstuvwxyz")) {
    if (label.find(stand_in) != std::string::npos) continue;
    std::string replaced = label;
    std::replace(replaced.begin(), replaced.end(), '-', stand_in);
    auto mapped = idn2_lookup(replaced);
    // A libidn2 refusal ends the search at once; only a hyphen-count mismatch moves on to the next
    // candidate.
    if (!mapped) return std::nullopt;
    if (auto restored = restore_hyphens(*mapped, stand_in, hyphens)) return restored;
  }
  // Every candidate either occurs in the label or was produced by the mapping.
  return std::nullopt;
}

// An A-label is valid when it decodes to a non-ASCII label that maps to itself.
bool is_valid_alabel(std::string_view lowered) {
  // The caller has checked the "xn--" prefix; lowered is already lower-case.
  auto points = punycode_decode(lowered.substr(4));
  if (!points || points->empty()) return false;
  // A decode that is all ASCII is refused.
  if (std::all_of(points->begin(), points->end(), [](char32_t c) { return c < 0x80; })) return false;
  std::string utf8;
  for (char32_t c : *points) append_utf8(utf8, c);
  auto mapped = map_label(utf8);
  // The exact comparison refuses an A-label whose code points are valid but whose spelling differs
  // from what mapping them produces.
  return mapped && *mapped == lowered;
}

// Label separators before mapping: FULL STOP and the three that UTS 46 maps to it.
std::size_t separator_length(std::string_view s, std::size_t i) {
  static constexpr std::string_view wide_stops[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  // Near the end, substr returns fewer bytes than a wide stop, so it cannot match.
  if (s[i] == '.') return 1;
  for (auto stop : wide_stops)
    if (s.substr(i, stop.size()) == stop) return stop.size();
  return 0;
}

// Starts with one empty label, so "" gives [""], "a..b" gives ["a", "", "b"] and a trailing
// separator gives a trailing empty label.
std::vector<std::string> split_labels(std::string_view domain) {
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < domain.size();) {
    if (auto n = separator_length(domain, i)) {
      labels.emplace_back();
      i += n;
    } else {
      labels.back() += domain[i++];
    }
  }
  return labels;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  // An ASCII domain maps to its lower case: every ASCII code point is valid or mapped to lower
  // case with these options, and its A-labels are taken as they stand.
  if (is_ascii(domain)) return ascii_lowercase(domain);
  std::string out;
  bool first = true;
  for (const auto& label : split_labels(domain)) {
    if (!first) out += '.';
    first = false;
    // An empty label contributes nothing between its dots, so "a..b" keeps both dots.
    if (label.empty()) continue;
    // In a domain that is not all ASCII, an ASCII label is only lower-cased; if it is an A-label,
    // it must also pass is_valid_alabel.
    if (is_ascii(label)) {
      std::string lowered = ascii_lowercase(label);
      if (istarts_with(lowered, "xn--") && !is_valid_alabel(lowered)) return std::nullopt;
      out += lowered;
      continue;
    }
    auto mapped = map_label(label);
    if (!mapped) return std::nullopt;
    out += *mapped;
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  // The length is explicit because the set begins with NUL, which a C-string constructor would
  // treat as the end.
  static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Domains forbid everything a host forbids, plus all C0 controls, "%" and DEL.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // libidn2 reads C strings and would stop at a NUL; NUL maps to itself and is forbidden anyway.
  if (domain.find('\0') != std::string_view::npos) return std::unexpected("forbidden code point in domain");
  auto result = uts46_to_ascii(domain);
  // An empty result is refused, as for empty input.
  if (!result || result->empty()) return std::unexpected("invalid domain");
  // Checked on the mapped result, so input that maps onto a forbidden character is caught as well.
  for (unsigned char c : *result)
    if (is_forbidden_domain_code_point(c)) return std::unexpected("forbidden code point in domain");
  return *result;
}

// ---------------------------------------------------------------------------------------------
// IPv4

std::vector<std::string_view> split_dots(std::string_view s) {
  // Always returns at least one part: "" gives [""] and "a." gives ["a", ""].
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = s.find('.', start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// A number in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values saturate just
// above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves nothing to read and yields 0. "010" is octal 8, "08" fails because 8 is not
  // an octal digit, and "0" alone is decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const bool ok = radix == 16 ? is_ascii_hex(c) : radix == 10 ? is_ascii_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    // Capping at 2^33 keeps long digit strings from overflowing while staying above every limit
    // parse_ipv4 applies.
    value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t{1} << 33);
  }
  return value;
}

// One trailing empty part is ignored, as in "1.2.3.4.". A last part of plain digits counts
// whatever its size; any other part counts only if it parses in decimal, octal or hex.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Up to four numbers, each but the last at most 255; the last fills the remaining bytes. For
// "1.65536": limit 2^24, so the result is 65536 + (1 << 24), which is 1.1.0.0. An empty middle
// part, as in "1..2", fails.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Most significant byte first.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address, written into two pieces.
bool parse_ipv4_in_ipv6(std::string_view s, std::size_t& p, Ipv6& address, std::size_t& piece) {
  const auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : eof; };
  int numbers_seen = 0;
  while (at(p) != eof) {
    if (numbers_seen > 0) {
      if (at(p) != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (!is_ascii_digit(at(p))) return false;
    int value = -1;
    while (is_ascii_digit(at(p))) {
      const int digit = at(p) - '0';
      if (value == 0) return false;
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++p;
    }
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// compress records the piece index where "::" stood, and each piece takes one to four hex digits.
// Trace "1::2": piece 0 = 1; the second ":" sets piece and compress to 2; piece 2 = 2. The swap
// loop then moves it to piece 7, giving [1,0,0,0,0,0,0,2].
std::expected<Ipv6, std::string> parse_ipv6(std::string_view s) {
  const std::unexpected<std::string> invalid("invalid IPv6 address");
  const auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : eof; };
  Ipv6 address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != eof) {
    // Eight pieces are full; more text cannot fit.
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p, ++length;
    }
    // A "." after hex digits means an embedded IPv4 address. p is rewound by the digits read, and
    // they are parsed again as decimal.
    if (at(p) == '.') {
      if (length == 0 || piece > 6) return invalid;
      p -= length;
      if (!parse_ipv4_in_ipv6(s, p, address, piece)) return invalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == eof) return invalid;
    } else if (at(p) != eof) {
      // A fifth hex digit or any other byte lands here.
      return invalid;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  return address;
}

// Lower-case hex pieces with the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const Ipv6& address) {
  // best starts at 1, so only runs of two or more qualify, and the strict > keeps the first of
  // equal runs. For example, [1,0,0,2,0,0,0,3] gives "[1:0:0:2::3]".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) best = run, compress = i;
    i += run ? run : 1;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string hex;
    // Leading zeros are dropped; the empty() test makes zero print as "0".
    for (unsigned v = address[i]; hex.empty() || v; v >>= 4) hex.insert(hex.begin(), digits[v & 0xf]);
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---------------------------------------------------------------------------------------------
// Hosts

std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
  // Forbidden bytes fail; the rest are escaped only as C0 controls, DEL and non-ASCII bytes, so
  // "%" passes through unchanged.
  for (unsigned char c : input)
    if (is_forbidden_host_code_point(c)) return std::unexpected("forbidden code point in host");
  std::string out;
  percent_encode(out, input, c0_control_set);
  return out;
}

// The serialised host: an ASCII domain, a dotted IPv4 address, "[v6]", or an opaque host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
  // Brackets mean IPv6 for opaque and special hosts alike.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected("invalid IPv6 address");
    return serialize_ipv6(KVIB_TRY(parse_ipv6(input.substr(1, input.size() - 2))));
  }
  if (is_opaque) return parse_opaque_host(input);
  // Decoded first, then any ill-formed bytes become U+FFFD, so domain mapping sees only valid
  // UTF-8.
  const std::string domain = text::to_valid_utf8(percent_decode(input));
  std::string ascii = KVIB_TRY(domain_to_ascii(domain));
  if (ends_in_a_number(ascii)) return serialize_ipv4(KVIB_TRY(parse_ipv4(ascii)));
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter pair must end the text or be followed by one of "/", "\", "?" or "#": "c:/x"
// qualifies, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count as dots, in either hex case.
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_nocase(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_nocase(s, ".%2e") || equals_ascii_nocase(s, "%2e.") || equals_ascii_nocase(s, "%2e%2e");
}

void shorten_path(Url& url) {
  auto& path = url.path_segments;
  // A file URL whose only segment is a normalised drive letter keeps it, so ".." cannot climb
  // above "C:".
  if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Leading and trailing C0 controls and spaces go, and so does every tab and newline.
std::string clean_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  // Only bytes 0x20 and below are trimmed from the two ends. Ill-formed bytes are replaced here,
  // so later states see valid UTF-8.
  return text::to_valid_utf8(out);
}

// Single-use: holds one input, one optional base and the Url under construction. buffer_ is the
// shared accumulator for the scheme, authority, host, port, path segment and query, and each state
// empties it before handing over.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : input_(clean_input(input)), base_(base) {}

  // When a state steps back on the end marker, p_ drops below size and the loop feeds the end
  // marker again to the new state. It stops after a state handles the end marker without stepping
  // back.
  std::expected<Url, std::string> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (p_ = 0;; ++p_) {
      const int c = p_ < size ? static_cast<unsigned char>(input_[p_]) : eof;
      if (auto failure = step(c)) return std::unexpected(std::move(*failure));
      if (p_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  using Failure = std::optional<std::string>;

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed, so a state can set it to -1 or step back from 0, and run's ++p_ then re-reads from the
  // start.
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  // at_sign_seen_: an "@" has closed some userinfo. inside_brackets_: a ":" is part of an IPv6
  // host, not a port separator. password_token_seen_: the first ":" of the userinfo has already
  // split username from password.
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;

  bool special() const { return special_scheme(url_.scheme) != nullptr; }

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[i]) : eof;
  }

  // Bytes after the current one; from_pointer below includes the current one.
  std::string_view remaining() const {
    const auto from = static_cast<std::size_t>(p_ + 1);
    return from < input_.size() ? std::string_view(input_).substr(from) : std::string_view();
  }

  std::string_view from_pointer() const {
    const auto from = static_cast<std::size_t>(p_);
    return from < input_.size() ? std::string_view(input_).substr(from) : std::string_view();
  }

  // Slashes and backslashes both end a segment in special URLs.
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }

  void take_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Setting "" rather than leaving the optional unset keeps an empty "?" distinct from having no
  // query.
  void start_query() {
    url_.query = "";
    state_ = State::Query;
  }

  void start_fragment() {
    url_.fragment = "";
    state_ = State::Fragment;
  }

  Failure step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return std::nullopt;
  }

  Failure scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_ += ascii_lower(static_cast<char>(c));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      // The same byte is read again in NoScheme.
      --p_;
    }
    return std::nullopt;
  }

  Failure scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower(static_cast<char>(c));
      return std::nullopt;
    }
    if (c != ':') {
      // Not a scheme after all: start over, reading the input as a relative reference.
      buffer_.clear();
      state_ = State::NoScheme;
      // run's ++p_ brings this to 0, so the whole input is read again as a relative reference: "a
      // b" and "ab/c" take this path.
      p_ = -1;
      return std::nullopt;
    }
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (special() && base_ && base_->scheme == url_.scheme) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      url_.has_opaque_path = true;
      state_ = State::OpaquePath;
    }
    return std::nullopt;
  }

  Failure no_scheme(int c) {
    // Needs a base. Against an opaque base, only a fragment-only reference such as "#x" resolves.
    if (!base_ || (base_->has_opaque_path && c != '#')) return "missing scheme";
    if (base_->has_opaque_path) {
      url_.scheme = base_->scheme;
      url_.has_opaque_path = true;
      url_.opaque_path = base_->opaque_path;
      url_.query = base_->query;
      start_fragment();
    } else {
      state_ = base_->scheme == "file" ? State::File : State::Relative;
      --p_;
    }
    return std::nullopt;
  }

  Failure special_relative_or_authority(int c) {
    if (c == '/' && remaining().starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++p_;
    } else {
      state_ = State::Relative;
      --p_;
    }
    return std::nullopt;
  }

  Failure path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  Failure relative(int c) {
    url_.scheme = base_->scheme;
    if (is_slash(c)) {
      state_ = State::RelativeSlash;
      return std::nullopt;
    }
    take_base_authority();
    url_.path_segments = base_->path_segments;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != eof) {
      url_.query.reset();
      shorten_path(url_);
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  Failure relative_slash(int c) {
    // For special schemes "\" acts like "/"; a single slash followed by other text keeps the base
    // authority and starts a new path.
    if (special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      take_base_authority();
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  Failure special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    // Consumes "//" when present; otherwise the byte is re-read, so "http:example.com" still
    // reaches Authority.
    if (c == '/' && remaining().starts_with('/'))
      ++p_;
    else
      --p_;
    return std::nullopt;
  }

  Failure special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --p_;
    }
    return std::nullopt;
  }

  Failure authority(int c) {
    if (c == '@') {
      // Every "@" after the first belongs to the userinfo, so it is put back in encoded form:
      // "a@b@c" gives username "a%40b" and host "c".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (unsigned char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(password_token_seen_ ? url_.password : url_.username, b, userinfo_set);
      }
      buffer_.clear();
    } else if (c == eof || c == '?' || c == '#' || is_slash(c)) {
      // "user@" with nothing after it has no host.
      if (at_sign_seen_ && buffer_.empty()) return "missing host";
      // Rewinds to just before the buffered text so Host re-reads it. For "u@host/", p_ lands on
      // "@", and the next ++ reaches "h".
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return std::nullopt;
  }

  Failure host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return "missing host";
      // Non-special schemes parse the host as opaque.
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return parsed.error();
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::Port;
    } else if (c == eof || c == '?' || c == '#' || is_slash(c)) {
      --p_;
      if (special() && buffer_.empty()) return "missing host";
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return parsed.error();
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return std::nullopt;
  }

  Failure port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    if (c != eof && c != '?' && c != '#' && !is_slash(c)) return "invalid port";
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      // Saturating at 65536 keeps long digit strings from overflowing while still failing the
      // range test.
      for (char d : buffer_) value = std::min<std::uint32_t>(value * 10 + (d - '0'), 65536);
      if (value > 65535) return "port out of range";
      const auto* scheme = special_scheme(url_.scheme);
      if (scheme && scheme->default_port == value)
        url_.port.reset();
      else
        url_.port = static_cast<std::uint16_t>(value);
      buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return std::nullopt;
  }

  Failure file(int c) {
    url_.scheme = "file";
    // File URLs always carry a host, empty unless set later.
    url_.host = "";
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
      return std::nullopt;
    }
    if (!base_ || base_->scheme != "file") {
      state_ = State::Path;
      --p_;
      return std::nullopt;
    }
    url_.host = base_->host;
    url_.path_segments = base_->path_segments;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != eof) {
      url_.query.reset();
      // A drive letter at the current position starts a new path instead of shortening the base's
      // path.
      if (!starts_with_windows_drive_letter(from_pointer()))
        shorten_path(url_);
      else
        url_.path_segments.clear();
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  Failure file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return std::nullopt;
    }
    if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_segments.empty() &&
          is_normalized_windows_drive_letter(base_->path_segments[0]))
        url_.path_segments.push_back(base_->path_segments[0]);
    }
    state_ = State::Path;
    --p_;
    return std::nullopt;
  }

  Failure file_host(int c) {
    if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    // Stepping back lets Path or PathStart re-read the terminator. For a drive letter, buffer_ is
    // kept, so Path completes "C|" as the first segment and normalises it to "C:".
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x" names a drive, not a host: the buffer goes on to the path as it is.
      state_ = State::Path;
      return std::nullopt;
    }
    if (buffer_.empty()) {
      url_.host = "";
    } else {
      auto parsed = parse_host(buffer_, false);
      if (!parsed) return parsed.error();
      // "localhost" becomes the empty host.
      url_.host = *parsed == "localhost" ? "" : std::move(*parsed);
      buffer_.clear();
    }
    state_ = State::PathStart;
    return std::nullopt;
  }

  Failure path_start(int c) {
    if (special()) {
      state_ = State::Path;
      // Special schemes consume one leading slash or backslash; non-special ones only "/", and at
      // the end they keep an empty path.
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != eof) {
      state_ = State::Path;
      if (c != '/') --p_;
    }
    return std::nullopt;
  }

  // Each byte is escaped into buffer_ until a delimiter completes the segment. ".." drops the last
  // segment and, when no slash follows, adds an empty one: segments [a,b] and ".." at the end give
  // [a,""], which is "/a/".
  Failure path(int c) {
    if (c != eof && c != '?' && c != '#' && !is_slash(c)) {
      percent_encode(buffer_, static_cast<unsigned char>(c), path_set);
      return std::nullopt;
    }
    auto& segments = url_.path_segments;
    if (is_double_dot(buffer_)) {
      shorten_path(url_);
      if (!is_slash(c)) segments.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!is_slash(c)) segments.emplace_back();
    } else {
      // Only the first segment of a file URL is normalised to "X:".
      if (url_.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      segments.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') start_query();
    if (c == '#') start_fragment();
    return std::nullopt;
  }

  Failure opaque_path(int c) {
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c == ' ') {
      // A space right before the query or fragment is escaped so that it survives serialisation.
      const auto rest = remaining();
      url_.opaque_path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
    } else if (c != eof) {
      percent_encode(url_.opaque_path, static_cast<unsigned char>(c), c0_control_set);
    }
    return std::nullopt;
  }

  Failure query(int c) {
    if (c != eof && c != '#') {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    // The whole query is encoded at once. start_query set url_.query before this state, so it
    // holds a value; special schemes also escape "'".
    percent_encode(*url_.query, buffer_, special() ? special_query_set : query_set);
    buffer_.clear();
    if (c == '#') start_fragment();
    return std::nullopt;
  }

  Failure fragment(int c) {
    if (c != eof) percent_encode(*url_.fragment, static_cast<unsigned char>(c), fragment_set);
    return std::nullopt;
  }
};

}  // namespace

// Each segment gets a leading "/"; no segments give "".
std::string Url::path() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path_segments) out += "/" + segment;
  return out;
}

std::string Url::hostname() const { return host.value_or(""); }

// The userinfo appears only when a username or password is set. A default port was already dropped
// by the parser, so any port present is printed.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    // Keeps "//x" in a host-less path from reading back as an authority.
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// base may be null; then only absolute input parses, and anything else fails with "missing
// scheme".
std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

}  // namespace kvib::url
