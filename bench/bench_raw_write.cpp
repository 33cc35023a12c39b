// One write of an image to a whole-disk device with the raw-device backend, as the helper runs
// it: image check, unmount, copy, flush and read-back. Prints the read-back digest, the time of
// each stage and the process's peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "helper/linux_raw.hpp"
#include "tests/support/target_as_listed.hpp"

int main(int argc, char** argv) {
  using namespace kvib;
  using clock = std::chrono::steady_clock;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IMAGE SHA256 DISK-NAME\n", argv[0]);
    return 2;
  }
  LinuxRawBackend backend;
  backend.allow_real_write = true;

  WriteJob job;
  job.image_path = argv[1];
  job.expected_sha256 = argv[2];
  job.expected_size = std::filesystem::file_size(job.image_path);
  job.target = DeviceIdentity::make("BENCH0001", "bench", "disk", job.expected_size, Bus::Usb, false);
  job.target.mac_bsd_name = argv[3];
  // The disk as the dispatcher would have listed it, so that a loop device serves as the stick.
  const fixture::TargetAsListed listed(job);
  backend.devices = &listed;

  auto start = clock::now();
  clock::time_point copy_start, verify_start;
  CancelFlag cancel{false};
  auto digest = backend.write_job(job, cancel, [&](const WritePhase& p) {
    if (auto* w = std::get_if<WritePhase::Writing>(&p.as); w && w->bytes_done == 0) copy_start = clock::now();
    if (std::holds_alternative<WritePhase::Verifying>(p.as)) verify_start = clock::now();
  });
  auto end = clock::now();
  if (!digest) {
    std::fprintf(stderr, "bench_raw_write: %s\n", digest.error().display().c_str());
    return 1;
  }
  auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%s check_ms=%lld copy_ms=%lld verify_ms=%lld peak_rss_kib=%ld\n", digest->c_str(),
              static_cast<long long>(ms(start, copy_start)), static_cast<long long>(ms(copy_start, verify_start)),
              static_cast<long long>(ms(verify_start, end)), usage.ru_maxrss);
  return 0;
}
