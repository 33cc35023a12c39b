// The URL parser: any bytes, alone or against a base, give a URL or a reason; and a URL's href
// reads back to the same href.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace {

void require_idempotent(const kvib::url::Url& u) {
  const std::string href = u.href();
  auto again = kvib::url::parse(href);
  if (!again || again->href() != href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto bases = [] {
    std::array<kvib::url::Url, 3> out;
    const std::string_view texts[] = {"https://user@a.example:8443/b/c?d#e", "file:///C:/x/y", "sc://h/p/q"};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = *kvib::url::parse(texts[i]);
    return out;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    if (auto u = kvib::url::parse(text)) require_idempotent(*u);
    for (const auto& base : bases)
      if (auto u = kvib::url::parse(text, &base)) require_idempotent(*u);
  } catch (...) {
    std::abort();  // nothing may escape the parser
  }
  return 0;
}
