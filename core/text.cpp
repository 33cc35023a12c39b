#include "core/text.hpp"


namespace kvib::text {

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (next != args.end() && tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += *next++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

namespace {

// What a lead byte allows: the sequence length (0: not a lead byte) and the range of the second
// byte (Unicode table 3-7).
struct Lead {
  std::size_t length;
  unsigned char second_lo, second_hi;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes at the start of s that form one code point, or that one U+FFFD replaces when they do not
// (the lead byte and as many following bytes as could still have begun a well-formed sequence).
struct Step {
  std::size_t length;
  bool well_formed;
};

Step step_at(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const Lead lead = lead_of(byte(0));
  if (lead.length == 1) return {1, true};
  if (lead.length == 0) return {1, false};
  if (s.size() < 2 || byte(1) < lead.second_lo || byte(1) > lead.second_hi) return {1, false};
  std::size_t n = 2;
  while (n < lead.length && n < s.size() && is_continuation(byte(n))) ++n;
  return {n, n == lead.length};
}

}  // namespace

std::size_t char_length_at(std::string_view bytes) { return step_at(bytes).length; }

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Step step = step_at(bytes);
    if (!step.well_formed) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = step_at(bytes);
    if (step.well_formed)
      out.append(bytes.substr(0, step.length));
    else
      out += "\xEF\xBF\xBD";
    bytes.remove_prefix(step.length);
  }
  return out;
}

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of one well-formed sequence.
char32_t decode(std::string_view seq) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  static constexpr char32_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = byte(0) & lead_mask[seq.size()];
  for (std::size_t i = 1; i < seq.size(); ++i) c = (c << 6) | (byte(i) & 0x3F);
  return c;
}

// Length of the white-space character that starts s, or 0.
std::size_t white_space_at(std::string_view s) {
  const Step step = step_at(s);
  return step.well_formed && is_white_space(decode(s.substr(0, step.length))) ? step.length : 0;
}

// Length of the white-space character that ends s, or 0: the last character starts at the last
// byte that is not a continuation byte, at most four bytes back.
std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    if (is_continuation(static_cast<unsigned char>(s[s.size() - n]))) continue;
    const std::string_view last = s.substr(s.size() - n);
    return white_space_at(last) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = white_space_at(bytes);
    if (n == 0) break;
    bytes.remove_prefix(n);
  }
  while (!bytes.empty()) {
    const std::size_t n = white_space_before_end(bytes);
    if (n == 0) break;
    bytes.remove_suffix(n);
  }
  return bytes;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace kvib::text
