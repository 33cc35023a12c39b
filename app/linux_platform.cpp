#include "app/linux_platform.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/json.hpp"
#include "core/linux/fd.hpp"
#include "core/linux/process.hpp"
#include "core/linux/socket.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"

namespace kvib::linux_platform {

std::string helper_socket_unit() { return std::string(settings::helper_service_name) + ".socket"; }

std::string service_socket_path(std::string_view service) { return linux::service_socket_path(service).string(); }

namespace {

// A malloc'd copy of `text` with a NUL after it; null when memory runs out.
char* dup_text(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void hand_back(char** out, std::string_view text) {
  if (out) *out = dup_text(text);
}

void clear(char** out) {
  if (out) *out = nullptr;
}

// --- The service status through systemctl -------------------------------------------------

// The first word `systemctl is-enabled` prints, as a service status. It reads the unit files
// themselves, so it answers without a running systemd too.
struct UnitState {
  std::string_view word;
  int status;
};
constexpr UnitState unit_states[] = {
    {"enabled", 1}, {"enabled-runtime", 1}, {"static", 1},   {"alias", 1},
    {"indirect", 1}, {"disabled", 0},       {"masked", 2},   {"masked-runtime", 2},
};
constexpr int status_not_found = 3;

int status_of_state(std::string_view output) {
  const std::string_view trimmed = text::trim_white_space(output);
  const std::string_view word = trimmed.substr(0, trimmed.find_first_of(" \t\n"));
  for (const auto& s : unit_states)
    if (s.word == word) return s.status;
  return status_not_found;
}

// Runs a systemctl command that changes the unit. 0 when it succeeded; else 1 with its standard
// error, or a text of ours when it printed none or could not be started.
int change_unit(const std::vector<std::string>& args, char** error_out) {
  clear(error_out);
  const std::string command = std::string(systemctl) + " " + args[0] + " " + args[1];
  const auto run = kvib::linux::run_program(std::string(systemctl), args);
  if (!run) {
    hand_back(error_out, "cannot run " + std::string(systemctl) + ": " + run.error().message());
    return 1;
  }
  if (run->succeeded()) return 0;
  const std::string_view err = text::trim_white_space(run->err);
  if (!err.empty())
    hand_back(error_out, err);
  else if (run->signal != 0)
    hand_back(error_out, text::fill("{} ended by signal {}", {command, std::to_string(run->signal)}));
  else
    hand_back(error_out, text::fill("{} exited with status {}", {command, std::to_string(run->exit_code)}));
  return 1;
}

// --- One request and its reply over the service socket -------------------------------------

using Clock = std::chrono::steady_clock;

constexpr int default_timeout_seconds = 8;

struct Exchange {
  int status;
  std::string text;  // the reply's "json" text for 0, else the error text
};

const std::string timed_out = "xpc reply timed out";

// What is left of the wait, in whole milliseconds rounded up, at most what poll takes.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// connect and send on a Unix socket block while the listener's backlog or queue is full; this
// bounds them by the same deadline as the reply. Zero would mean "forever", so a deadline that has
// passed is reported instead.
bool bound_send_wait(int fd, Clock::time_point deadline) {
  const int ms = millis_left(deadline);
  if (ms == 0) return false;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::string system_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::error_code(err, std::system_category()).message();
}

std::string closed_text(const std::string& path) {
  return "the helper at " + path + " closed the connection without a reply";
}

// The request packet: one JSON object whose "json" member holds the request text.
std::string request_packet(std::string_view request) {
  json::Value packet = json::Value::object();
  packet["json"] = std::string(request);
  return json::compact(packet);
}

// The reply packet's "json" string. Bytes that are not UTF-8 are replaced first, so such a reply
// still reads, with U+FFFD in their place.
Exchange read_reply(std::string_view packet) {
  const auto value = json::parse(text::to_valid_utf8(packet), json::DuplicateKeys::LastWins);
  if (value && value->is_object())
    if (const auto it = value->find("json"); it != value->end() && it->is_string())
      return {0, it->get<std::string>()};
  return {6, "xpc reply missing json"};
}

// Waits for the one reply packet and takes it whole, whatever its size.
Exchange receive_reply(int fd, const std::string& path, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, millis_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {5, system_text("poll " + path, errno)};
    if (ready == 0) {
      if (millis_left(deadline) == 0) return {3, timed_out};
      continue;
    }
    break;
  }
  const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) {
    if (errno == ECONNRESET) return {5, closed_text(path)};
    return {5, system_text("recv " + path, errno)};
  }
  // A closed connection and an empty packet both read as zero bytes; only the first hangs up.
  if (size == 0) {
    if (p.revents & POLLHUP) return {5, closed_text(path)};
    return {4, "empty xpc reply"};
  }
  std::string packet(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
  if (got < 0) return {5, system_text("recv " + path, errno)};
  packet.resize(static_cast<std::size_t>(got));
  return read_reply(packet);
}

// One connection for one request. Only a listener that runs as root is sent anything: any local
// user could bind a socket at a path the real helper has left free.
Exchange exchange(const std::string& path, std::string_view request, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return {2, "service socket path is too long: " + path};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  kvib::linux::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return {2, system_text("socket", errno)};

  if (!bound_send_wait(fd.get(), deadline)) return {3, timed_out};
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EAGAIN || errno == ETIMEDOUT) return {3, timed_out};
    return {5, system_text("connect " + path, errno)};
  }

