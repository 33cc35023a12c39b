#include "helper/linux_raw.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.hpp"
#include "core/linux/requester.hpp"
#include "kvib/settings.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/process.hpp"
#include "tests/support/target_as_listed.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_phases.hpp"

namespace kvib {
namespace {

namespace fs = std::filesystem;
using fixture::LoopDevice;
using fixture::read_file;
using fixture::render_phase;
using fixture::run;
using fixture::TargetAsListed;
using fixture::TempDir;
using fixture::write_file;
constexpr std::uint64_t MiB = 1 << 20;

// ---- small real-system fixtures -------------------------------------------------------------

// "" when equal; otherwise where two byte strings part, so a failure does not print megabytes.
std::string difference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  auto at = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin();
  return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) + ", first difference at byte " +
         std::to_string(at);
}

using fixture::random_bytes;

std::string sha256_of(const fs::path& file) { return checksum::sha256_file(file).value().sha256; }

// A filesystem made on a device and mounted on a folder; unmounted on destruction if still there.
class Mounted {
 public:
  Mounted(std::string device, fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    made_ = run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", device}).status == 0 &&
            run({"mount", "-o", "ro", device, at_.string()}).status == 0;
  }
  ~Mounted() {
    if (is_mounted()) run({"umount", at_.string()});
  }
  bool made() const { return made_; }
  const fs::path& at() const { return at_; }
  bool is_mounted() const {
    struct stat here {}, parent {};
    return ::stat(at_.c_str(), &here) == 0 && ::stat(at_.parent_path().c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
  }

 private:
  fs::path at_;
  bool made_ = false;
};

// Counts the opens of a device node, so a test can tell "refused before open" from "untouched".
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& node) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, node.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  int opens() const {
    alignas(inotify_event) char buf[4096];
    int count = 0;
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      count += static_cast<int>(static_cast<std::size_t>(n) / sizeof(inotify_event));
    return count;
  }

 private:
  int fd_;
};

// Which of a block device's pages are in the page cache, seen with mincore through a mapping
// held for the probe's life: the mapping keeps the device open, and so its cache, which the
// kernel drops at the last close.
class PageCacheProbe {
 public:
  PageCacheProbe(const std::string& node, std::uint64_t size) : fd_(::open(node.c_str(), O_RDONLY)), size_(size) {
    if (fd_ >= 0) map_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  }
  ~PageCacheProbe() {
    if (map_ != MAP_FAILED) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return map_ != MAP_FAILED; }
  // How many pages of the first `length` bytes are cached.
  std::size_t cached_pages(std::uint64_t length) const {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((length + page - 1) / page);
    if (length == 0 || ::mincore(map_, length, resident.data()) != 0) return 0;
    return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
  }

 private:
  int fd_;
  std::uint64_t size_;
  void* map_ = MAP_FAILED;
};

// The progress a write of `size` bytes sends when it succeeds: one Writing value per chunk of
// 1 MiB, the last one whatever its size.
std::vector<std::string> phases_of_a_write(std::uint64_t size) {
  std::vector<std::string> out{"CheckingImage"};
  const auto writing = [&](std::uint64_t done) { out.push_back("Writing " + std::to_string(done) + "/" + std::to_string(size)); };
  writing(0);
  for (std::uint64_t done = 0; done < size;) writing(done = std::min(done + MiB, size));
  out.insert(out.end(), {"Written", "Verifying", "Verified"});
  return out;
}

// One loop device, one image, a purchaser backend with real writes on and a recording sink.
class RawWrite : public ::testing::Test {
 protected:
  void attach(std::uint64_t device_size, bool partitions = false, std::uint32_t sector_size = 0) {
    KVIB_SKIP_UNLESS(fixture::Need::root, fixture::Need::mount_namespace, fixture::Need::loop_devices);
    // Whatever these tests mount stays in this process: once per process, before any mount.
    static const std::string namespace_error = fixture::enter_private_mount_namespace();
    ASSERT_EQ(namespace_error, "");
    std::string why;
    loop = LoopDevice::attach(dir.path() / "backing", device_size, why, '\xA5', partitions, sector_size);
    ASSERT_TRUE(loop) << why;
    backend.allow_real_write = true;
    backend.devices = &listed;
    job.target = DeviceIdentity::make("STICK0001", "Acme", "Stick", device_size, Bus::Usb, false);
    job.target.mac_bsd_name = loop->name();
  }

