#include "helper/linux_raw.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

#include "core/device/platform_enumerator.hpp"
#include "core/linux/fd.hpp"
#include "core/linux/process.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/write.hpp"
#include "helper/linux_authorize.hpp"
#include "helper/linux_read_back.hpp"
#include "helper/linux_target.hpp"
#include "kvib/settings.hpp"

namespace kvib {
namespace {

constexpr std::size_t chunk_size = std::size_t{1} << 20;
// Page-aligned: more than the memory alignment any block device asks of direct transfers.
constexpr std::align_val_t chunk_alignment{4096};
constexpr const char* umount_program = "/usr/bin/umount";


// The one zero-filled chunk buffer of a write.
class ChunkBuffer {
 public:
  ChunkBuffer() : data_(new (chunk_alignment) std::byte[chunk_size]()) {}
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { ::operator delete[](data_, chunk_alignment); }
  std::byte* data() { return data_; }

 private:
  std::byte* data_;
};

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// ---- the copy and the read-back --------------------------------------------------------------

// A full chunk of the image; its end before `n` bytes is an error.
std::expected<void, Error> read_exact(int fd, std::byte* buf, std::size_t n) {
  const auto got = KVIB_TRY(map_error(linux::read_exact(fd, {buf, n}), io_from_error));
  if (got < n) return std::unexpected(Error::Io("failed to fill whole buffer"));
  return {};
}

// Drops the device's cached pages so that the next read comes from the device. BLKFLSBUF
// writes back and invalidates the block device's own cache; DONTNEED covers what it leaves.
std::expected<void, Error> drop_cached_pages(int fd) {
  if (::ioctl(fd, BLKFLSBUF, 0) != 0) return std::unexpected(io_from_errno(errno));
  if (int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); err != 0)
    return std::unexpected(io_from_errno(err));
  return {};
}

// fsync, where EINVAL and ENOTTY only say that the file cannot be synced, then the cache drop.
std::expected<void, Error> flush_device(int fd) {
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTTY) return std::unexpected(io_from_errno(errno));
  return drop_cached_pages(fd);
}

// The device's logical block size (BLKSSZGET): the unit of its direct transfers.
std::expected<std::size_t, Error> logical_block_size(int device) {
  int size = 0;
  if (::ioctl(device, BLKSSZGET, &size) != 0) return std::unexpected(io_from_errno(errno));
  if (size <= 0) return std::unexpected(Error::Io("device reports no logical block size"));
  return static_cast<std::size_t>(size);
}

// Writes one chunk to the device opened with O_DIRECT. Whole blocks go straight from the
// buffer; a piece shorter than a block (only ever the image's end) cannot be a direct transfer,
// so it follows through the page cache on the same descriptor: a second exclusive open would
// be refused.
std::expected<void, Error> write_chunk(int device, std::span<const std::byte> chunk, std::size_t block) {
  const std::size_t whole = chunk.size() - chunk.size() % block;
  if (whole > 0) KVIB_TRY(write::write_all(device, chunk.first(whole)));
  if (whole == chunk.size()) return {};
  const int flags = ::fcntl(device, F_GETFL);
  if (flags < 0 || ::fcntl(device, F_SETFL, flags & ~O_DIRECT) != 0) return std::unexpected(io_from_errno(errno));
  return write::write_all(device, chunk.subspan(whole));
}

}  // namespace

// ---- the backend -----------------------------------------------------------------------------

namespace {

// One rule of the preflight: it passes or refuses the target with its error.
struct Rule {
  bool (*passes)(const LinuxRawBackend&, const DeviceIdentity&);
  Error (*refusal)();
};

const Rule common_rules[] = {
    {[](const LinuxRawBackend&, const DeviceIdentity& t) { return !t.is_system; }, Error::RejectedSystem},
    {[](const LinuxRawBackend&, const DeviceIdentity& t) { return t.bus == Bus::Usb; }, Error::RejectedNotUsb},
    // The developer's working disk is never written, whatever the rules.
    {[](const LinuxRawBackend&, const DeviceIdentity& t) { return t.serial != settings::lab_ssd_serial; },
     Error::DeviceIdentityMismatch},
};

const Rule purchaser_rules[] = {
    {[](const LinuxRawBackend&, const DeviceIdentity& t) { return !identity::has_no_serial(t.serial); },
     Error::DeviceIdentityMismatch},
    {[](const LinuxRawBackend& b, const DeviceIdentity& t) { return b.expect_serial.empty() || b.expect_serial == t.serial; },
     Error::DeviceIdentityMismatch},
    {[](const LinuxRawBackend& b, const DeviceIdentity& t) { return b.expect_size == 0 || b.expect_size == t.size; },
     Error::DeviceIdentityMismatch},
    {[](const LinuxRawBackend&, const DeviceIdentity& t) { return t.size != 0; }, Error::DeviceIdentityMismatch},
};

// Lab rules admit the designated test stick and nothing else.
const Rule lab_rules[] = {
    {[](const LinuxRawBackend& b, const DeviceIdentity& t) { return t.serial == b.expect_serial; }, Error::DeviceIdentityMismatch},
    {[](const LinuxRawBackend&, const DeviceIdentity& t) { return t.serial.size() == 16 && t.serial == settings::test_stick_serial; },
     Error::DeviceIdentityMismatch},
    {[](const LinuxRawBackend&, const DeviceIdentity& t) { return t.size == settings::test_stick_size; },
     Error::DeviceIdentityMismatch},
    {[](const LinuxRawBackend& b, const DeviceIdentity&) { return b.expect_size == settings::test_stick_size; },
     Error::DeviceIdentityMismatch},
};

std::expected<void, Error> apply(std::span<const Rule> rules, const LinuxRawBackend& b, const DeviceIdentity& t) {
  for (const auto& rule : rules)
    if (!rule.passes(b, t)) return std::unexpected(rule.refusal());
  return {};
}

}  // namespace

