#include "tests/support/loop_device.hpp"

#include <unistd.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::fixture {

std::unique_ptr<LoopDevice> LoopDevice::attach(const std::filesystem::path& backing, std::uint64_t size,
                                               std::string& why, char fill, bool partitions,
                                               std::uint32_t sector_size) {
  if (::geteuid() != 0) {
    why = "loop devices need root";
    return nullptr;
  }
  write_file(backing, std::string(size, fill));
  std::vector<std::string> args{"losetup", "--find", "--show"};
  if (partitions) args.push_back("--partscan");
  if (sector_size != 0) {
    args.push_back("--sector-size");
    args.push_back(std::to_string(sector_size));
  }
  args.push_back(backing.string());
  auto r = run(args);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  if (r.status != 0 || !r.out.starts_with("/dev/")) {
    why = "losetup could not attach a loop device (exit " + std::to_string(r.status) + "): " + r.err;
    return nullptr;
  }
  return std::unique_ptr<LoopDevice>(new LoopDevice(backing, r.out));
}

LoopDevice::~LoopDevice() { run({"losetup", "--detach", path_}); }

std::string LoopDevice::name() const { return std::filesystem::path(path_).filename().string(); }

}  // namespace kvib::fixture
