#include "helper/linux_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/linux/fd.hpp"
#include "core/linux/socket.hpp"
#include "core/text.hpp"

namespace {

kvib_request_handler g_handler = nullptr;

}  // namespace

extern "C" void kvib_socket_set_handler(kvib_request_handler handler) { g_handler = handler; }

extern "C" int kvib_socket_listen_service(const char* name) {
  return kvib::linux_service::listen_service(name, kvib::linux_service::Roots{});
}

namespace kvib::linux_service {
namespace {

// sd_listen_fds(3): the first descriptor systemd passes.
constexpr int listen_fds_start = 3;

// A socket of the right kind, listening: what systemd must have handed over.
bool is_listening_seqpacket(int fd) {
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return false;
  len = sizeof accepting;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting;
}

// The listening socket from systemd socket activation (LISTEN_PID naming this process,
// LISTEN_FDS at least 1), or nothing when the helper was not activated. The variables are
// removed so that no child (the unmount) takes them for its own, and the descriptor is made
// close-on-exec for the same reason.
std::optional<int> activated_socket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds) return std::nullopt;
  const auto listen_pid = text::parse_decimal<unsigned>(pid);
  const auto listen_fds = text::parse_decimal<unsigned>(fds);
  if (!listen_pid || *listen_pid != static_cast<unsigned>(::getpid()) || !listen_fds || *listen_fds < 1)
    return std::nullopt;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  ::fcntl(listen_fds_start, F_SETFD, FD_CLOEXEC);
  return listen_fds_start;
}

// The socket bound at run/<name>.sock. Every local user may connect (the desktop application runs
// as the user); the peer check decides whom the helper answers.
int bind_service_socket(const std::filesystem::path& run, std::string_view name) {
  const std::string path = (run / (std::string(name) + ".sock")).string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  linux::remove_stale_socket(path);
  linux::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
    return -1;
  return fd.release();
}

// The request of one packet: the string under "json", else the empty text; nothing when the
// packet is not a JSON object, which is ignored like any event that is not a message. Bytes that
// are not UTF-8 are replaced first, so that such a request is still read.
struct Message {
  std::string request;
  bool expects_reply = true;
};

std::optional<Message> read_message(std::string_view packet) {
  const auto value = json::parse(text::to_valid_utf8(packet), json::DuplicateKeys::LastWins);
  if (!value || !value->is_object()) return std::nullopt;
  Message m;
  if (const auto it = value->find("json"); it != value->end() && it->is_string()) m.request = it->get<std::string>();
  if (const auto it = value->find("oneway"); it != value->end() && it->is_boolean()) m.expects_reply = !it->get<bool>();
  return m;
}

std::string reply_packet(const char* reply) {
  json::Value out = json::Value::object();
  out["json"] = reply;
  return json::compact(out);
}

// One packet whole, or nothing when the peer has gone (end of stream, an error, or an empty
// packet, which a client never needs to send).
std::optional<std::string> receive_packet(int fd) {
  const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size <= 0) return std::nullopt;
  std::string packet(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::recv(fd, packet.data(), packet.size(), 0);
  if (got <= 0) return std::nullopt;
  packet.resize(static_cast<std::size_t>(got));
  return packet;
}

// The per-message handler: the request goes through the handler, whose answer (or the fallback)
// is sent back unless the message expects no reply; a write is handled in full either way.
// Returns false when the peer has gone.
bool handle_message(int fd) {
  const auto packet = receive_packet(fd);
  if (!packet) return false;
  const auto message = read_message(*packet);
  if (!message) return true;
  char* reply = g_handler ? g_handler(message->request.c_str()) : nullptr;
  if (!reply) reply = ::strdup(fallback_reply);
  if (message->expects_reply) {
    const std::string out = reply_packet(reply);
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  std::free(reply);
  return true;
}

// A new connection: refused peers are closed before anything of theirs is read.
std::optional<int> handle_peer(int connection, const Roots& roots) {
  if (peer_is_desktop_app(connection, roots)) return connection;
  ::close(connection);
  return std::nullopt;
}

// The main loop: one thread, one message at a time, so a request that arrives during a write
// waits until the write has been answered. Errors of the listener itself are ignored.
[[noreturn]] void serve(int listener, const Roots& roots) {
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = fds.size(); i-- > 1;) {
      if (!fds[i].revents) continue;
      if (!(fds[i].revents & POLLIN) || !handle_message(fds[i].fd)) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (fds[0].revents & POLLIN) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0)
        if (const auto peer = handle_peer(connection, roots)) fds.push_back({*peer, POLLIN, 0});
    }
  }
}

}  // namespace

bool peer_is_desktop_app(int connection, const Roots& roots) {
  const auto cred = linux::peer_credentials(connection);
  if (!cred || cred->pid <= 0) return false;
  const auto exe = roots.proc / std::to_string(cred->pid) / "exe";
  std::error_code ec;
  if (std::filesystem::read_symlink(exe, ec) != roots.app_program || ec) return false;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int listen_service(const char* name, const Roots& roots) {
  if (!name || !*name) return 1;
  const auto activated = activated_socket();
  const int listener = activated ? *activated : bind_service_socket(roots.run, name);
  if (listener < 0 || !is_listening_seqpacket(listener)) return 2;
  serve(listener, roots);
}

}  // namespace kvib::linux_service
