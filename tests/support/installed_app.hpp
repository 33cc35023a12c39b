// The application as a user has it installed, with its helper service running, inside the test
// process's private mount namespace: the real machine's /opt, /run and systemd folders are never
// touched. The programs are the ones this build made; a test target that uses this fixture calls
// kvib_uses_installed_app(<target>) in CMake, which passes their paths and builds them first.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kvib::fixture {

// What the installation copies.
struct BuiltFiles {
  std::filesystem::path app;       // the built application
  std::filesystem::path helper;    // the built helper
  std::filesystem::path unit_dir;  // holds <app id>.helper.socket and <app id>.helper.service
};

#if defined(KVIB_BUILT_APP) && defined(KVIB_BUILT_HELPER) && defined(KVIB_BUILT_UNIT_DIR)
// The files of this build, as kvib_uses_installed_app passed them.
inline BuiltFiles this_build() { return {KVIB_BUILT_APP, KVIB_BUILT_HELPER, KVIB_BUILT_UNIT_DIR}; }
#endif

// Call after enter_private_mount_namespace, before any thread starts. Covers the programs' top
// folder (/opt), /run, /etc/systemd/system and the unit folder (/usr/lib/systemd/system) with
// fresh tmpfs mounts, then installs the application at its installed path and the helper at its
// path (root-owned, mode 0755) and the two units in the unit folder, installed but not enabled.
// Answers an empty text, or why it could not.
std::string install_application(const BuiltFiles& built);

// "/run/<service>.sock", where the helper service listens.
std::filesystem::path helper_socket_path();

// The installed helper serving its socket as root (`--listen-xpc`, binding the socket itself),
// stopped and reaped when dropped.
class HelperService {
 public:
  // Starts it with `args` after --listen-xpc (a --fixture and --sink, or --allow-real-write and
  // its rules) and waits until the socket accepts connections. Null, with the reason in `why`,
  // when it does not within 5 s.
  static std::unique_ptr<HelperService> start(const std::vector<std::string>& args, std::string& why);
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Stops it now (SIGTERM) and answers what it printed.
  Outcome stop();

 private:
  explicit HelperService(Child child) : child_(std::move(child)) {}
  Child child_;
};

// The installed application with `args`, in the test's environment or exactly `env`.
Child start_installed_app(const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& env = std::nullopt);
Outcome run_installed_app(const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& env = std::nullopt);

// Runs /usr/bin/systemctl with `args` (offline in a test namespace: it reads the unit folders).
Outcome systemctl(const std::vector<std::string>& args);

}  // namespace kvib::fixture
