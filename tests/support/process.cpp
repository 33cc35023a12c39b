#include "tests/support/process.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/linux/fd.hpp"

namespace kvib::fixture {

Outcome Child::finish(std::chrono::milliseconds within) {
  if (!process_) return Outcome{-1, "", start_error_};
  // The deadline's watch kills through a pidfd, so it never reaches another process that got
  // the pid once the child has been reaped.
  const linux::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process_->pid(), 0)));
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false, killed = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    if (ended.wait_for(lock, within, [&] { return done; })) return;
    killed = true;
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  });
  auto r = process_->finish();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  watch.join();
  const int status = r.signal ? 128 + r.signal : r.exit_code;
  if (killed)
    r.err += "[test fixture] " + program_ + " did not end within " +
             (within < std::chrono::seconds(1) ? std::to_string(within.count()) + " ms"
                                                : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(within).count()) + " s") +
             ": killed\n";
  return Outcome{status, std::move(r.out), std::move(r.err)};
}

Child start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& env, std::string_view input) {
  auto child = linux::start_program(program, args, {.environment = env, .input = std::string(input), .search_path = true, .output_limit = std::nullopt, .deadline = std::nullopt});
  if (!child) return Child("cannot start " + program + ": " + child.error().message());
  return Child(program, std::move(*child));
}

Outcome run(const std::vector<std::string>& args) {
  if (args.empty()) return Outcome{-1, "", "nothing to run"};
  return start_program(args[0], std::vector<std::string>(args.begin() + 1, args.end())).finish();
}

namespace {

// Whether a connect to the seqpacket socket at `path` is taken: only a listening socket takes
// one. The connection is closed at once; the server sees a peer that says nothing.
bool listens(const std::filesystem::path& path) {
  const linux::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd || path.string().size() >= sizeof addr.sun_path) return false;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool wait_until_listening(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (listens(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kvib::fixture
