// The request reader and the record readers: any bytes give a value or an error, and whatever is
// read writes back to a text that reads again as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/device.hpp"
#include "core/json.hpp"
#include "core/protocol.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    if (auto request = protocol::parse_request(text)) {
      require(request->v == 1);
      if (auto written = protocol::request_to_json(*request)) {
        auto again = protocol::parse_request(*written);
        require(again && *again == *request);
      }
    } else {
      require(request.error().kind() == Error::Kind::Protocol);
    }
    if (auto event = protocol::parse_event(text)) {
      auto again = protocol::parse_event(protocol::event_to_json(*event));
      require(again && *again == *event);
      (void)render(*event);
    }
    if (auto list = json::read_text<std::vector<DeviceCandidate>>(text)) {
      auto again = json::read_text<std::vector<DeviceCandidate>>(device::candidates_to_json(*list));
      require(again && *again == *list);
      for (const auto& c : *list) {
        (void)c.display_name();
        (void)c.identity.stable_id();
        (void)render(c);
      }
    }
  } catch (...) {
    std::abort();
  }
  return 0;
}
