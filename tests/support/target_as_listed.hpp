// The disk list a raw backend takes again before it opens the device, for tests and benchmarks
// that write a loop device: the job's target as the dispatcher listed it, as a helper started
// with a fixture would see it.
#pragma once

#include <expected>
#include <vector>

#include "core/device/identity.hpp"
#include "core/error.hpp"
#include "core/helper.hpp"
#include "core/job.hpp"

namespace kvib::fixture {

class TargetAsListed final : public DeviceSnapshot {
 public:
  explicit TargetAsListed(const WriteJob& job) : job_(job) {}
  std::expected<std::vector<DeviceCandidate>, Error> list() const override {
    return std::vector{DeviceCandidate::from_identity(job_.target)};
  }

 private:
  const WriteJob& job_;
};

}  // namespace kvib::fixture