  const auto peer = kvib::linux::peer_credentials(fd.get());
  if (!peer) return {5, "peer credentials of " + path + ": " + peer.error().message()};
  if (peer->uid != 0)
    return {5, text::fill("the service at {} runs as uid {}, not as root; nothing was sent",
                          {path, std::to_string(peer->uid)})};

  const std::string packet = request_packet(request);
  if (!bound_send_wait(fd.get(), deadline)) return {3, timed_out};
  ssize_t sent;
  do sent = ::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN) return {3, timed_out};
    if (errno == EPIPE || errno == ECONNRESET) return {5, closed_text(path)};
    return {5, system_text("send " + path, errno)};
  }
  return receive_reply(fd.get(), path, deadline);
}

}  // namespace
}  // namespace kvib::linux_platform

using namespace kvib::linux_platform;

int kvib_sm_status() {
  const auto run = kvib::linux::run_program(std::string(systemctl), {"is-enabled", helper_socket_unit()});
  if (!run) return status_not_found;
  return status_of_state(run->out);
}

int kvib_sm_register(char** error_out) { return change_unit({"enable", "--now", helper_socket_unit()}, error_out); }

int kvib_sm_unregister(char** error_out) { return change_unit({"disable", "--now", helper_socket_unit()}, error_out); }

// Approval on Linux is the administrator's dialog that systemctl itself brings up through polkit.
void kvib_sm_open_login_items() {}

int kvib_xpc_send_mach_timeout(const char* service, const char* request, std::int32_t timeout_seconds,
                               char** reply_out, char** error_out) {
  clear(reply_out);
  clear(error_out);
  if (!service || !request) {
    hand_back(error_out, "missing service or json");
    return 1;
  }
  const std::chrono::seconds timeout(timeout_seconds < 1 ? default_timeout_seconds : timeout_seconds);
  const Exchange e = exchange(service_socket_path(service), request, timeout);
  hand_back(e.status == 0 ? reply_out : error_out, e.text);
  return e.status;
}

void kvib_xpc_cstring_free(char* text) { std::free(text); }

char* dup_cstr(const char* text) { return text ? dup_text(text) : nullptr; }

// Linux has no Full Disk Access permission: any process may open what its user's rights allow,
// and raw disks are reached only through the root helper. So the probe always succeeds and there
// is no settings pane to open; the environment check then asks only for the helper.
int kvib_full_disk_access_ok() { return 1; }

void kvib_open_full_disk_access_settings() {}