std::expected<std::string, Error> LinuxRawBackend::preflight(const DeviceIdentity& target) const {
  KVIB_TRY(apply(common_rules, *this, target));
  KVIB_TRY(apply(purchaser ? std::span<const Rule>(purchaser_rules) : std::span<const Rule>(lab_rules), *this, target));
  if (!target.mac_bsd_name) return std::unexpected(Error::DeviceIdentityMismatch());
  return device_path(*target.mac_bsd_name);
}

std::expected<std::string, Error> LinuxRawBackend::device_path(std::string_view bsd_name) const {
  auto name = trim(bsd_name);
  if (!device::linux::is_whole_disk(name, roots)) return std::unexpected(Error::RejectedNotUsb());
  if (KVIB_TRY(device::linux::holds_root(name, roots))) return std::unexpected(Error::RejectedSystem());
  return (dev_folder / name).string();
}

std::expected<std::string, Error> LinuxRawBackend::write_and_verify(const WriteJob& job, std::span<const std::byte>,
                                                                    const CancelFlag& cancel,
                                                                    const ProgressSink& progress) {
  return write_job(job, cancel, progress);
}

std::expected<std::string, Error> LinuxRawBackend::write_job(const WriteJob& job, const CancelFlag& cancel,
                                                             const ProgressSink& progress) {
  KVIB_TRY(preflight(job.target));
  if (!allow_real_write) return std::unexpected(Error::WriteStoppedBeforeDeviceOpen());
  KVIB_TRY(linux_target::image_fits_target(job));
  const PlatformEnumerator disks_under_roots(roots);
  const DeviceSnapshot& source = devices ? *devices : disks_under_roots;
  // The question names the disk as it is listed now, not as the request describes it, and a
  // yes holds for that disk alone.
  std::optional<linux_target::KernelDisk> consented;
  {
    const auto listed = KVIB_TRY(linux_target::still_the_target(job.target, source));
    const auto path = KVIB_TRY(preflight(listed));
    const auto disk = KVIB_TRY(linux_raw::kernel_disk(listed, roots));
    consented = KVIB_TRY(linux_authorize::require_consent(linux_authorize::disk_details(listed, path), disk));
  }
  progress(WritePhase{WritePhase::CheckingImage{}});
  // One open for the check and the copy: what was checked is what is written.
  const auto image = KVIB_TRY(write::open_image(job.image_path));
  KVIB_TRY(write::check_image(image.get(), job.expected_sha256, job.expected_size));
  // The image check can take minutes: the disk is listed afresh and judged as it is now, just
  // before it is touched.
  const auto live = KVIB_TRY(linux_target::still_the_target(job.target, source));
  const auto path = KVIB_TRY(preflight(live));
  // The name can be taken over by another disk at any moment: the disk is held open from here
  // on, and every descriptor of it is checked to be the listed disk before it is relied on.
  // Nothing is opened by name after the exclusive open's check.
  const auto pinned = KVIB_TRY(linux_raw::open_listed_disk(path, O_RDONLY, live, roots));
  // A stick put in place of the one the user was asked about, however alike, is not written.
  if (consented) KVIB_TRY(linux_raw::check_disk(pinned.get(), *consented));
  KVIB_TRY(linux_raw::unmount_disk(trim(*live.mac_bsd_name), roots));
  const auto device = KVIB_TRY(linux_raw::open_listed_disk(path, linux_raw::write_open_flags, live, roots));
  progress(WritePhase{WritePhase::Writing{0, job.expected_size}});
  KVIB_TRY(linux_raw::copy_image(image.get(), device.get(), job.expected_size, cancel, progress));
  progress(WritePhase{WritePhase::Written{}});
  progress(WritePhase{WritePhase::Verifying{}});
  auto digest = KVIB_TRY(linux_raw::verify_device(device.get(), job.expected_size, job.expected_sha256));
  progress(WritePhase{WritePhase::Verified{}});
  return digest;
}

