#include "core/linux/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/linux/fd.hpp"

namespace kvib::linux {

std::expected<PeerCredentials, std::error_code> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_error());
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

void remove_stale_socket(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace kvib::linux
