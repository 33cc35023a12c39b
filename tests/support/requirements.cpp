/*
 * Checks each need in order: root by the effective uid, and kernel features by whether their /proc
 * or /dev file exists. It answers the first missing need's reason.
 */
#include "tests/support/requirements.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kvib::fixture {

namespace {

bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

std::string lacking(Need need) {
  switch (need) {
    case Need::root:
      return ::geteuid() == 0 ? "" : "needs root";
    case Need::mount_namespace:
      return exists("/proc/self/ns/mnt") ? "" : "the kernel has no mount namespaces";
    case Need::network_namespace:
      return exists("/proc/self/ns/net") ? "" : "the kernel has no network namespaces";
    case Need::loop_devices:
      return exists("/dev/loop-control") ? "" : "the kernel has no loop devices (no /dev/loop-control)";
  }
  // Reached only for a value outside the four named cases, since each case returns.
  return "unknown need";
}

}  // namespace

std::string lacking(std::initializer_list<Need> needs) {
  // An empty list passes through the loop and gives an empty text, meaning nothing is lacking.
  for (Need need : needs)
    if (auto why = lacking(need); !why.empty()) return why;
  return {};
}

}  // namespace kvib::fixture