  void image(const std::string& bytes) {
    job.image_path = dir.path() / "image.img";
    write_file(job.image_path, bytes);
    job.expected_size = bytes.size();
    job.expected_sha256 = sha256_of(job.image_path);
  }

  std::expected<std::string, Error> write() {
    return backend.write_job(job, cancel, [this](const WritePhase& p) {
      phases.push_back(render_phase(p));
      if (on_phase) on_phase(p);
    });
  }

  // A stranger opens the images some tests put here.
  TempDir dir{"kvib", fixture::reachable_temp_parent()};
  std::unique_ptr<LoopDevice> loop;
  LinuxRawBackend backend;
  WriteJob job;
  TargetAsListed listed{job};
  CancelFlag cancel{false};
  std::vector<std::string> phases;
  std::function<void(const WritePhase&)> on_phase;
};

// ---- writes on real loop devices ------------------------------------------------------------

TEST_F(RawWrite, WritesAnImageOfOddSizeAndLeavesTheRestOfTheDeviceUntouched) {
  attach(8 * MiB);
  if (!loop) return;
  auto bytes = random_bytes(2 * MiB + MiB / 2 + 123, 1);
  image(bytes);

  auto digest = write();

  ASSERT_TRUE(digest) << digest.error().debug();
  EXPECT_EQ(*digest, job.expected_sha256);
  EXPECT_EQ(difference(read_file(loop->backing(), 0, bytes.size()), bytes), "");
  EXPECT_EQ(difference(read_file(loop->backing(), bytes.size()), std::string(8 * MiB - bytes.size(), '\xA5')), "");
}

// Sizes around the device's logical block on devices of 512 and 4096 bytes a block (ISOs are
// multiples of 2048, so 4K sticks get a last piece shorter than a block): whole blocks go
// straight to the device, the piece after them through the page cache on the same descriptor.
TEST_F(RawWrite, WritesEverySizeOnDevicesOfEitherBlockSize) {
  struct Case {
    std::uint32_t sector;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {512, {0, 2 * MiB + MiB / 2, MiB + 511, 300}},
      {4096, {0, 2 * MiB + 2048, 3 * MiB + 4096 + 123, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("sector size " + std::to_string(c.sector));
    attach(4 * MiB, false, c.sector);
    if (!loop) return;
    ASSERT_EQ(run({"blockdev", "--getss", loop->path()}).out, std::to_string(c.sector) + "\n");
    for (const auto size : c.sizes) {
      SCOPED_TRACE("size " + std::to_string(size));
      write_file(loop->backing(), std::string(4 * MiB, '\xA5'));
      const auto bytes = random_bytes(size, static_cast<unsigned>(size));
      image(bytes);
      phases.clear();

      auto digest = write();

      ASSERT_TRUE(digest) << digest.error().debug();
      EXPECT_EQ(*digest, job.expected_sha256);
      EXPECT_EQ(phases, phases_of_a_write(size));
      EXPECT_EQ(difference(read_file(loop->backing(), 0, size), bytes), "");
      EXPECT_EQ(difference(read_file(loop->backing(), size), std::string(4 * MiB - size, '\xA5')), "");
    }
    loop.reset();
  }
}

// The copy writes around the page cache, and the read-back drops what it read: while the device
// is held open (so the kernel keeps its cache), no more than the page of a last piece shorter
// than a block is cached during the copy, and nothing of the image after the read-back.
TEST_F(RawWrite, CopyAndReadBackLeaveTheImageOutOfThePageCache) {
  attach(16 * MiB, false, 4096);
  if (!loop) return;
  const std::uint64_t size = 12 * MiB + 2048;
  image(random_bytes(size, 11));
  PageCacheProbe probe(loop->path(), 16 * MiB);
  ASSERT_TRUE(probe.ready()) << "cannot map " << loop->path();
  std::size_t most_while_copying = 0, after_read_back = 0;
  on_phase = [&](const WritePhase& p) {
    if (std::holds_alternative<WritePhase::Writing>(p.as))
      most_while_copying = std::max(most_while_copying, probe.cached_pages(size));
    if (std::holds_alternative<WritePhase::Verified>(p.as)) after_read_back = probe.cached_pages(size);
  };

  auto digest = write();

  ASSERT_TRUE(digest) << digest.error().debug();
  EXPECT_LE(most_while_copying, 1u);
  EXPECT_EQ(after_read_back, 0u);
}

// A stick that says it holds more than it does (here: it ends after 1.5 MiB) fails the copy at
// the write the device refuses, with the system's text; nothing is read back.
TEST_F(RawWrite, AWriteTheDeviceRefusesEndsTheCopy) {
  attach(MiB + MiB / 2);
  if (!loop) return;
  job.target.size = 4 * MiB;
  image(random_bytes(3 * MiB, 12));

  auto digest = write();

  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), Error::Io("No space left on device"));
  EXPECT_EQ(phases, (std::vector<std::string>{"CheckingImage", "Writing 0/3145728", "Writing 1048576/3145728"}));
}

