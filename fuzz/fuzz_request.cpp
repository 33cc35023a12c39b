// The dispatcher over any request text, with one attached USB stick that the seed requests aim
// at and the backend that stops before a device: exactly one result event for every input, and
// a failed one always carries an error code.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/device/mock_enumerator.hpp"
#include "core/helper.hpp"

namespace {

kvib::DeviceCandidate attached_stick() {
  kvib::DeviceCandidate c;
  c.identity = kvib::DeviceIdentity::make("FUZZ0001", "Fuzz", "Stick", 16'008'609'792, kvib::Bus::Usb, false);
  c.identity.vendor_id = 0x1234;
  c.identity.product_id = 0x5678;
  c.identity.mac_bsd_name = "sdb";
  c.id = c.identity.stable_id();
  c.vendor = c.identity.vendor;
  c.product = c.identity.product;
  c.serial = c.identity.serial;
  c.size = c.identity.size;
  c.bus = kvib::Bus::Usb;
  c.is_usb = true;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kvib::MockEnumerator devices({attached_stick()});
  kvib::RealDeviceBackend backend;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto event = kvib::helper::dispatch_json_with_writer(text, devices, backend);
    const auto* result = event.result();
    if (result == nullptr) std::abort();
    if (!result->ok && (!result->error || !result->message)) std::abort();
    if (result->ok && (result->error || !result->resolved_device)) std::abort();
    (void)kvib::protocol::event_to_json(event);
  } catch (...) {
    std::abort();  // nothing may escape the dispatcher
  }
  return 0;
}
