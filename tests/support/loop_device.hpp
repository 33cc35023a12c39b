// A real loop block device for tests that write or list disks; detached on destruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kvib::fixture {

class LoopDevice {
 public:
  // Attaches a loop device over `backing`, which is first filled with `size` bytes of `fill`.
  // `sector_size` is its logical block size (0: losetup's own, 512). Answers null when this
  // machine cannot attach one (not root, no losetup, no free device), with the reason in `why`,
  // so the test can skip saying so.
  static std::unique_ptr<LoopDevice> attach(const std::filesystem::path& backing, std::uint64_t size,
                                            std::string& why, char fill = '\0', bool partitions = false,
                                            std::uint32_t sector_size = 0);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }  // "/dev/loopN"
  std::string name() const;                          // "loopN"
  const std::filesystem::path& backing() const { return backing_; }
  std::string partition(int n) const { return path_ + "p" + std::to_string(n); }

 private:
  LoopDevice(std::filesystem::path backing, std::string path) : backing_(std::move(backing)), path_(std::move(path)) {}
  std::filesystem::path backing_;
  std::string path_;
};

}  // namespace kvib::fixture
