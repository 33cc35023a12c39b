// How both programs describe a disk: the listing record, its derived texts, and the interface
// every source of the live disk list implements.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/identity.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace kvib {

// One listed disk. A listing fills the copies from the identity, but a candidate read from JSON may
// carry copies that differ; each operation says which fields it reads.
struct DeviceCandidate {
  std::string id;  // the identity's stable id at listing time
  std::string vendor;
  std::string product;
  std::string serial;
  std::uint64_t size = 0;
  Bus bus = Bus::Other;
  bool is_system = false;
  bool is_usb = false;  // the bus was USB at listing time
  DeviceIdentity identity;

  // The candidate a listing makes of a disk: every copy taken from the identity, `id` its stable
  // id, `is_usb` whether its bus is USB.
  static DeviceCandidate from_identity(DeviceIdentity identity);

  // "<vendor> <product> · <size label> · USB" (or "non-USB" when `is_usb` is false); texts as
  // they stand, nothing trimmed.
  std::string display_name() const;

  bool operator==(const DeviceCandidate&) const = default;
};

std::string render(const DeviceCandidate& candidate);
void to_json(json::Value& out, const DeviceCandidate& candidate);

// A source of the live disk list (the dispatcher's DeviceSnapshot).
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  [[nodiscard]] virtual std::expected<std::vector<DeviceCandidate>, Error> list() const = 0;
};

namespace device {

// A byte count with one decimal in GiB or MiB (each threshold belongs to the larger unit, ties to
// the even digit), or in bytes below 1 MiB: "1.0 MiB", "14.9 GiB", "1048575 B".
std::string size_label(std::uint64_t bytes);

// The bus named by a device-protocol text, ASCII case ignored and nothing trimmed: "usb" → Usb;
// "sata", "serial-ata" → Sata; "nvme", "pcie", "pci-express" → Nvme; "thunderbolt" →
// Thunderbolt; anything else → Other.
Bus protocol_to_bus(std::string_view protocol);

// A candidate list as compact JSON.
std::string candidates_to_json(const std::vector<DeviceCandidate>& candidates);

}  // namespace device
}  // namespace kvib

namespace kvib::json {
template <>
struct Reader<DeviceCandidate> {
  [[nodiscard]] static Read<DeviceCandidate> read(const Value& v);
};
}  // namespace kvib::json
