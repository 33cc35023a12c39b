// The JSON text of one USB stick record, as the page would pass it to the dry-run commands.
#pragma once

#include <cstdint>
#include <string>

#include "core/device.hpp"
#include "core/json.hpp"

namespace kvib::test {

inline std::string usb_disk_json(std::uint64_t size) {
  DeviceIdentity id = DeviceIdentity::make("KVIBTRANSIT00001", "SanDisk", "Ultra", size, Bus::Usb, false);
  id.mac_bsd_name = "sdb";
  json::Value v;
  to_json(v, DeviceCandidate::from_identity(std::move(id)));
  return json::compact(v);
}

}  // namespace kvib::test
