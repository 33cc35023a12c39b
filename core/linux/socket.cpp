#include "core/linux/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/linux/fd.hpp"

namespace kvib::linux {

std::expected<PeerCredentials, std::error_code> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_error());
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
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
