/*
 * Installs the built application, helper and two systemd units into fresh tmpfs covers inside the
 * test's mount namespace, then starts and stops the helper service and runs the installed
 * application or systemctl. install_application first refuses program locations whose top folder
 * is a system folder, then covers each needed folder with cover_keeping_checkout, and only then
 * copies each file, owned by root with its mode. HelperService::start launches the helper with
 * --listen-xpc and polls its socket until a connection is taken; stop and the destructor send
 * SIGTERM and reap it through Child::finish.
 */
#include "tests/support/installed_app.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

#include "kvib/settings.hpp"
#include "tests/support/mount_namespace.hpp"

namespace kvib::fixture {
namespace fs = std::filesystem;

namespace {

// The first folder of an absolute path: what a tmpfs must cover to install below it.
fs::path top_folder(const fs::path& path) { return fs::path("/") / *std::next(path.begin()); }

// Makes the parent folders, copies over any file already there, then gives the copy owner and
// group 0 and `mode`; answers an empty text or the first failure.
std::string install_file(const fs::path& from, const fs::path& to, mode_t mode) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
    return "cannot install " + from.string() + " at " + to.string() + ": " + ec.message();
  if (::chown(to.c_str(), 0, 0) != 0 || ::chmod(to.c_str(), mode) != 0)
    return "cannot set the owner and mode of " + to.string() + ": " + std::strerror(errno);
  return {};
}

// The path is cut to fit sun_path, whose last byte stays zero from the zeroed struct; the probe
// socket is closed whatever the outcome.
bool accepts_connections(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

std::string install_application(const BuiltFiles& built) {
  const fs::path app(std::string(settings::app_program));
  const fs::path helper(std::string(settings::helper_program));
  const fs::path unit_dir(std::string(settings::systemd_unit_dir));
  // A set, so an application and helper under the same top folder, both under /opt for instance,
  // give one folder to cover, not two stacked mounts.
  const std::set<fs::path> tops{top_folder(app), top_folder(helper)};
  // A tmpfs over any of these would hide what the test still runs, such as /usr/bin/systemctl.
  for (const auto& top : tops)
    if (top == "/usr" || top == "/lib" || top == "/bin" || top == "/etc")
      return "the installed programs' folder " + top.string() + " cannot be covered for a test";
  std::vector<fs::path> folders(tops.begin(), tops.end());
  // /run holds the helper's socket; the two unit folders are covered so they hold only what this
  // installs.
  folders.insert(folders.end(), {"/run", "/etc/systemd/system", unit_dir});
  for (const auto& folder : folders)
    if (auto e = cover_keeping_checkout(folder); !e.empty()) return e;
  if (auto e = install_file(built.app, app, 0755); !e.empty()) return e;
  if (auto e = install_file(built.helper, helper, 0755); !e.empty()) return e;
  // The units keep the same names in the build's unit folder and the installed one, and are
  // installed with mode 0644.
  for (const char* kind : {".helper.socket", ".helper.service"}) {
    const std::string unit = std::string(settings::app_id) + kind;
    if (auto e = install_file(built.unit_dir / unit, unit_dir / unit, 0644); !e.empty()) return e;
  }
  return {};
}

fs::path helper_socket_path() { return "/run/" + std::string(settings::helper_service_name) + ".sock"; }

std::unique_ptr<HelperService> HelperService::start(const std::vector<std::string>& args, std::string& why) {
  std::vector<std::string> all{"--listen-xpc"};
  all.insert(all.end(), args.begin(), args.end());
  std::unique_ptr<HelperService> service(new HelperService(start_program(std::string(settings::helper_program), all)));
  // The socket file appears at bind, before listen: only a connection that is taken tells it is up.
  // The helper closes this probe at once, as it does for every program but the application.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 probes 10 ms apart, about 5 s in all.
    if (accepts_connections(helper_socket_path())) return service;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the helper is stopped and reaped, so what it printed can say why it never listened.
  why = "the helper service did not listen at " + helper_socket_path().string() + ": " + service->stop().err;
  return nullptr;
}

HelperService::~HelperService() {
  if (child_.pid() > 0) stop();
}

Outcome HelperService::stop() {
  // SIGTERM is sent only while Child reports a positive pid; finish then waits for the exit and
  // collects the output.
  if (child_.pid() > 0) ::kill(child_.pid(), SIGTERM);
  return child_.finish();
}

Child start_installed_app(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env) {
  return start_program(std::string(settings::app_program), args, env);
}

Outcome run_installed_app(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env) {
  return start_installed_app(args, env).finish();
}

Outcome systemctl(const std::vector<std::string>& args) {
  // An absolute path, so the test's PATH does not matter.
  std::vector<std::string> argv{"/usr/bin/systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

}  // namespace kvib::fixture