TEST_F(RawWrite, SendsTheProgressSequence) {
  attach(4 * MiB);
  if (!loop) return;
  image(random_bytes(2 * MiB + MiB / 2, 2));

  ASSERT_TRUE(write());

  EXPECT_EQ(phases, (std::vector<std::string>{"CheckingImage", "Writing 0/2621440", "Writing 1048576/2621440",
                                               "Writing 2097152/2621440", "Writing 2621440/2621440", "Written",
                                               "Verifying", "Verified"}));
}

// The device's pages are put in the cache with the written bytes and held there by an open
// descriptor (the last close of a block device drops its cache), then the backing file is
// changed beneath them: only a read that goes to the device sees the change.
TEST_F(RawWrite, ReadBackComesFromTheDeviceNotThePageCache) {
  attach(4 * MiB);
  if (!loop) return;
  auto bytes = random_bytes(MiB + 4097, 3);
  image(bytes);
  auto changed = bytes;
  changed[5000] ^= 0x01;
  write_file(dir.path() / "changed.img", changed);
  int holder = -1;
  on_phase = [&](const WritePhase& p) {
    if (!std::holds_alternative<WritePhase::Verifying>(p.as)) return;
    holder = ::open(loop->path().c_str(), O_RDONLY);
    std::string cached(bytes.size(), '\0');
    ASSERT_EQ(::pread(holder, cached.data(), cached.size(), 0), static_cast<ssize_t>(cached.size()));
    EXPECT_EQ(difference(cached, bytes), "");
    int fd = ::open(loop->backing().c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, &changed[5000], 1, 5000), 1);
    ::close(fd);
  };

  auto digest = write();
  ::close(holder);

  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), Error::VerifyMismatch(job.expected_sha256, sha256_of(dir.path() / "changed.img")));
}

TEST_F(RawWrite, UnmountsAMountedPartitionBeforeWriting) {
  attach(24 * MiB, /*partitions=*/true);
  if (!loop) return;
  if (run({"addpart", loop->path(), "1", "2048", "32768"}).status != 0)
    GTEST_SKIP() << "the kernel did not add a partition to " << loop->path();
  Mounted mount(loop->partition(1), dir.path() / "mount point");  // a blank, escaped in mountinfo
  ASSERT_TRUE(mount.made());
  auto bytes = random_bytes(3 * MiB, 4);
  image(bytes);

  auto digest = write();

  ASSERT_TRUE(digest) << digest.error().debug();
  EXPECT_FALSE(mount.is_mounted());
  EXPECT_EQ(difference(read_file(loop->backing(), 0, bytes.size()), bytes), "");
}

