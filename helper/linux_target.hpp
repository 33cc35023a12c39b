// The raw backend's checks of a job's target beyond its preflight rules: the image must fit the
// disk before a byte of it is read, and the disk must still be the confirmed one, seen afresh
// from the helper's own device source, right before it is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/device/identity.hpp"
#include "core/device/linux.hpp"
#include "core/error.hpp"
#include "core/helper.hpp"
#include "core/job.hpp"

namespace kvib::linux_target {

// A disk as the kernel knows it: its device number and, where the kernel gives one, its disk
// sequence number. A descriptor is that disk when both agree (the number alone can come back
// for another stick plugged in under the same name).
struct KernelDisk {
  device::linux::DevNumber dev;
  std::optional<std::uint64_t> diskseq;
  bool operator==(const KernelDisk&) const = default;
};

// `DeviceRejected` with the policy's `TooSmall` text when the job's `expected_size` exceeds its
// target's size: such an image could never be written whole, and hashing it first (a sparse
// file of exabytes) would only hold the service.
[[nodiscard]] std::expected<void, Error> image_fits_target(const WriteJob& job);

// A fresh list from `devices`, in which the one disk `target` names must be the same whole disk
// (its kernel name) and still carry the target's identity, on USB and no system disk. Answers
// that disk's identity as listed now; otherwise the re-validation's error (`DeviceGone`,
// `DeviceIdentityMismatch`, `DeviceAmbiguous`, `RejectedSystem`, `RejectedNotUsb`), or
// `DeviceIdentityMismatch` when another disk now carries the identity.
[[nodiscard]] std::expected<DeviceIdentity, Error> still_the_target(const DeviceIdentity& target,
                                                                    const DeviceSnapshot& devices);

}  // namespace kvib::linux_target
