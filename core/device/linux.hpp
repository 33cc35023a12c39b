// The Linux reading of the machine's disks: the live whole-disk list from sysfs, and the facts
// about one disk (is it a whole disk, what of it is mounted, does it hold "/") that the list and
// the raw-device backend share. Read-only throughout: no device is opened, nothing is changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.hpp"
#include "core/error.hpp"

// g++ and clang in GNU mode predefine `linux` as 1, which would turn the namespace below into
// `namespace 1`. The build uses strict C++23 where it is not defined; this keeps a GNU-mode
// translation unit working too. Nothing should rely on that old macro; `__linux__` stays.
#undef linux

namespace kvib::device::linux {

// Where the machine is read from. Tests point them at a small fixture tree.
struct Roots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  // The folder that stands for "/" where a mount's source path ("/dev/sdb") is looked up.
  std::filesystem::path device_root = "/";
};

// A block device number as the kernel's `dev` files and mountinfo write it ("8:17").
struct DevNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const DevNumber&) const = default;
};

// One line of mountinfo, reduced to what the callers need. The mount point has its octal escapes
// ("\040" for a blank) undone.
struct Mount {
  DevNumber dev;  // the filesystem's device number; major 0 for an anonymous one (btrfs, tmpfs)
  std::filesystem::path mount_point;
  std::string fstype;  // "ext4", "btrfs", "fuse.sshfs"
  std::string source;  // the filesystem's source as mounted ("/dev/sdb1"), escapes undone
  bool operator==(const Mount&) const = default;
};

// Every whole disk in `<sysfs>/block` with a non-zero size, sorted by kernel name, as candidates
// (USB serial and ids from the nearest USB device above the disk, vendor and model with SCSI's
// blank padding trimmed, internal when neither USB nor removable, system when internal or when it
// holds "/" as `holds_root` says, the kernel's disk sequence number where it has one). Nothing
// about one disk fails the call, and an unreadable mountinfo only means no disk is seen to hold "/"; only an unreadable `<sysfs>/block` gives Io.
[[nodiscard]] std::expected<std::vector<DeviceCandidate>, Error> list_read_only(const Roots& roots = {});

// True when `name` is a kernel whole-disk name ("sdb") present in `<sysfs>/block`. An empty name,
// a path, "." or "..", and a partition ("sdb1", which sysfs lists only under its disk) are not.
bool is_whole_disk(std::string_view name, const Roots& roots = {});

// The device numbers that stand for disk `name`: the disk's own, then each partition's by name,
// each followed by those of the devices stacked on it (device-mapper, md: the `holders` folders),
// without repeats. Empty when `name` is not a whole disk.
std::vector<DevNumber> disk_dev_numbers(std::string_view name, const Roots& roots = {});

// Every mounted filesystem in `<mountinfo>`, in its order (a mount comes after the mount it sits
// on, so unmount from the back). Io when the file cannot be read.
[[nodiscard]] std::expected<std::vector<Mount>, Error> read_mounts(const Roots& roots = {});

// The mounts that belong to one of `devs`, in the order of `mounts`: their device number is one
// of them, or, for an anonymous number (major 0, as btrfs shows) outside FUSE, their source is
// an absolute path to a block device node, under `roots.device_root`, whose number is one of them.
std::vector<Mount> mounts_on(std::span<const Mount> mounts, std::span<const DevNumber> devs, const Roots& roots = {});

// The mounted filesystems that belong (as `mounts_on` says) to disk `name`, one of its partitions
// or a device stacked on them, in mountinfo order. Io when mountinfo cannot be read.
[[nodiscard]] std::expected<std::vector<Mount>, Error> mounts_of_disk(std::string_view name, const Roots& roots = {});

// True when the filesystem mounted at "/" belongs (as `mounts_on` says) to disk `name`, one of
// its partitions or a device stacked on them. Io when mountinfo cannot be read.
[[nodiscard]] std::expected<bool, Error> holds_root(std::string_view name, const Roots& roots = {});

}  // namespace kvib::device::linux