namespace linux_raw {

std::expected<void, Error> unmount_disk(std::string_view name, const device::linux::Roots& roots) {
  auto mounts = KVIB_TRY(device::linux::mounts_of_disk(name, roots));
  // Later lines of mountinfo sit on top of earlier ones, so they come off first.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    // Unmounting one copy of a shared mount unmounts its peers too; a mount that has gone
    // meanwhile is not asked for again, where umount would fail with "not mounted".
    auto still = KVIB_TRY(device::linux::mounts_of_disk(name, roots));
    if (std::find(still.begin(), still.end(), *it) == still.end()) continue;
    auto outcome = KVIB_TRY(map_error(linux::run_program(umount_program, {it->mount_point.string()}), io_from_error));
    if (!outcome.succeeded())
      return std::unexpected(Error::Io(text::fill("unmountDisk failed: {}", {text::to_valid_utf8(outcome.err)})));
  }
  return {};
}

std::expected<linux_target::KernelDisk, Error> kernel_disk(const DeviceIdentity& listed,
                                                           const device::linux::Roots& roots) {
  if (!listed.mac_bsd_name) return std::unexpected(Error::DeviceIdentityMismatch());
  const auto devs = device::linux::disk_dev_numbers(trim(*listed.mac_bsd_name), roots);
  if (devs.empty()) return std::unexpected(Error::DeviceIdentityMismatch());
  return linux_target::KernelDisk{devs.front(), listed.diskseq};
}

std::expected<void, Error> check_disk(int fd, const linux_target::KernelDisk& disk) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_from_errno(errno));
  if (!S_ISBLK(st.st_mode) || disk.dev != device::linux::DevNumber{major(st.st_rdev), minor(st.st_rdev)})
    return std::unexpected(Error::DeviceIdentityMismatch());
  // A disk pulled and another plugged in may come back with the same name and number; only the
  // sequence number tells them apart. A list without one comes from a kernel that has none.
  if (!disk.diskseq) return {};
  std::uint64_t seq = 0;
  if (::ioctl(fd, BLKGETDISKSEQ, &seq) != 0 || seq != *disk.diskseq)
    return std::unexpected(Error::DeviceIdentityMismatch());
  return {};
}

std::expected<void, Error> check_listed_disk(int fd, const DeviceIdentity& listed, const device::linux::Roots& roots) {
  return check_disk(fd, KVIB_TRY(kernel_disk(listed, roots)));
}

std::expected<linux::UniqueFd, Error> open_listed_disk(const std::string& device_path, int flags,
                                                       const DeviceIdentity& listed, const device::linux::Roots& roots) {
  auto fd = KVIB_TRY(map_error(linux::open_file(device_path.c_str(), flags), [&](std::error_code ec) {
    return Error::Io(text::fill("open {}: {}", {device_path, ec.message()}));
  }));
  KVIB_TRY(check_listed_disk(fd.get(), listed, roots));
  return fd;
}

std::expected<void, Error> copy_image(int image, int device, std::uint64_t total, const CancelFlag& cancel,
                                      const ProgressSink& progress) {
  if (::lseek(image, 0, SEEK_SET) < 0 || ::lseek(device, 0, SEEK_SET) < 0) return std::unexpected(io_from_errno(errno));
  const auto block = KVIB_TRY(logical_block_size(device));
  ChunkBuffer buffer;
  for (std::uint64_t done = 0; done < total;) {
    if (cancel.load(std::memory_order_acquire)) {
      progress(WritePhase{WritePhase::Cancelled{}});
      return std::unexpected(Error::WriteCancelled());
    }
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, total - done));
    KVIB_TRY(read_exact(image, buffer.data(), n));
    KVIB_TRY(write_chunk(device, {buffer.data(), n}, block));
    done += n;
    progress(WritePhase{WritePhase::Writing{done, total}});
  }
  return flush_device(device);
}

std::expected<std::string, Error> verify_device(int device, std::uint64_t total, std::string_view expected_sha256) {
  // Buffered reads with the cache dropped behind them read a stick back faster than direct
  // ones; the cache is dropped first, so every byte comes from the device.
  const int flags = ::fcntl(device, F_GETFL);
  if (flags < 0 || ::fcntl(device, F_SETFL, flags & ~O_DIRECT) != 0) return std::unexpected(io_from_errno(errno));
  if (::lseek(device, 0, SEEK_SET) < 0) return std::unexpected(io_from_errno(errno));
  KVIB_TRY(drop_cached_pages(device));
  auto digest = KVIB_TRY(linux_read_back::sha256_of_first(device, total));
  if (digest != expected_sha256) return std::unexpected(Error::VerifyMismatch(std::string(expected_sha256), digest));
  return digest;
}

}  // namespace linux_raw
}  // namespace kvib
