#include "helper/transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/linux/fd.hpp"
#include "core/linux/requester.hpp"
#include "core/linux/socket.hpp"
#include "core/protocol.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace kvib::transport {
namespace {

constexpr std::size_t reader_buffer_size = 8192;
// The longest path every platform's sockaddr_un takes with its NUL (104 bytes on the smallest).
constexpr std::size_t max_socket_path = 103;
constexpr int listen_backlog = 16;

std::string system_text(int err) { return std::system_category().message(err); }
std::string last_system_text() { return system_text(errno); }

using linux::UniqueFd;

// Everything up to and including the first line feed, or to the end of input. Bytes that are
// not valid UTF-8 fail like a read error.
std::expected<std::string, std::string> read_line(int fd) {
  std::string line;
  char buf[reader_buffer_size];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_system_text());
    if (got == 0) break;
    const auto* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(got)));
    if (end) {
      line.append(buf, static_cast<std::size_t>(end - buf) + 1);
      break;
    }
    line.append(buf, static_cast<std::size_t>(got));
  }
  if (!text::is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
  return line;
}

// Writes all of `bytes`; a socket is sent to, so that a peer that has gone away gives EPIPE and
// never a signal.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, bool socket) {
  return map_error(socket ? linux::send_all(fd, bytes) : linux::write_all(fd, bytes),
                   [](std::error_code ec) { return ec.message(); });
}

// A listening stream socket at the path; the file-creation mask keeps every other user out
// between the bind and the chmod.
std::expected<UniqueFd, std::string> listen_at(const std::string& path) {
  if (path.size() > max_socket_path) return std::unexpected("path must be shorter than SUN_LEN");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(last_system_text());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(system_text(bind_errno));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(last_system_text());
  if (::listen(sock.get(), listen_backlog) != 0) return std::unexpected(last_system_text());
  return sock;
}

std::expected<UniqueFd, std::string> accept_one(const UniqueFd& listener) {
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_system_text());
  }
}

// Root and the helper's own effective user may talk to it; the credentials are those the peer
// had when it connected.
std::expected<void, std::string> check_peer(const UniqueFd& conn) {
  const auto cred = linux::peer_credentials(conn.get());
  if (!cred) return std::unexpected(cred.error().message());
  if (cred->uid == 0 || cred->uid == ::geteuid()) return {};
  return std::unexpected("socket peer uid " + std::to_string(cred->uid) +
                         " is neither root nor the helper's user; connection closed unanswered");
}

}  // namespace

std::string handle_line(std::string_view request, const DeviceSnapshot& devices, WriteBackend& backend) {
  const HelperEvent event = helper::dispatch_json_with_writer(text::trim_white_space(request), devices, backend);
  // The writer replaces what it cannot encode, so there is no failure to fall back from.
  return protocol::event_to_json(event);
}

std::expected<void, std::string> serve_stdin(const DeviceSnapshot& devices, WriteBackend& backend,
                                             int in_fd, int out_fd) {
  const std::string line = KVIB_TRY(read_line(in_fd));
  // Whoever can write to the helper's standard input started it.
  const linux::ActingFor requester(linux::invoking_user());
  return write_all(out_fd, handle_line(line, devices, backend) + "\n", false);
}

std::expected<void, std::string> serve_unix_socket(const std::string& path, const DeviceSnapshot& devices,
                                                   WriteBackend& backend) {
  linux::remove_stale_socket(path);
  const UniqueFd listener = KVIB_TRY(listen_at(path));
  const UniqueFd conn = KVIB_TRY(accept_one(listener));
  KVIB_TRY(check_peer(conn));
  const auto peer = KVIB_TRY(map_error(linux::requester_of_peer(conn.get()), [](std::error_code ec) { return ec.message(); }));
  const UniqueFd reader(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return std::unexpected(last_system_text());
  const std::string line = KVIB_TRY(read_line(reader.get()));
  const linux::ActingFor requester(peer);
  KVIB_TRY(write_all(conn.get(), handle_line(line, devices, backend) + "\n", true));
  linux::remove_stale_socket(path);
  return {};
}

}  // namespace kvib::transport
