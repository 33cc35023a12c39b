/*
 * Attaches a loop device to a backing file filled with one byte value, and can later bind that
 * same device to another file. attach asks /dev/loop-control for a free number and configures the
 * device with one LOOP_CONFIGURE call, trying again when another process takes it first. The open
 * descriptor is kept in held_, and with LO_FLAGS_AUTOCLEAR its last close detaches the device.
 * rebind clears the binding through held_, closes it, and reopens the device by path until the
 * kernel accepts the new file or 5 s pass.
 */
#include "tests/support/loop_device.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/system_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::fixture {

std::unique_ptr<LoopDevice> LoopDevice::attach(const std::filesystem::path& backing, std::uint64_t size,
                                               std::string& why, char fill, bool partitions,
                                               std::uint32_t sector_size) {
  // Fails before the backing file is written, so a run without root leaves nothing behind.
  if (::geteuid() != 0) {
    why = "loop devices need root";
    return nullptr;
  }
  // The whole content is built in memory as one string of `size` bytes; a size of 0 gives an empty
  // file.
  write_file(backing, std::string(size, fill));
  const linux::UniqueFd file(::open(backing.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) {
    why = system_error("cannot open " + backing.string());
    return nullptr;
  }
  const linux::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    why = system_error("cannot open /dev/loop-control");
    return nullptr;
  }
  loop_config config{};
  config.fd = static_cast<std::uint32_t>(file.get());
  // 0, the default, leaves the kernel's own block size.
  config.block_size = sector_size;
  // AUTOCLEAR ties the detach to the last close; PARTSCAN has the kernel add the loopNpM partition
  // devices.
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partitions ? LO_FLAGS_PARTSCAN : 0);
  // The config is zeroed, so a name cut at LO_NAME_SIZE - 1 still ends in a zero byte.
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), backing.c_str(), LO_NAME_SIZE - 1);
  // Other test processes take free devices at the same time: one taken between the look and the
  // binding is busy, and the next free one is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The number answered is free at that moment but not reserved for this process.
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      why = system_error("no free loop device (LOOP_CTL_GET_FREE)");
      return nullptr;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    linux::UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    // Such a retry counts against the 100 attempts like a busy device.
    if (!device && errno == ENOENT) {  // the node of a device just made is not there yet
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!device) {
      why = system_error("cannot open " + path);
      return nullptr;
    }
    // File, flags and block size are set in one ioctl, so no device is ever bound without
    // autoclear.
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0)
      return std::unique_ptr<LoopDevice>(new LoopDevice(backing, path, std::move(device)));
    // EBUSY means another process bound this device after it was looked up; the loop asks for the
    // next free one.
    if (errno != EBUSY) {
      why = system_error("cannot bind " + path + " to " + backing.string() + " (LOOP_CONFIGURE)");
      return nullptr;
    }
  }
  why = "every free loop device was taken by another process before this one could bind it";
  return nullptr;
}

std::string LoopDevice::rebind(const std::filesystem::path& backing) {
  // With autoclear set, clearing a device that others hold only marks it: it detaches once the
  // last of them closes it.
  if (::ioctl(held_.get(), LOOP_CLR_FD, 0) != 0) return system_error("cannot detach " + path_ + " (LOOP_CLR_FD)");
  // Closing the fixture's descriptor lets autoclear detach the old binding once no other opener
  // still holds the device.
  held_.reset();
  const linux::UniqueFd file(::open(backing.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) return system_error("cannot open " + backing.string());
  loop_config config{};
  config.fd = static_cast<std::uint32_t>(file.get());
  // Only autoclear here: the zeroed block size keeps the kernel's default and no partition scan is
  // asked for, unlike attach.
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), backing.c_str(), LO_NAME_SIZE - 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    linux::UniqueFd device(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    // The device is reopened by path on each try because held_ is closed; a failed open is tried
    // again until the deadline, while an open device that refuses with anything but EBUSY ends the
    // call at once.
    if (device && ::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
      held_ = std::move(device);
      backing_ = backing;
      return {};
    }
    // EBUSY until the old binding is gone.
    if ((device && errno != EBUSY) || std::chrono::steady_clock::now() >= until)
      return system_error("cannot bind " + path_ + " to " + backing.string() + " again (LOOP_CONFIGURE)");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// "/dev/loop7" gives "loop7".
std::string LoopDevice::name() const { return std::filesystem::path(path_).filename().string(); }

}  // namespace kvib::fixture
