// A disk source holding one fixed list: the confirmation gate's dry run and the helper's fixture.
#pragma once

#include <utility>
#include <vector>

#include "core/device.hpp"
#include "core/helper.hpp"

namespace kvib {

// Answers a fresh copy of the list it was built with, in order, on every call; never fails.
class MockEnumerator final : public DeviceEnumerator {
 public:
  explicit MockEnumerator(std::vector<DeviceCandidate> devices) : devices_(std::move(devices)) {}
  [[nodiscard]] std::expected<std::vector<DeviceCandidate>, Error> list() const override { return devices_; }

 private:
  std::vector<DeviceCandidate> devices_;
};

}  // namespace kvib
