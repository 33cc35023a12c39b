// A real loop block device for tests that write or list disks. It detaches itself when its last
// descriptor closes (LO_FLAGS_AUTOCLEAR): the fixture holds one for its lifetime, so a test that
// is ended (its TIMEOUT, a signal) leaves no device bound, as a test that ends does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/linux/fd.hpp"

namespace kvib::fixture {

class LoopDevice {
 public:
  // Attaches a loop device over `backing`, which is first filled with `size` bytes of `fill`.
  // `sector_size` is its logical block size (0: the kernel's own, 512); `partitions` has the
  // kernel scan it for partitions. Answers null when this machine cannot attach one (not root,
  // no free device), with the reason in `why`, so the test can skip or fail saying so.
  static std::unique_ptr<LoopDevice> attach(const std::filesystem::path& backing, std::uint64_t size,
                                            std::string& why, char fill = '\0', bool partitions = false,
                                            std::uint32_t sector_size = 0);
  // Closes the fixture's descriptor: the device detaches now, or once the last other opener
  // (a mount, a process that still has it open) lets it go.
  ~LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Binds this same device (its name and number) to `backing` in place of its file, as when a
  // stick is pulled and another plugged in: the kernel gives it a new disk sequence number. The
  // fixture lets go of the old binding first; while another opener still holds the device it
  // keeps the old one, so the call waits up to 5 s for it. An empty text, or why it failed (the
  // device is then no longer the fixture's).
  std::string rebind(const std::filesystem::path& backing);

  const std::string& path() const { return path_; }  // "/dev/loopN"
  std::string name() const;                          // "loopN"
  const std::filesystem::path& backing() const { return backing_; }
  std::string partition(int n) const { return path_ + "p" + std::to_string(n); }

 private:
  LoopDevice(std::filesystem::path backing, std::string path, linux::UniqueFd held)
      : backing_(std::move(backing)), path_(std::move(path)), held_(std::move(held)) {}
  std::filesystem::path backing_;
  std::string path_;
  linux::UniqueFd held_;  // keeps the device bound: the last close detaches it
};

}  // namespace kvib::fixture