// Below a shared mount that is bound elsewhere, the stick's filesystem shows in mountinfo once
// for each copy, and unmounting one copy takes the other with it. The mounts live in a private
// mount namespace of this test process, so nothing propagates to the machine's own.
TEST_F(RawWrite, UnmountsAFilesystemSeenTwiceThroughASharedMount) {
  attach(8 * MiB);
  if (!loop) return;
  ASSERT_EQ(fixture::enter_private_mount_namespace(), "");
  const auto shared = dir.path() / "shared";
  const auto bound = dir.path() / "bound";
  fs::create_directories(shared);
  fs::create_directories(bound);
  ASSERT_EQ(run({"mount", "-t", "tmpfs", "tmpfs", shared.string()}).status, 0);
  ASSERT_EQ(run({"mount", "--make-shared", shared.string()}).status, 0);
  ASSERT_EQ(run({"mount", "--bind", shared.string(), bound.string()}).status, 0);
  {
    Mounted mount(loop->path(), shared / "stick");
    ASSERT_TRUE(mount.made());
    ASSERT_TRUE(fs::exists(bound / "stick" / "lost+found")) << "the mount did not reach the bound copy";
    auto bytes = random_bytes(3 * MiB, 9);
    image(bytes);

    auto digest = write();

    ASSERT_TRUE(digest) << digest.error().debug();
    EXPECT_FALSE(mount.is_mounted());
    EXPECT_EQ(difference(read_file(loop->backing(), 0, bytes.size()), bytes), "");
  }
  run({"umount", bound.string()});
  run({"umount", shared.string()});
}

// A btrfs on the stick, mounted at two places as a desktop may mount it: mountinfo shows both
// lines with an anonymous device number and the stick as their source. Both come off, and the
// stick is written.
TEST_F(RawWrite, UnmountsEveryMountOfABtrfsOnTheStick) {
  attach(32 * MiB);
  if (!loop) return;
  ASSERT_EQ(run({"mkfs.btrfs", "-q", "-f", "--mixed", loop->path()}).status, 0);
  const fs::path places[] = {dir.path() / "pool", dir.path() / "pool again"};
  for (const auto& at : places) {
    fs::create_directories(at);
    ASSERT_EQ(run({"mount", "-t", "btrfs", loop->path(), at.string()}).status, 0) << at;
  }
  struct Unmount {
    const fs::path* places;
    ~Unmount() {
      for (int i = 0; i < 2; ++i) (void)run({"umount", places[i].string()});
    }
  } unmount_left{places};
  const auto mounted = [](const fs::path& at) {
    struct stat here {}, parent {};
    return ::stat(at.c_str(), &here) == 0 && ::stat(at.parent_path().c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev && major(here.st_dev) == 0;
  };
  for (const auto& at : places) ASSERT_TRUE(mounted(at)) << at << " is not a btrfs on an anonymous number";
  auto bytes = random_bytes(3 * MiB, 14);
  image(bytes);

  auto digest = write();

  ASSERT_TRUE(digest) << digest.error().debug();
  for (const auto& at : places) EXPECT_FALSE(mounted(at)) << at;
  const std::string mountinfo = read_file("/proc/self/mountinfo");
  EXPECT_EQ(mountinfo.find(" - btrfs " + loop->path() + " "), std::string::npos) << mountinfo;
  EXPECT_EQ(difference(read_file(loop->backing(), 0, bytes.size()), bytes), "");
}

TEST_F(RawWrite, RefusesADiskThatCannotBeUnmounted) {
  attach(24 * MiB, /*partitions=*/true);
  if (!loop) return;
  if (run({"addpart", loop->path(), "1", "2048", "32768"}).status != 0)
    GTEST_SKIP() << "the kernel did not add a partition to " << loop->path();
  Mounted mount(loop->partition(1), dir.path() / "busy");
  ASSERT_TRUE(mount.made());
  int busy = ::open(mount.at().c_str(), O_RDONLY | O_DIRECTORY);  // keeps the filesystem in use
  image(random_bytes(3 * MiB, 5));
  auto before = sha256_of(loop->backing());

  auto digest = write();
  ::close(busy);

  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().display(), "I/O error: unmountDisk failed: umount: " + mount.at().string() + ": target is busy.\n");
  EXPECT_TRUE(mount.is_mounted());
  EXPECT_EQ(sha256_of(loop->backing()), before);
  EXPECT_EQ(phases, (std::vector<std::string>{"CheckingImage"}));
}

