// Times the image acquisition against the system's tools, inside the tests' private network (a
// local HTTPS server for the media host): `ensure_iso` on a verified cached image against
// `openssl dgst -sha256` of that file, and `ensure_iso` downloading the image against
// `curl -o` of it followed by `openssl dgst -sha256`. The rounds alternate; medians and ratios
// are printed. Needs root. Usage: bench_fetch [RUNS [MIB]].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/fetch_iso.hpp"
#include "core/checksum.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/profile_environment.hpp"
#include "tests/support/test_network.hpp"
#include "kvib/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvib;

// Runs one step and returns its wall time in seconds on the steady clock. A step that returns
// false ends the whole process with status 1, so a failed step never adds a time to any median.
double seconds(const std::function<bool()>& step) {
  const auto start = std::chrono::steady_clock::now();
  if (!step()) {
    std::fprintf(stderr, "bench_fetch: a step failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the vector by value so sorting leaves the caller's samples in order. An odd count returns
// the middle element; an even count averages the two middle ones, e.g. {1, 3, 4, 9} gives (3 + 4)
// / 2 = 3.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The fixed seed makes every run write the same bytes. Each block holds 2^17 words of 8 bytes,
// which is 1 MiB. The last write is cut to the bytes still owed, so 1.5 MiB becomes one full block
// followed by half a block.
void write_random_file(const fs::path& file, std::uint64_t bytes) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(file, std::ios::binary);
  for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, bytes - done)));
  }
}

// Succeeds only when the child process exits with status zero.
bool tool(const std::vector<std::string>& args) { return fixture::run(args).status == 0; }

}  // namespace

// RUNS defaults to 5 and MIB to 1024.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  std::string why;
  // On failure this returns null and leaves the reason in why.
  const auto* network = fixture::enter_test_network(why);
  if (!network) {
    std::fprintf(stderr, "bench_fetch: %s\n", why.c_str());
    return 1;
  }
  fixture::ProfileEnvironment profile;
  const fs::path work = "/tmp/kvib-bench-fetch";
  fs::create_directories(work);
  ::setenv("HOME", work.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");

  const fs::path image = work / "served.iso";
  // Shifting by 20 turns MiB into bytes, so the default 1024 MiB gives 1 GiB.
  write_random_file(image, mib << 20);
  const auto digest = checksum::sha256_file(image);
  const std::string name = "bench.iso";
  const std::string url = fixture::https_url("/Zelkor/download/iso/" + name);
  auto server = fixture::HttpsServer::start(network->certs, why);
  if (!server) {
    std::fprintf(stderr, "bench_fetch: %s\n", why.c_str());
    return 1;
  }
  // The manifest gives the image's name, digest, size and URL, which ensure_iso can check a
  // download or a cached copy against.
  server->route("/Zelkor/download/MANIFEST.json",
                fixture::ok(R"({"artifacts":{"iso":{"filename":")" + name + R"(","sha256":")" + digest->sha256 +
                            R"(","size":)" + std::to_string(digest->size) + R"(,"url":")" + url + R"("}}})"));
  server->route("/Zelkor/download/iso/" + name, fixture::ok_file(image));

  // HOME and XDG_CACHE_HOME are already set by the time this path is computed.
  const fs::path cached = fetch_iso::cache_iso_path_for(name);
  const fs::path plain = work / "plain.iso";
  // The progress callback discards every message, so printing does not count toward the timings.
  const auto quiet = [](std::string_view, std::optional<std::uint8_t>) {};
  const auto ensure = [&] { return fetch_iso::ensure_iso(quiet).has_value(); };

  std::vector<double> cache_ours, cache_openssl, download_ours, download_tools;
  for (int i = 0; i < runs; ++i) {
    // Deleting the cached image makes the first ensure_iso download it. The second call then finds
    // the file in place and only verifies it.
    fs::remove(cached);
    download_ours.push_back(seconds(ensure));
    cache_ours.push_back(seconds(ensure));
    cache_openssl.push_back(seconds([&] { return tool({"openssl", "dgst", "-sha256", cached.string()}); }));
    // Removing the file before curl means every round downloads it fresh instead of reusing an old
    // copy.
    fs::remove(plain);
    download_tools.push_back(seconds([&] {
      return tool({"/usr/bin/curl", "-fsSL", "-o", plain.string(), url}) &&
             tool({"openssl", "dgst", "-sha256", plain.string()});
    }));
    fs::remove(plain);
  }
  std::printf("image: %llu MiB, %d runs each, medians:\n", static_cast<unsigned long long>(mib), runs);
  const double a = median(cache_ours), b = median(cache_openssl), c = median(download_ours), d = median(download_tools);
  std::printf("  ensure_iso, cached image        %8.3f s\n", a);
  std::printf("  openssl dgst -sha256            %8.3f s\n", b);
  // A ratio above 1 means ensure_iso took longer than the system tools.
  std::printf("  ratio                           %8.3f (goal <= 1.05)\n", a / b);
  std::printf("  ensure_iso, download            %8.3f s\n", c);
  std::printf("  curl -o + openssl dgst -sha256  %8.3f s\n", d);
  std::printf("  ratio                           %8.3f (goal <= 1.05)\n", c / d);
  return 0;
}
