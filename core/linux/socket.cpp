#include "core/linux/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "core/text.hpp"

#include "core/linux/fd.hpp"

// Debian 12's headers predate the option; the kernel's number for it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kvib::linux {

std::expected<PeerCredentials, std::error_code> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_error());
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::expected<UniqueFd, std::error_code> peer_pidfd(int socket_fd) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return std::unexpected(last_error());
  UniqueFd fd(pidfd);
  if (!fd || len != sizeof pidfd) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return fd;
}

std::expected<pid_t, std::error_code> pidfd_pid(int pidfd, const std::filesystem::path& proc) {
  const auto info = read_file((proc / "self" / "fdinfo" / std::to_string(pidfd)).c_str(), 4096);
  if (!info) return std::unexpected(info.error());
  auto value = proc_field(*info, "Pid");
  if (!value) return std::unexpected(std::make_error_code(std::errc::bad_message));
  // -1: the process has ended; 0: it lives in a pid namespace this one cannot see.
  if (value->starts_with('-') || *value == "0") return std::unexpected(std::make_error_code(std::errc::no_such_process));
  const auto pid = text::parse_decimal<unsigned>(*value);
  if (!pid || *pid == 0) return std::unexpected(std::make_error_code(std::errc::bad_message));
  return static_cast<pid_t>(*pid);
}

bool pidfd_alive(int pidfd) {
  // EPERM comes from the permission check, made only for a process that still exists: a helper
  // without CAP_KILL may not signal another user's process, but learns that it lives.
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

std::expected<void, std::error_code> send_all(int socket_fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::send(socket_fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(last_error());
    if (put == 0) return std::unexpected(no_bytes_written());
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::filesystem::path service_socket_path(std::string_view name, const std::filesystem::path& run) {
  return run / (std::string(name) + ".sock");
}

void remove_stale_socket(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace kvib::linux
