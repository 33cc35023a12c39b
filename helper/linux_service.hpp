// The helper service's platform layer on Linux: a SOCK_SEQPACKET Unix socket named after the
// service, handed over by systemd socket activation or bound here, that serves one message at a
// time on the main thread. A message is one packet holding a JSON object whose string member
// "json" is the request text; the answer goes back as one packet of the same form on the same
// connection. Only the installed desktop application is served: every other peer is closed
// before any of its packets is read. Each request runs with its peer's rights for the files it
// names, and no peer can hold the loop: connections never block, their number is bounded, a
// packet that is no message or a reply not taken closes the connection, and a write waiting for
// the user's consent (helper/linux_authorize.hpp) waits beside the loop, which watches the
// question. Handed its socket by systemd, the service ends by itself once idle (see `Roots`), and
// once its program has been replaced at the path it was started from (or moved away) as soon as
// the work begun before it saw that is over, beginning nothing meanwhile and leaving what waits on
// the socket to systemd: so the next connection runs the program installed then.
// docs/helper-service.md describes the form for clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "helper/linux_authorize.hpp"
#include "kvib/settings.hpp"

extern "C" {

// Takes one NUL-terminated UTF-8 request text and answers a NUL-terminated reply text allocated
// with malloc, which the layer frees after sending; or null, answered with the fallback reply.
typedef char* (*kvib_request_handler)(const char* request);

// Stores the request handler; called once, before the listener exists.
void kvib_socket_set_handler(kvib_request_handler handler);

// Serves the service `name` on the main thread. Returns 0 when a service started by socket
// activation has ended once idle (a service that bound its socket itself runs until stopped), 1
// when the name is null or empty and 2 when the listening socket can be neither taken from
// systemd nor bound at "/run/" + name + ".sock".
int kvib_socket_listen_service(const char* name);
}

namespace kvib::linux_service {

// How long a service handed its socket by systemd stays without work before it ends: no request
// being handled, no question waiting for polkit, no connection accepted or request received for
// this long. systemd keeps the socket and starts the service again for the next connection, so
// an upgraded helper program serves from then on.
inline constexpr std::chrono::seconds idle_timeout{30};

// Where the layer reads and binds: the runtime folder of the socket, procfs for the peer check,
// and the one program it serves; how long a question to polkit may wait for the user, and how
// long an activated service stays idle. The defaults are the real ones; only a test program sets
// others.
struct Roots {
  std::filesystem::path run = "/run";
  std::filesystem::path proc = "/proc";
  std::filesystem::path app_program = std::string(settings::app_program);
  std::chrono::steady_clock::duration consent_timeout = linux_authorize::consent_timeout;
  std::chrono::steady_clock::duration idle_timeout = linux_service::idle_timeout;
};

// The fixed answer when no handler is set or the handler answers null.
inline constexpr char fallback_reply[] =
    R"({"evt":"result","ok":false,"error":"protocol","message":"empty helper reply"})";

// The same form with another message: what a client gets in place of a reply that cannot be sent.
std::string fallback_reply_saying(std::string_view message);

// `kvib_socket_listen_service` with other roots.
int listen_service(const char* name, const Roots& roots);

// Whether the peer process `pid` (the one that connected) is the installed desktop application:
// its executable is the very file at `roots.app_program` (device
// and inode), which is owned by root and writable by no one else, and the process is in this
// helper's mount and user namespaces.
bool peer_is_desktop_app(pid_t pid, const Roots& roots);

}  // namespace kvib::linux_service