TEST_F(RawWrite, RefusesADiskThatSomeoneElseHoldsOpen) {
  attach(4 * MiB);
  if (!loop) return;
  image(random_bytes(MiB, 6));
  int holder = ::open(loop->path().c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(holder, 0);

  auto digest = write();
  ::close(holder);

  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), Error::Io("open " + loop->path() + ": Device or resource busy"));
  EXPECT_EQ(difference(read_file(loop->backing()), std::string(4 * MiB, '\xA5')), "");
}

// A stranger's link, flipped between a file of its own and a root-only one while the helper
// writes for that stranger: whatever the timing, the device gets the stranger's own bytes or
// nothing, since the image is opened once and with the stranger's rights.
TEST_F(RawWrite, LinkFlippedToAForeignFileNeverPutsItsBytesOnTheDevice) {
  attach(4 * MiB);
  if (!loop) return;
  ::chmod(dir.path().c_str(), 0755);
  const auto own = random_bytes(MiB + 17, 7);
  const auto secret = random_bytes(MiB + 17, 8);
  const fs::path own_file = dir.path() / "own.img", secret_file = dir.path() / "secret.img";
  write_file(own_file, own);
  ASSERT_EQ(::chown(own_file.c_str(), 65534, 65534), 0);
  write_file(secret_file, secret);
  ::chmod(secret_file.c_str(), 0600);
  job.image_path = dir.path() / "mine.img";
  job.expected_size = own.size();
  job.expected_sha256 = sha256_of(own_file);
  fs::create_symlink(own_file, job.image_path);

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path next = dir.path() / "next.img";
    for (int i = 0; !stop.load(); ++i) {
      fs::remove(next);
      fs::create_symlink(i % 2 ? secret_file : own_file, next);
      fs::rename(next, job.image_path);
    }
  });
  const linux::ActingFor stranger(linux::Requester{65534, 65534, {}, std::nullopt});
  const std::string untouched(own.size(), '\xA5');
  for (int attempt = 0; attempt < 40; ++attempt) {
    const auto digest = write();
    if (!digest) {
      EXPECT_EQ(digest.error(), Error::Io("Permission denied")) << attempt;
    }
    const std::string on_device = read_file(loop->backing(), 0, own.size());
    EXPECT_TRUE(on_device == own || on_device == untouched) << "attempt " << attempt << ": foreign bytes on the device";
  }
  stop = true;
  flipper.join();
}

TEST_F(RawWrite, CancelBeforeTheFirstChunkWritesNothing) {
  attach(4 * MiB);
  if (!loop) return;
  image(random_bytes(2 * MiB, 7));
  cancel.store(true);
  OpenWatch watch(loop->path());

  auto digest = write();

  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), Error::WriteCancelled());
  EXPECT_EQ(phases, (std::vector<std::string>{"CheckingImage", "Writing 0/2097152", "Cancelled"}));
  EXPECT_GT(watch.opens(), 0);
  EXPECT_EQ(difference(read_file(loop->backing()), std::string(4 * MiB, '\xA5')), "");
}

