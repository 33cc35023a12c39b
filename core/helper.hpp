// The helper's request dispatcher and the disk source it takes its live list from.
#pragma once

#include <expected>
#include <vector>

#include "core/device.hpp"
#include "core/error.hpp"

namespace kvib {

// The dispatcher's source of the live disk list.
class DeviceSnapshot {
 public:
  virtual ~DeviceSnapshot() = default;
  virtual std::expected<std::vector<DeviceCandidate>, Error> list() const = 0;
};

}  // namespace kvib
