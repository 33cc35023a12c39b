// Unix-domain socket facts shared by the helper's listeners and the application's client: who is
// at the other end, and which file at a socket path may be cleared away.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/linux/fd.hpp"

#undef linux

namespace kvib::linux {

// The peer's process, user and group as the kernel recorded them (SO_PEERCRED) when it
// connected or, for a client, when the listener bound.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

[[nodiscard]] std::expected<PeerCredentials, std::error_code> peer_credentials(int socket_fd);

// The process that connected, as the kernel pinned it at connect (SO_PEERPIDFD): a pidfd that
// keeps naming that process, never a later one given its pid. ENOPROTOOPT on a kernel that has
// no such option (before Linux 6.5).
[[nodiscard]] std::expected<UniqueFd, std::error_code> peer_pidfd(int socket_fd);

// The pid of the process behind `pidfd` in this process's pid namespace ("Pid:" of
// <proc>/self/fdinfo/FD). ESRCH when that process has ended or is not visible here.
[[nodiscard]] std::expected<pid_t, std::error_code> pidfd_pid(int pidfd, const std::filesystem::path& proc = "/proc");

// Whether the process behind `pidfd` is still alive (a null signal sent through it).
[[nodiscard]] bool pidfd_alive(int pidfd);

// Where a service socket named `name` lives: <run>/<name>.sock. The helper binds it there and the
// application connects to it there; tests point `run` elsewhere.
std::filesystem::path service_socket_path(std::string_view name, const std::filesystem::path& run = "/run");

// write_all for a connected socket, sent with MSG_NOSIGNAL: a peer that has gone away is the error
// EPIPE, never a SIGPIPE that ends this process.
[[nodiscard]] std::expected<void, std::error_code> send_all(int socket_fd, std::string_view data);

// Clears the way for a bind at `path`: a socket file left there by an earlier listener is
// removed; anything else (a regular file, a link, a folder) is left alone, so the bind then fails
// rather than deleting a file somebody named by mistake. A missing path is fine.
void remove_stale_socket(const std::filesystem::path& path);

}  // namespace kvib::linux