// Every refusal before the device is opened: the error, the progress sent, and no open at all.
TEST_F(RawWrite, RefusalsBeforeTheDeviceIsOpenedLeaveItUntouched) {
  attach(4 * MiB);
  if (!loop) return;
  image(random_bytes(MiB, 8));
  struct stat st {};
  ASSERT_EQ(::stat(loop->path().c_str(), &st), 0);
  auto fixture_mountinfo = dir.path() / "mountinfo";
  write_file(fixture_mountinfo, "1 0 " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
                                     " / / rw - ext4 " + loop->path() + " rw\n");
  const auto good_job = job;
  const auto good_backend = backend;
  auto flipped = job.expected_sha256;
  flipped[0] = flipped[0] == '0' ? '1' : '0';

  struct Case {
    const char* what;
    std::function<void(WriteJob&, LinuxRawBackend&)> change;
    Error error;
    std::vector<std::string> phases;
  } cases[] = {
      {"system disk", [](WriteJob& j, LinuxRawBackend&) { j.target.is_system = true; }, Error::RejectedSystem(), {}},
      {"the disk holding /", [&](WriteJob&, LinuxRawBackend& b) { b.roots.mountinfo = fixture_mountinfo; },
       Error::RejectedSystem(), {}},
      {"not USB", [](WriteJob& j, LinuxRawBackend&) { j.target.bus = Bus::Sata; }, Error::RejectedNotUsb(), {}},
      {"lab rules, not the test stick",
       [](WriteJob& j, LinuxRawBackend& b) {
         b.purchaser = false;
         b.expect_serial = j.target.serial;
         b.expect_size = j.target.size;
       },
       Error::DeviceIdentityMismatch(), {}},
      {"lab work SSD",
       [](WriteJob& j, LinuxRawBackend& b) { b.expect_serial = j.target.serial = std::string(settings::lab_ssd_serial); },
       Error::DeviceIdentityMismatch(), {}},
      {"no disk name", [](WriteJob& j, LinuxRawBackend&) { j.target.mac_bsd_name.reset(); },
       Error::DeviceIdentityMismatch(), {}},
      {"partition name", [](WriteJob& j, LinuxRawBackend&) { *j.target.mac_bsd_name += "p1"; }, Error::RejectedNotUsb(), {}},
      {"a path", [](WriteJob& j, LinuxRawBackend&) { j.target.mac_bsd_name = "/dev/" + *j.target.mac_bsd_name; },
       Error::RejectedNotUsb(), {}},
      {"empty name", [](WriteJob& j, LinuxRawBackend&) { j.target.mac_bsd_name = ""; }, Error::RejectedNotUsb(), {}},
      {"real writes off, no image",
       [](WriteJob& j, LinuxRawBackend& b) {
         b.allow_real_write = false;
         j.image_path = "/nonexistent/image.img";
       },
       Error::WriteStoppedBeforeDeviceOpen(), {}},
      {"image digest differs", [&](WriteJob& j, LinuxRawBackend&) { j.expected_sha256 = flipped; },
       Error::ImageHashMismatch(flipped, good_job.expected_sha256), {"CheckingImage"}},
      {"image size differs", [](WriteJob& j, LinuxRawBackend&) { j.expected_size += 1; },
       Error::SizeMismatch(MiB + 1, MiB), {"CheckingImage"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    job = good_job;
    backend = good_backend;
    c.change(job, backend);
    phases.clear();
    OpenWatch watch(loop->path());

    auto digest = write();

    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), c.error);
    EXPECT_EQ(phases, c.phases);
    EXPECT_EQ(watch.opens(), 0);
    EXPECT_EQ(difference(read_file(loop->backing()), std::string(4 * MiB, '\xA5')), "");
  }
}

// ---- rules on a fixture system --------------------------------------------------------------

// A sysfs tree with the whole disks sda (holding "/" through its partition sda2) and sdb.
class FixtureSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [dir, dev] : {std::pair{"block/sda", "8:0"}, {"block/sda/sda1", "8:1"}, {"block/sda/sda2", "8:2"},
                            {"block/sdb", "8:16"}, {"block/sdb/sdb1", "8:17"}}) {
      fs::create_directories(root.path() / dir);
      write_file(root.path() / dir / "dev", std::string(dev) + "\n");
    }
    for (auto part : {"block/sda/sda1", "block/sda/sda2", "block/sdb/sdb1"}) write_file(root.path() / part / "partition", "1\n");
    write_file(root.path() / "mountinfo", "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
    backend.roots = {root.path(), root.path() / "mountinfo"};
  }
  TempDir root;
  LinuxRawBackend backend;
};

