#include "core/device/linux.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/device/identity.hpp"
#include "core/linux/fd.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace kvib::device::linux {

namespace fs = std::filesystem;

namespace {

// sysfs attributes are at most one page; nothing we read comes close.
constexpr std::size_t attribute_limit = 4096;

// The block layer counts `size` in 512-byte sectors whatever the disk's logical block size.
constexpr std::uint64_t sector_bytes = 512;

// ---- reading sysfs files ----

// One sysfs attribute file: its text without the newline the kernel ends it with, or nothing when
// the file is missing or unreadable.
std::optional<std::string> read_attribute(const fs::path& file) {
  auto fd = kvib::linux::open_file(file.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text(attribute_limit, '\0');
  const auto used = kvib::linux::read_exact(fd->get(), std::as_writable_bytes(std::span(text)));
  if (!used) return std::nullopt;
  text.resize(*used);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Hexadecimal digits only, no "0x": the form the USB core writes its ids in.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "MAJOR:MINOR", as `dev` files and the third field of mountinfo write it.
std::optional<DevNumber> parse_dev(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto major = text::parse_decimal<std::uint32_t>(s.substr(0, colon));
  auto minor = text::parse_decimal<std::uint32_t>(s.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return DevNumber{*major, *minor};
}

std::string trim_trailing_blanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The entries of a folder, none when it cannot be read. A folder that changes while it is read
// (a disk going away) gives what was read so far.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// ---- one attribute, one helper ----

// Block layer: `<disk>/size`, in 512-byte sectors. 0 when missing, odd, or too large in bytes.
std::uint64_t disk_size_bytes(const fs::path& disk) {
  auto sectors = text::parse_decimal<std::uint64_t>(read_attribute(disk / "size").value_or(""));
  if (!sectors || *sectors > UINT64_MAX / sector_bytes) return 0;
  return *sectors * sector_bytes;
}

// Block layer: `<disk>/diskseq` (Linux 5.15 on): the number the kernel gave this disk when it
// set it up, never given to another one while the machine runs.
std::optional<std::uint64_t> disk_sequence_number(const fs::path& disk) {
  return text::parse_decimal<std::uint64_t>(read_attribute(disk / "diskseq").value_or(""));
}

// Block layer: `<disk>/removable`, "1" for media the drive can lose (card readers, some sticks).
bool disk_not_removable(const fs::path& disk) { return read_attribute(disk / "removable") == "0"; }

// Driver core: `<dir>/dev`, the device number of a block device or partition.
std::optional<DevNumber> dev_number(const fs::path& dir) { return parse_dev(read_attribute(dir / "dev").value_or("")); }

// SCSI: `device/vendor` and `device/model` of the disk, padded with blanks to 8 and 16 bytes by
// the INQUIRY data they come from. Also the NVMe controller's `model`. Empty when missing.
std::string device_text(const fs::path& device, std::string_view attribute) {
  auto raw = read_attribute(device / attribute);
  return raw ? text::to_valid_utf8(trim_trailing_blanks(*raw)) : std::string();
}

// USB core: `serial` of a USB device, the string descriptor the kernel has decoded to UTF-8.
// Empty when the device reports none.
std::string usb_serial(const fs::path& usb_device) {
  return text::to_valid_utf8(read_attribute(usb_device / "serial").value_or(""));
}

// USB core: `idVendor` or `idProduct`, four hexadecimal digits. Only the low 16 bits count, as
// the id is a 16-bit field; anything but hexadecimal digits is no id at all.
std::optional<std::uint16_t> usb_id(const fs::path& usb_device, std::string_view attribute) {
  auto value = parse_hex(read_attribute(usb_device / attribute).value_or(""));
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value & 0xFFFF);
}

// Driver core: the name of the bus or class a device folder belongs to (its `subsystem` link).
std::string subsystem_of(const fs::path& dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(dir / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

// libata: every ATA port has a folder ataN with its `ata_port` class folder inside.
bool is_ata_port(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "ata_port", ec);
}

// USB core: a USB device (not an interface) carries `idVendor`.
bool is_usb_device(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "idVendor", ec);
}

// ---- where a disk hangs ----

// The folders from the disk's `device` (its real path) up to, not including, `top` (the real
// path of `<sysfs>/devices`), nearest first. Empty for a disk without a device (loop, zram).
std::vector<fs::path> device_ancestry(const fs::path& disk, const fs::path& top) {
  std::error_code ec;
  if (top.empty()) return {};
  fs::path p = fs::canonical(disk / "device", ec);
  if (ec) return {};
  std::vector<fs::path> chain;
  while (p != top && p.has_relative_path()) {
    if (std::mismatch(top.begin(), top.end(), p.begin(), p.end()).first != top.end()) break;  // outside it
    chain.push_back(p);
    p = p.parent_path();
  }
  return chain;
}

// Subsystems of a disk's device that name its protocol when no USB device is above it.
struct SubsystemProtocol {
  std::string_view subsystem;
  std::string_view protocol;
};
constexpr SubsystemProtocol subsystem_protocols[] = {
    {"nvme", "NVMe"},            // a controller's namespace
    {"nvme-subsystem", "NVMe"},  // a multipath namespace head
};

std::string protocol_without_usb(const std::vector<fs::path>& ancestry) {
  if (ancestry.empty()) return "";
  std::string subsystem = subsystem_of(ancestry.front());
  for (const auto& entry : subsystem_protocols)
    if (entry.subsystem == subsystem) return std::string(entry.protocol);
  if (std::any_of(ancestry.begin(), ancestry.end(), is_ata_port)) return "SATA";
  return "";
}

// ---- device numbers and mounts ----

// The holders of a block device or partition: the devices stacked on it (`holders/` links).
void add_with_holders(const fs::path& dir, std::vector<DevNumber>& devs, int depth) {
  auto dev = dev_number(dir);
  if (!dev || std::find(devs.begin(), devs.end(), *dev) != devs.end()) return;
  devs.push_back(*dev);
  if (depth == 0) return;  // a fixture can loop; real stacks are a few levels deep
  for (const auto& holder : entries_of(dir / "holders")) add_with_holders(holder, devs, depth - 1);
}

constexpr int holder_depth = 8;

// A partition folder sits inside its disk's folder, is named after the disk ("sda1",
// "nvme0n1p1") and has a `partition` attribute. The name test spares a look into each of the
// disk's attribute files.
bool is_partition(const fs::path& dir, const std::string& disk_name) {
  std::error_code ec;
  return dir.filename().string().starts_with(disk_name) && fs::exists(dir / "partition", ec);
}

std::vector<DevNumber> dev_numbers_of(const fs::path& disk) {
  std::vector<DevNumber> devs;
  add_with_holders(disk, devs, holder_depth);
  if (devs.empty()) return devs;
  std::vector<fs::path> partitions;
  for (const auto& entry : entries_of(disk))
    if (is_partition(entry, disk.filename().string())) partitions.push_back(entry);
  std::sort(partitions.begin(), partitions.end());
  for (const auto& p : partitions) add_with_holders(p, devs, holder_depth);
  return devs;
}

// mountinfo escapes blank, tab, newline and backslash in paths as a backslash and three octal digits.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool octal = s[i] == '\\' && i + 3 < s.size() &&
                 std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// proc(5) mountinfo: "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE
// SUPER_OPTIONS". A line that does not have this shape is left out.
std::optional<Mount> parse_mount_line(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(std::move(f));
  auto dash = std::find(fields.begin(), fields.end(), "-");
  if (fields.size() < 6 || dash - fields.begin() < 6 || fields.end() - dash < 3) return std::nullopt;
  auto dev = parse_dev(fields[2]);
  if (!dev) return std::nullopt;
  return Mount{*dev, unescape_octal(fields[4]), unescape_octal(*(dash + 1)), unescape_octal(*(dash + 2))};
}

bool is_root_mount(const Mount& m) { return m.mount_point == "/"; }

// FUSE lets a user mount anything under a source name of their choosing.
bool is_fuse(std::string_view fstype) { return fstype == "fuse" || fstype.starts_with("fuse."); }

bool is_one_of(const DevNumber& dev, std::span<const DevNumber> devs) {
  return std::find(devs.begin(), devs.end(), dev) != devs.end();
}

// The number of the block device a filesystem on an anonymous device number (major 0: btrfs,
// which can span several devices) was mounted from: its source node's, looked up under the
// device root. None for FUSE, for a source that is no absolute path, and for anything but a
// block device node.
std::optional<DevNumber> source_node_number(const Mount& m, const fs::path& device_root) {
  if (m.dev.major != 0 || is_fuse(m.fstype) || !m.source.starts_with('/')) return std::nullopt;
  const fs::path node = device_root / fs::path(m.source).relative_path();
  auto number = kvib::linux::block_device_number(node.c_str());
  if (!number) return std::nullopt;
  return DevNumber{number->first, number->second};
}

// The one rule of which disk a mount belongs to: its device number, or for an anonymous number
// its source node's, is the disk's, a partition's or a holder's.
bool belongs_to(const Mount& m, std::span<const DevNumber> devs, const fs::path& device_root) {
  if (is_one_of(m.dev, devs)) return true;
  const auto node = source_node_number(m, device_root);
  return node && is_one_of(*node, devs);
}

bool any_root_mount(std::span<const Mount> mounts, std::span<const DevNumber> devs, const fs::path& device_root) {
  return std::any_of(mounts.begin(), mounts.end(),
                     [&](const Mount& m) { return is_root_mount(m) && belongs_to(m, devs, device_root); });
}

// ---- one disk ----

// The candidate for disk `name` of `size` bytes, read from its folder `disk`.
DeviceCandidate candidate_for(const std::string& name, const fs::path& disk, std::uint64_t size,
                              const fs::path& devices_top, std::span<const Mount> mounts, const fs::path& device_root) {
  DeviceIdentity id;
  id.scheme = "kvib-1";
  id.size = size;

  auto ancestry = device_ancestry(disk, devices_top);
  auto usb = std::find_if(ancestry.begin(), ancestry.end(), is_usb_device);
  bool on_usb = usb != ancestry.end();
  if (on_usb) {
    id.serial = usb_serial(*usb);
    id.vendor_id = usb_id(*usb, "idVendor");
    id.product_id = usb_id(*usb, "idProduct");
  }
  id.vendor = device_text(disk / "device", "vendor");
  id.product = device_text(disk / "device", "model");
  std::string protocol = on_usb ? "USB" : protocol_without_usb(ancestry);
  id.bus = protocol_to_bus(protocol);

  bool internal = !on_usb && disk_not_removable(disk);
  auto devs = dev_numbers_of(disk);
  id.is_system = internal || any_root_mount(mounts, devs, device_root);
  id.mac_bsd_name = name;
  id.diskseq = disk_sequence_number(disk);

  return DeviceCandidate::from_identity(std::move(id));
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<DeviceCandidate>, Error> list_read_only(const Roots& roots) {
  const fs::path block = roots.sysfs / "block";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return std::unexpected(Error::Io(text::fill("cannot list {}: {}", {block.string(), ec.message()})));
  std::sort(names.begin(), names.end());

  // Without mountinfo no disk can be seen to hold "/"; internal disks are still system disks.
  auto mounts = read_mounts(roots).value_or(std::vector<Mount>{});

  fs::path devices_top = fs::canonical(roots.sysfs / "devices", ec);

  std::vector<DeviceCandidate> out;
  for (const auto& name : names) {
    if (!is_plain_name(name)) continue;
    // A disk without medium (an unused loop device, an empty card reader) is left out.
    std::uint64_t size = disk_size_bytes(block / name);
    if (size == 0) continue;
    out.push_back(candidate_for(name, block / name, size, devices_top, mounts, roots.device_root));
  }
  return out;
}

bool is_whole_disk(std::string_view name, const Roots& roots) {
  if (!is_plain_name(name)) return false;
  std::error_code ec;
  return fs::is_directory(roots.sysfs / "block" / name, ec);
}

std::vector<DevNumber> disk_dev_numbers(std::string_view name, const Roots& roots) {
  if (!is_whole_disk(name, roots)) return {};
  return dev_numbers_of(roots.sysfs / "block" / name);
}

std::expected<std::vector<Mount>, Error> read_mounts(const Roots& roots) {
  // Through the descriptor layer, so no child started meanwhile inherits the file.
  const auto content = kvib::linux::read_file(roots.mountinfo.c_str());
  if (!content)
    return std::unexpected(
        Error::Io(text::fill("cannot read {}: {}", {roots.mountinfo.string(), content.error().message()})));
  std::vector<Mount> mounts;
  for (std::size_t start = 0; start < content->size();) {
    const std::size_t end = std::min(content->find('\n', start), content->size());
    if (auto m = parse_mount_line(content->substr(start, end - start))) mounts.push_back(std::move(*m));
    start = end + 1;
  }
  return mounts;
}

std::vector<Mount> mounts_on(std::span<const Mount> mounts, std::span<const DevNumber> devs, const Roots& roots) {
  std::vector<Mount> out;
  for (const auto& m : mounts)
    if (belongs_to(m, devs, roots.device_root)) out.push_back(m);
  return out;
}

std::expected<std::vector<Mount>, Error> mounts_of_disk(std::string_view name, const Roots& roots) {
  auto mounts = KVIB_TRY(read_mounts(roots));
  auto devs = disk_dev_numbers(name, roots);
  return mounts_on(mounts, devs, roots);
}

std::expected<bool, Error> holds_root(std::string_view name, const Roots& roots) {
  auto mounts = KVIB_TRY(read_mounts(roots));
  auto devs = disk_dev_numbers(name, roots);
  return any_root_mount(mounts, devs, roots.device_root);
}

}  // namespace kvib::device::linux
