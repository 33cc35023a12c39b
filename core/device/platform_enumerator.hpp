// The live disk list of this machine, for the desktop application and the helper alike.
#pragma once

#include <expected>
#include <utility>
#include <vector>

#include "core/device.hpp"
#include "core/device/linux.hpp"
#include "core/error.hpp"
#include "core/helper.hpp"

namespace kvib {

// Enumerates the machine's whole disks afresh on every call (device::linux::list_read_only), so
// two calls may differ when a disk comes or goes between them; keeps nothing else. Fails only
// when the disk folder of sysfs cannot be read, with Io.
class PlatformEnumerator final : public DeviceEnumerator {
 public:
  PlatformEnumerator() = default;
  // Reads another tree than the running system's, for tests.
  explicit PlatformEnumerator(device::linux::Roots roots) : roots_(std::move(roots)) {}

  [[nodiscard]] std::expected<std::vector<DeviceCandidate>, Error> list() const override;

 private:
  device::linux::Roots roots_;
};

}  // namespace kvib