TEST_F(FixtureSystem, DevicePathIsTheWholeDiskNode) {
  struct Case {
    const char* name;
    std::expected<std::string, Error> path;
  } cases[] = {
      {"sdb", "/dev/sdb"},
      {" \tsdb\n", "/dev/sdb"},
      {"sda", std::unexpected(Error::RejectedSystem())},
      {"sdb1", std::unexpected(Error::RejectedNotUsb())},
      {"/dev/sdb", std::unexpected(Error::RejectedNotUsb())},
      {"../block/sdb", std::unexpected(Error::RejectedNotUsb())},
      {"..", std::unexpected(Error::RejectedNotUsb())},
      {"", std::unexpected(Error::RejectedNotUsb())},
      {"sdc", std::unexpected(Error::RejectedNotUsb())},
  };
  for (const auto& c : cases) EXPECT_EQ(backend.device_path(c.name), c.path) << '"' << c.name << '"';
}

TEST_F(FixtureSystem, PreflightRules) {
  auto stick = [](std::string serial, std::uint64_t size) {
    auto id = DeviceIdentity::make(std::move(serial), "Acme", "Stick", size, Bus::Usb, false);
    id.mac_bsd_name = "sdb";
    return id;
  };
  const std::string designated(settings::test_stick_serial);
  const std::uint64_t designated_size = settings::test_stick_size;
  const std::string ssd(settings::lab_ssd_serial);
  const std::expected<std::string, Error> ok = "/dev/sdb";
  const auto mismatch = std::unexpected(Error::DeviceIdentityMismatch());

  struct Case {
    const char* what;
    bool purchaser;
    std::string expect_serial;
    std::uint64_t expect_size;
    DeviceIdentity target;
    std::expected<std::string, Error> result;
  } cases[] = {
      {"purchaser, no expectations", true, "", 0, stick("ANY1", 5), ok},
      {"purchaser, expectations met", true, "ANY1", 5, stick("ANY1", 5), ok},
      {"purchaser, empty serial", true, "", 0, stick("", 5), mismatch},
      {"purchaser, blanks for a serial", true, "", 0, stick(" \t ", 5), mismatch},
      {"purchaser, blanks for a serial, expected as such", true, " \t ", 0, stick(" \t ", 5), mismatch},
      {"purchaser, a serial with blanks around it", true, "", 0, stick(" ANY1 ", 5), ok},
      {"purchaser, other serial", true, "ANY1", 0, stick("any1", 5), mismatch},
      {"purchaser, other size", true, "", 6, stick("ANY1", 5), mismatch},
      {"purchaser, size 0", true, "", 0, stick("ANY1", 0), mismatch},
      {"purchaser, lab work SSD", true, ssd, 0, stick(ssd, 5), mismatch},
      {"lab, designated stick", false, designated, designated_size, stick(designated, designated_size), ok},
      {"lab, another stick", false, "ANY1", designated_size, stick("ANY1", designated_size), mismatch},
      {"lab, designated serial, other size", false, designated, designated_size, stick(designated, 5), mismatch},
      {"lab, no expected serial", false, "", designated_size, stick(designated, designated_size), mismatch},
      {"lab, other expected size", false, designated, 0, stick(designated, designated_size), mismatch},
  };
  for (const auto& c : cases) {
    backend.purchaser = c.purchaser;
    backend.expect_serial = c.expect_serial;
    backend.expect_size = c.expect_size;
    EXPECT_EQ(backend.preflight(c.target), c.result) << c.what;
  }

  auto system = stick("ANY1", 5);
  system.is_system = true;
  system.bus = Bus::Sata;
  backend.purchaser = true;
  EXPECT_EQ(backend.preflight(system), std::unexpected(Error::RejectedSystem())) << "system comes before bus";
}

}  // namespace
}  // namespace kvib
