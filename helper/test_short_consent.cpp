// The helper's service as its unit starts it (real writes under purchaser rules, the live disk
// list), except that a question to polkit counts as no after `consent_bound` in place of ten
// minutes: for the test of that bound. The helper program itself has no way to change it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/device/platform_enumerator.hpp"
#include "helper/linux_raw.hpp"
#include "helper/linux_service.hpp"
#include "helper/xpc.hpp"

namespace {

constexpr std::chrono::seconds consent_bound{3};

}  // namespace

int main() {
  auto devices = std::make_unique<kvib::PlatformEnumerator>();
  auto backend = std::make_unique<kvib::LinuxRawBackend>();
  backend->devices = devices.get();
  backend->purchaser = true;
  backend->allow_real_write = true;
  kvib::linux_service::Roots roots;
  roots.consent_timeout = consent_bound;
  const std::string failure = kvib::xpc::listen_xpc(std::move(devices), std::move(backend), roots);
  std::fprintf(stderr, "helper error: %s\n", failure.c_str());
  return 1;
}
