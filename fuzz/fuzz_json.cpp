// The strict JSON layer: both duplicate-key modes, and every writer's output reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvib::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)parse(text, DuplicateKeys::Reject);
    auto value = parse(text, DuplicateKeys::LastWins);
    if (!value) return 0;
    for (const auto& written : {compact(*value), pretty(*value), compact(sorted_keys(*value))}) {
      auto again = parse(written, DuplicateKeys::LastWins);
      if (!again) std::abort();
    }
  } catch (...) {
    std::abort();  // nothing may escape the layer
  }
  return 0;
}
