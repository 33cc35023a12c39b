/*
 * Checks a write job's target twice: its declared image size against the disk's, before anything
 * is read, and by a fresh re-validation of the confirmed disk.
 */
#include "helper/linux_target.hpp"

#include "core/policy.hpp"
#include "core/result.hpp"

namespace kvib::linux_target {

std::expected<void, Error> image_fits_target(const WriteJob& job) {
  if (job.expected_size <= job.target.size) return {};
  return std::unexpected(
      Error::DeviceRejected(render(RejectReason{RejectReason::TooSmall{job.target.size, job.expected_size}})));
}

std::expected<DeviceIdentity, Error> still_the_target(const DeviceIdentity& target, const DeviceSnapshot& devices) {
  const auto live = KVIB_TRY(devices.list());
  auto match = KVIB_TRY(identity::revalidate_against_live(target, live));
  // The re-validated match may be another disk that now carries the identity; only the same kernel
  // name counts as the target.
  if (match.identity.mac_bsd_name != target.mac_bsd_name) return std::unexpected(Error::DeviceIdentityMismatch());
  return std::move(match.identity);
}

}  // namespace kvib::linux_target
