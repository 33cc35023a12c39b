/*
 * Builds the diagnostic text forms. quote repairs a string's UTF-8, then turns it into a
 * double-quoted literal with escapes. Record builds `Name { field: value, ... }` one field at a
 * time. It holds only the bare name until a field is added, and finish closes the braces only when
 * a field was added.
 */
#include "core/debug_form.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace kvib::debug {

namespace {

// Decodes one code point of well-formed UTF-8 at the start of s; sets len to its byte count.
char32_t decode(std::string_view s, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The lead byte keeps only its payload bits: 0x7F >> len leaves 5 bits for a 2-byte lead, 4 for
  // 3 and 3 for 4. For example 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Covers the C0 controls, DEL and the C1 range U+0080 to U+009F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

std::string quote(std::string_view raw) {
  // decode handles only well-formed UTF-8, so the text is repaired before any character is
  // decoded.
  const std::string valid = text::to_valid_utf8(raw);
  std::string_view s = valid;
  std::string out = "\"";
  while (!s.empty()) {
    std::size_t len = 0;
    const char32_t cp = decode(s, len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          // Other characters keep their own bytes instead of being re-encoded from cp.
          out.append(s.substr(0, len));
        }
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

Record& Record::field(std::string_view name, std::string rendered) {
  // The first field opens the braces and each later one adds a comma separator.
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
  out_ += rendered;
  return *this;
}

std::string Record::finish() const { return has_fields_ ? out_ + " }" : out_; }

}  // namespace kvib::debug
