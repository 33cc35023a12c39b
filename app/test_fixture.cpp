/*
 * Prepares the private namespace that application tests run in, and runs the test listener as a
 * child process whose socket the constructor waits for. Listener::stop does its work only once, so
 * the destructor's call after an explicit stop just returns the kept outcome.
 */
#include "app/test_fixture.hpp"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "app/linux_platform.hpp"
#include "tests/support/mount_namespace.hpp"

namespace kvib::test {

std::string enter_installed_namespace() {
  if (auto e = fixture::enter_private_mount_namespace(); !e.empty()) return e;
  if (auto e = fixture::install_application(fixture::this_build()); !e.empty()) return e;
  if (::chmod("/run", 01777) != 0) return "cannot open /run to every user";
  return {};
}

namespace {

// As nobody, the arguments become setpriv's options, then the listener program, then the socket
// path and mode, so setpriv drops to uid and gid 65534 with no supplementary groups before running
// the listener.
fixture::Child start_listener(const std::filesystem::path& path, const std::vector<std::string>& mode, bool as_nobody) {
  std::vector<std::string> args{path.string()};
  args.insert(args.end(), mode.begin(), mode.end());
  if (!as_nobody) return fixture::start_program(KVIB_TEST_LISTENER_PROGRAM, args);
  args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", KVIB_TEST_LISTENER_PROGRAM});
  return fixture::start_program("/usr/bin/setpriv", args);
}

}  // namespace

// If the socket never appears within the wait, the constructor still returns, and the listener is
// left running.
Listener::Listener(const std::string& service, const std::vector<std::string>& mode, bool as_nobody)
    : path_(linux_platform::service_socket_path(service)), child_(start_listener(path_, mode, as_nobody)) {
  // Up to 30 s: the "largest" listener first measures the biggest packet, slow under the sanitizers.
  for (int i = 0; i < 3000 && !std::filesystem::exists(path_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Outcome Listener::stop() {
  if (!stopped_) {
    stopped_ = true;
    // The listener's socket sits at path_ after its rename and is not removed when the process is
    // killed, hence the explicit remove once the child has been collected.
    if (child_.pid() > 0) ::kill(child_.pid(), SIGKILL);
    outcome_ = child_.finish();
    std::filesystem::remove(path_);
  }
  return outcome_;
}

std::string unit_state() {
  const std::string out = systemctl({"is-enabled", linux_platform::helper_socket_unit()}).out;
  // Without a newline, find gives npos and substr keeps the whole output.
  return out.substr(0, out.find('\n'));
}

}  // namespace kvib::test
