#include "tests/support/usb_sticks.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/support/system_error.hpp"

namespace kvib::fixture {

namespace fs = std::filesystem;

namespace {

constexpr const char* sys_block = "/sys/block";
constexpr const char* fixture_top = "/sys/devices/software";

std::string hex4(std::uint16_t v) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

// A fresh tmpfs over `dir`; an earlier one stays below it, out of sight.
std::string cover(const char* dir) {
  if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return system_error(std::string("tmpfs on ") + dir);
  return {};
}

// The USB device of stick `i` and the SCSI disk below it, as the kernel nests them:
// usbN/N-1 (the device: ids, serial) / N-1:1.0 (its interface) / host / target / lun.
fs::path write_device_tree(const UsbStickEntry& s, std::size_t i) {
  const std::string n = std::to_string(i + 1);
  const fs::path usb = fs::path(fixture_top) / "kvib-usb" / ("usb" + n) / (n + "-1");
  const fs::path lun = usb / (n + "-1:1.0") / ("host" + n) / ("target" + n + ":0:0") / (n + ":0:0:0");
  fs::create_directories(lun);
  write_file(usb / "idVendor", hex4(s.id_vendor) + "\n");
  write_file(usb / "idProduct", hex4(s.id_product) + "\n");
  // The USB core gives a device that reports no serial no `serial` file.
  if (!s.serial.empty()) write_file(usb / "serial", s.serial + "\n");
  write_file(lun / "vendor", s.vendor + "\n");
  write_file(lun / "model", s.model + "\n");
  return lun;
}

// The number the kernel gave the device (BLKGETDISKSEQ), read from the device itself since the
// real /sys/block may already be covered.
std::optional<std::uint64_t> disk_sequence_number(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::uint64_t diskseq = 0;
  const bool got = ::ioctl(fd, BLKGETDISKSEQ, &diskseq) == 0;
  ::close(fd);
  if (!got) return std::nullopt;
  return diskseq;
}

}  // namespace

UsbStickEntry usb_stick_entry(const LoopDevice& loop, std::string serial, std::uint64_t size) {
  struct stat st{};
  std::string dev;
  if (::stat(loop.path().c_str(), &st) == 0)
    dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  return UsbStickEntry{.name = loop.name(),
                       .dev = dev,
                       .size = size,
                       .serial = std::move(serial),
                       .diskseq = disk_sequence_number(loop.path())};
}

std::string show_usb_sticks(const std::vector<UsbStickEntry>& sticks) {
  if (auto why = cover(fixture_top); !why.empty()) return why;
  if (auto why = cover(sys_block); !why.empty()) return why;
  for (std::size_t i = 0; i < sticks.size(); ++i) {
    const auto& s = sticks[i];
    const fs::path entry = fs::path(sys_block) / s.name;
    std::error_code ec;
    fs::create_directory(entry, ec);
    if (ec) return "mkdir " + entry.string() + ": " + ec.message();
    write_file(entry / "size", std::to_string(s.size / 512) + "\n");
    write_file(entry / "dev", s.dev + "\n");
    write_file(entry / "removable", s.removable ? "1\n" : "0\n");
    if (s.diskseq) write_file(entry / "diskseq", std::to_string(*s.diskseq) + "\n");
    fs::create_directory_symlink(write_device_tree(s, i), entry / "device", ec);
    if (ec) return "device link of " + s.name + ": " + ec.message();
  }
  return {};
}

std::unique_ptr<HeldListing> HeldListing::hold(const UsbStickEntry& stick, std::string& why) {
  const std::string path = (fs::path(sys_block) / stick.name / "size").string();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    why = system_error("unlink " + path);
    return nullptr;
  }
  if (::mkfifo(path.c_str(), 0644) != 0) {
    why = system_error("mkfifo " + path);
    return nullptr;
  }
  return std::unique_ptr<HeldListing>(new HeldListing(path, stick.size));
}

HeldListing::~HeldListing() {
  if (writer_ >= 0) ::close(writer_);
}

bool HeldListing::wait_until_reached(std::chrono::milliseconds timeout) {
  // A FIFO opens for writing without waiting only once a reader has it open: the listing.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (writer_ < 0) {
    writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer_ >= 0) break;
    if (errno != ENXIO || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HeldListing::release() {
  if (writer_ < 0) return;
  // A listing whose process has ended meanwhile fails the write with EPIPE; the SIGPIPE that comes
  // with it is taken off this thread rather than ending the test.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const std::string text = std::to_string(size_ / 512) + "\n";
  if (::write(writer_, text.data(), text.size()) < 0 && errno == EPIPE) {
    const timespec now{};
    (void)::sigtimedwait(&pipe_only, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(writer_);
  writer_ = -1;
}

std::string make_sys_block_unlistable() {
  if (auto why = cover("/sys"); !why.empty()) return why;
  write_file("/sys/block", "not a folder\n");
  return {};
}

}  // namespace kvib::fixture
