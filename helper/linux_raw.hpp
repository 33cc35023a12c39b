// The raw-device write backend: the only code of the system that opens a disk for writing. It
// checks the confirmed target once more against its own expectations, unmounts the disk, copies
// the image to the whole-disk block device, flushes it and hashes what the device gives back.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/device/identity.hpp"
#include "core/device/linux.hpp"
#include "core/error.hpp"
#include "core/helper.hpp"
#include "core/job.hpp"
#include "core/linux/fd.hpp"
#include "core/write.hpp"
#include "helper/linux_target.hpp"

namespace kvib {

// Writes a job's image to the disk its target names. The four rule fields are set once by the
// helper's entry: `expect_serial` empty and `expect_size` 0 mean no expectation; `purchaser`
// false means lab rules (only the designated test stick); `allow_real_write` false stops every
// write after the preflight, before the image is read or the device opened.
class LinuxRawBackend final : public WriteBackend {
 public:
  std::string expect_serial;
  std::uint64_t expect_size = 0;
  bool purchaser = true;
  bool allow_real_write = false;
  // Where the disk facts are read and the device nodes are; tests point them at fixtures.
  device::linux::Roots roots;
  std::filesystem::path dev_folder = "/dev";
  // The helper's device source, listed afresh right before the device is opened; absent, the
  // disks under `roots`. Not owned: the helper keeps both for its whole life.
  const DeviceSnapshot* devices = nullptr;

  // Always 2: a real-device backend.
  std::uint8_t kind() const override { return 2; }

  // Ignores the bytes and runs `write_job`: the device is always written from the image file.
  [[nodiscard]] std::expected<std::string, Error> write_and_verify(const WriteJob& job, std::span<const std::byte> image,
                                                     const CancelFlag& cancel,
                                                     const ProgressSink& progress) override;

  // Preflight; the image's size against the disk's; the requester's consent
  // (`linux_authorize::require_consent`) for the disk as listed then; the image check; the disk
  // listed again and judged by the preflight as it is now; the disk opened and checked to be the
  // listed one (`open_listed_disk`) and the one the consent was for, unmounted, opened
  // exclusively and checked again; copy, flush and
  // read-back through that one descriptor. The image is opened once,
  // with the requester's rights (`write::open_image`), and checked and copied from that one
  // descriptor. Answers the SHA-256 of the device's first `expected_size` bytes as read back from
  // the device itself.
  [[nodiscard]] std::expected<std::string, Error> write_job(const WriteJob& job, const CancelFlag& cancel,
                                              const ProgressSink& progress) override;

  // The target's identity against the system disk, USB, lab work SSD, purchaser or lab rules,
  // then its whole-disk name; answers the block device path to write.
  [[nodiscard]] std::expected<std::string, Error> preflight(const DeviceIdentity& target) const;

  // "/dev/" + the trimmed whole-disk name. A name that is empty, a path, a partition or no disk in
  // sysfs is `RejectedNotUsb`; the disk that holds "/" is `RejectedSystem`.
  [[nodiscard]] std::expected<std::string, Error> device_path(std::string_view bsd_name) const;
};

namespace linux_raw {

// Unmounts every mount that belongs to the disk `name` as `device::linux::mounts_on` says (its
// partitions and the devices stacked on them included; a btrfs mounted at several places is one
// line each), top mounts first, each with "/usr/bin/umount". A failure is `Io`
// "unmountDisk failed: {}" with umount's whole standard error.
[[nodiscard]] std::expected<void, Error> unmount_disk(std::string_view name, const device::linux::Roots& roots = {});

// How the disk is opened for the copy: exclusively (O_EXCL on a block device claims it, so a
// disk that is mounted or held by anyone is refused) and for direct transfers (O_DIRECT: the
// image does not pass through the page cache, no user's working set is pushed out, and no
// gigabytes of dirty pages wait for the flush), never created or truncated.
inline constexpr int write_open_flags = O_RDWR | O_EXCL | O_DIRECT;

// The listed disk `listed` as the kernel knows it now: the device number sysfs gives for its
// name (`dev`) and the list's disk sequence number. `DeviceIdentityMismatch` when it has no name
// or sysfs no number for it.
[[nodiscard]] std::expected<linux_target::KernelDisk, Error> kernel_disk(const DeviceIdentity& listed,
                                                                         const device::linux::Roots& roots = {});

// `DeviceIdentityMismatch` unless the open descriptor `fd` is the disk `disk`: a block device
// of its number and, when it has a disk sequence number, whose BLKGETDISKSEQ is that number.
[[nodiscard]] std::expected<void, Error> check_disk(int fd, const linux_target::KernelDisk& disk);

// `check_disk` against the listed disk `listed` (`kernel_disk`).
[[nodiscard]] std::expected<void, Error> check_listed_disk(int fd, const DeviceIdentity& listed,
                                                           const device::linux::Roots& roots = {});

// `device_path` opened with `flags` and checked by `check_listed_disk`. A failed open is `Io`
// "open <path>: <reason>".
[[nodiscard]] std::expected<linux::UniqueFd, Error> open_listed_disk(const std::string& device_path, int flags,
                                                                     const DeviceIdentity& listed,
                                                                     const device::linux::Roots& roots = {});

// Copies the first `total` bytes of the open image, from its start, to the open device (opened
// with `write_open_flags`) from offset 0 in 1 MiB chunks, checking `cancel` before each chunk
// and sending `Writing` after each, then flushes the device and its cached pages. A last piece
// shorter than the device's logical block is the one part that goes through the cache. Bytes
// beyond `total` are not touched.
[[nodiscard]] std::expected<void, Error> copy_image(int image, int device, std::uint64_t total,
                                                    const CancelFlag& cancel, const ProgressSink& progress);

// SHA-256 of the device's first `total` bytes read back through the same descriptor (buffered,
// after its cached pages are dropped, and dropped from the cache as they are read);
// `VerifyMismatch` unless it equals `expected_sha256` byte for byte.
[[nodiscard]] std::expected<std::string, Error> verify_device(int device, std::uint64_t total,
                                                              std::string_view expected_sha256);

}  // namespace linux_raw
}  // namespace kvib
