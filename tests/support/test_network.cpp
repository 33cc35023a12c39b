/*
 * Moves the test program into its own mount and network namespaces, once. There, the media host
 * and the other host resolve to loopback, and curl is told to trust the test certificates.
 * enter_test_network keeps that one result for every later caller.
 */
#include "tests/support/test_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "kvib/settings.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/system_error.hpp"

namespace kvib::fixture {

namespace fs = std::filesystem;

namespace {

// A new network namespace holds only a loopback interface, and that one is down.
std::string bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  // The flags are read first and only IFF_UP is added, so lo keeps its other flags.
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    why = system_error("SIOCGIFFLAGS lo");
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) why = system_error("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  return why;
}

std::optional<TestNetwork> enter(std::string& why) {
  if (::geteuid() != 0) {
    why = "the test network needs root";
    return std::nullopt;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    why = system_error("unshare");
    return std::nullopt;
  }
  // Making every mount private keeps the later mounts, such as the bind over /etc/hosts, from
  // propagating back to the namespace it came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = system_error("make mounts private");
    return std::nullopt;
  }
  if (why = cover_tmp(); !why.empty()) return std::nullopt;
  if (why = bring_up_loopback(); !why.empty()) return std::nullopt;

  const fs::path dir = "/tmp/kvib-test-network";
  // create_directory leaves an existing folder as it is.
  fs::create_directory(dir);
  const std::string media_host(settings::media_host);
  auto certs = make_test_certificates(dir, {media_host, std::string(other_host)}, why);
  if (!certs) return std::nullopt;

  const fs::path hosts = dir / "hosts";
  write_file(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + media_host + "\n127.0.0.1 " +
                        std::string(other_host) + "\n");
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    why = system_error("bind /etc/hosts");
    return std::nullopt;
  }
  ::setenv("CURL_CA_BUNDLE", certs->ca.c_str(), 1);
  // Proxy variables are cleared so curl connects straight to loopback and not through a proxy.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(proxy);
  return TestNetwork{*certs};
}

}  // namespace

const TestNetwork* enter_test_network(std::string& why) {
  static std::string first_why;
  // The function-local static runs enter only on the first call; a failure is kept too, with its
  // reason in first_why, and every later call gets that same answer.
  static const std::optional<TestNetwork> network = enter(first_why);
  why = first_why;
  return network ? &*network : nullptr;
}

std::string https_url(std::string_view path, std::string_view host) {
  return "https://" + std::string(host.empty() ? settings::media_host : host) + std::string(path);
}

}  // namespace kvib::fixture
