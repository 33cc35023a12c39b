/*
 * Lists disks by delegating to device::linux::list_read_only with the stored roots.
 */
#include "core/device/platform_enumerator.hpp"

namespace kvib {

std::expected<std::vector<DeviceCandidate>, Error> PlatformEnumerator::list() const {
  return device::linux::list_read_only(roots_);
}

}  // namespace kvib
