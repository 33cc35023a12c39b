#include "helper/linux_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/linux/fd.hpp"
#include "core/linux/requester.hpp"
#include "core/linux/socket.hpp"
#include "core/protocol.hpp"
#include "core/text.hpp"
#include "helper/linux_authorize.hpp"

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
  const std::string path = linux::service_socket_path(name, run).string();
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

// The most connections kept open at once, and the most accepted in one turn of the loop: a
// quarter of the bound, so a connection accepted in one turn is still there to be read in the
// next. The bound is 64, or less where the descriptor limit leaves less room for a connection's
// two descriptors (its socket and its peer's pidfd) beside the descriptors that are not
// connections: the standard ones and the listener, a newcomer's peer
// check (its pidfd, a /proc file), a request's opens (image, device, sink or disk list) and
// children (umount, pkcheck: pipes and a pidfd), and the questions waiting for consent. Room
// for a newcomer is then made among the connections before the descriptors run out, so that a
// flood of idle connections never takes the ones the next peer's check and request need.
struct ConnectionBounds {
  std::size_t most = 64;
  std::size_t accepts_per_turn = 16;
};

ConnectionBounds connection_bounds() {
  constexpr rlim_t not_connections = 32;
  ConnectionBounds b;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    b.most = std::clamp<rlim_t>(limit.rlim_cur > not_connections ? (limit.rlim_cur - not_connections) / 2 : 0, 4, b.most);
  b.accepts_per_turn = b.most / 4;
  return b;
}

// The request of one packet: the string under "json", else the empty text; nothing when the
// packet is not a JSON object. Bytes that are not UTF-8 are replaced first, so that such a
// request is still read.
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

std::string reply_packet(std::string_view reply) {
  json::Value out = json::Value::object();
  out["json"] = reply;
  return json::compact(out);
}

// A request the handler never sees, answered as the dispatcher answers an unreadable one: the
// handler takes a NUL-terminated text, and a request cut at its NUL would be another request.
std::string nul_refusal() {
  return protocol::event_to_json(HelperEvent::failure(Error::Protocol("request contains a NUL byte")));
}

enum class Received { Packet, Nothing, Gone };

// One packet whole; Nothing when none is waiting; Gone at the end of the stream, on an error, or
// for an empty packet, which a client never needs to send.
Received receive_packet(int fd, std::string& packet) {
  const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Received::Nothing;
  if (size <= 0) return Received::Gone;
  packet.assign(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
  if (got <= 0) return Received::Gone;
  packet.resize(static_cast<std::size_t>(got));
  return Received::Packet;
}

// Sends one reply without waiting: a peer that does not read its replies loses its connection
// rather than holding the service. A reply too large for one packet goes as the fallback form
// saying so. False when the connection is to be closed.
bool send_reply(int fd, std::string_view reply) {
  std::string out = reply_packet(reply);
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
  if (errno != EMSGSIZE) return false;
  out = reply_packet(fallback_reply_saying("helper reply too large for one packet"));
  return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

// What a write request that stopped at the consent point asks about: the disk as the question
// shows it, and as the kernel knows it.
struct Asking {
  linux_authorize::DiskDetails details;
  linux_target::KernelDisk disk;
};

// A write request set aside while polkit is asked about it: the question in flight, the message
// to handle again once it is answered, and the disk its question named, the one a yes is for.
struct PendingConsent {
  linux_authorize::Question question;
  Message message;
  linux_target::KernelDisk disk;
};

// A connection that passed the peer check, with the rights its requests are handled with, the
// turn of its last activity, and the write it waits to be authorized for, if any (its further
// packets are not read meanwhile).
struct Connection {
  linux::UniqueFd fd;
  linux::Requester requester;
  // The process that connected, as the kernel pinned it (none on a kernel without
  // SO_PEERPIDFD): while it lives its pid is its own, so polkit's answer is about it.
  linux::UniqueFd peer_pidfd;
  std::uint64_t last_active = 0;
  std::optional<PendingConsent> pending;
  bool closing = false;  // to be closed at the end of this turn
  // Until its first packet: when it was accepted.
  std::optional<std::chrono::steady_clock::time_point> silent_since;
};

// A write that arrives once the program has been replaced begins nothing: the client is told to
// start again, and its next connection meets the new program.
std::string upgraded_refusal() {
  return protocol::event_to_json(HelperEvent::failure(Error::Io("the helper has been upgraded; start the write again")));
}

bool is_write(const Message& message) {
  const auto request = protocol::parse_request(message.request);
  return request && std::holds_alternative<HelperCommand::Write>(request->cmd.as);
}

// Sends the answer unless the message expects none. False when the connection is to be closed.
bool answer(Connection& c, const Message& message, std::string_view reply) {
  return !message.expects_reply || send_reply(c.fd.get(), reply);
}

// Handles one request through the handler with the peer's rights and the consent `verdict`
// for the disk `named`. Nothing when the request stopped at the consent point with nothing yet
// asked: it is then to be set aside until polkit has answered, and `asking` holds the disk the
// question names.
std::optional<std::string> handle_request(const Connection& c, const Message& message,
                                          const linux_authorize::Verdict& verdict,
                                          std::optional<linux_target::KernelDisk> named = std::nullopt,
                                          Asking* asking = nullptr) {
  if (message.request.find('\0') != std::string::npos) return nul_refusal();
  const linux::ActingFor requester(c.requester);
  const linux_authorize::ConsentScope consent(verdict, named);
  char* answer = g_handler ? g_handler(message.request.c_str()) : nullptr;
  std::string reply = answer ? answer : fallback_reply;
  std::free(answer);
  if (consent.needs_asking() && consent.disk()) {
    if (asking) *asking = {consent.details(), *consent.disk()};
    return std::nullopt;
  }
  return reply;
}

// The request again, with polkit's answer for the disk its question named, and its reply sent.
bool handle_with_verdict(Connection& c, const linux_authorize::Verdict& verdict) {
  const Message message = std::move(c.pending->message);
  const auto named = c.pending->disk;
  c.pending.reset();
  // With a verdict given the request is never set aside again.
  return answer(c, message, handle_request(c, message, verdict, named).value_or(fallback_reply));
}

// What a connection's next request may begin: everything, everything but a question to polkit (a
// write of the same user waits already: refused at once, so that one user never has more than
// one question open), or nothing new (the program has been replaced: a write is refused, telling
// the client to start again).
enum class MayBegin { Anything, NoQuestion, NoWrite };

// Whether the process that connected still runs, where the kernel pinned it: once it has ended,
// its pid may be another process's, even one polkit cannot tell from it (the same user, started
// within the same clock tick), so nobody is there to ask or to have said yes.
bool connected_process_alive(const Connection& c) {
  return !c.peer_pidfd || linux::pidfd_alive(c.peer_pidfd.get());
}

// The per-message handler: the request goes through the handler with the peer's rights, and its
// answer (or the fallback) is sent back unless the message expects no reply; a write is handled
// in full either way. A write that needs the user's consent is set aside with its question to
// polkit in flight, to be answered within `consent_timeout`. False when the connection is to be
// closed: the peer has gone, sent a packet that is no message, or does not take its reply.
bool handle_message(Connection& c, MayBegin may, std::chrono::steady_clock::duration consent_timeout) {
  std::string packet;
  switch (receive_packet(c.fd.get(), packet)) {
    case Received::Nothing: return true;
    case Received::Gone: return false;
    case Received::Packet: break;
  }
  auto message = read_message(packet);
  if (!message) return false;
  if (may == MayBegin::NoWrite && is_write(*message)) return answer(c, *message, upgraded_refusal());
  Asking asking;
  if (auto reply = handle_request(c, *message, linux_authorize::Verdict::NotAsked, std::nullopt, &asking))
    return answer(c, *message, *reply);
  auto question = may == MayBegin::Anything && connected_process_alive(c)
                      ? linux_authorize::Question::ask(c.requester, asking.details, consent_timeout)
                      : std::unexpected(linux_authorize::Verdict::No);
  if (!question)
    return answer(c, *message, handle_request(c, *message, question.error(), asking.disk).value_or(fallback_reply));
  c.pending.emplace(PendingConsent{std::move(*question), std::move(*message), asking.disk});
  return true;
}

// Whether a packet or the peer's end waits on the connection now.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Two entries of /proc are the same object: one executable, one namespace.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The program this process runs and the path it was started from (/proc/self/exe). An upgrade
// renames a new file over that path; the running program stays the old file.
class ProgramFile {
 public:
  static ProgramFile of_this_process(const std::filesystem::path& proc) {
    ProgramFile p;
    p.exe_ = proc / "self" / "exe";
    std::error_code ec;
    std::string path = std::filesystem::read_symlink(p.exe_, ec).string();
    // Replaced before it came this far: the kernel marks the link.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    if (!ec) p.path_ = path;
    return p;
  }

  // The path names another file now, or nothing (the program moved or deleted): either way the
  // next start is not this program.
  bool replaced() const {
    if (path_.empty()) return false;
    struct stat at_path {}, running {};
    if (::stat(exe_.c_str(), &running) != 0) return false;
    return ::stat(path_.c_str(), &at_path) != 0 || at_path.st_dev != running.st_dev || at_path.st_ino != running.st_ino;
  }

 private:
  std::filesystem::path exe_;
  std::filesystem::path path_;
};

// The main loop: one thread, one message at a time, so a request that arrives during a write
// waits until the write has been answered. Nothing else waits: connections are non-blocking,
// their number is bounded (room for a new peer is made from the user who holds the most), each
// turn reads at most one packet of each connection, so no stream of requests keeps another
// client waiting for more than a turn, and a write that waits for the user's consent waits beside
// the loop, which watches its question.
// A service that `ends_when_idle` returns once idle for the roots' idle time: the connections it
// still holds are closed then, and the listener is left as it is, since systemd holds it too and
// starts the service again for a connection that comes later. It also returns once its program
// has been replaced and the work begun before it saw that is over (`retire`).
class Service {
 public:
  Service(int listener, const Roots& roots, bool ends_when_idle)
      : listener_(listener), roots_(roots), ends_when_idle_(ends_when_idle) {
    const int flags = ::fcntl(listener_, F_GETFL);
    if (flags >= 0) ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
  }

  void run() {
    for (;;) {
      // Per connection its socket (not read while a write of it waits for consent: only its
      // hang-up is seen), then the question of each waiting write, then the listener.
      std::vector<pollfd> fds;
      for (const auto& c : connections_) fds.push_back({c.fd.get(), static_cast<short>(c.pending ? 0 : POLLIN), 0});
      for (const auto& c : connections_)
        if (c.pending) fds.push_back({c.pending->question.pidfd(), POLLIN, 0});
      fds.push_back({listener_, static_cast<short>(listener_paused_ ? 0 : POLLIN), 0});
      // Once idle long enough, one last look without waiting: what came meanwhile is served,
      // and with nothing there the service ends.
      const bool last_look = idle_for_long_enough();
      const int ready = ::poll(fds.data(), fds.size(), last_look ? 0 : poll_timeout());
      if (ready < 0) continue;
      if (ready == 0 && last_look) return;
      listener_paused_ = false;
      // Looked at before anything is accepted, so that the connection which woke the loop after
      // an upgrade is left to the new program.
      if (ends_when_idle_ && !replaced_at_ && program_.replaced()) replaced_at_ = std::chrono::steady_clock::now();
      if (free_to_retire()) return retire();
      serve_connections(fds);
      if (free_to_retire()) return retire();
      if (fds.back().revents & POLLIN) accept_peers();
    }
  }

 private:
  // Nothing to do and nothing waiting for the idle time, where the service ends when idle.
  bool idle_for_long_enough() const {
    return ends_when_idle_ && may_end() && std::chrono::steady_clock::now() >= last_activity_ + roots_.idle_timeout;
  }

  // The program has been replaced, and none of the work begun before the service saw that still
  // goes on: no question asked before then waits for polkit (none is asked after), and no
  // connection accepted before then is still within the idle time after its accept to send its
  // first request (a client sends right after connecting). A request being handled and a write
  // of any length are over before the loop looks. Nothing begun later counts: connections
  // accepted since, requests on open connections, writes (refused, `MayBegin::NoWrite`).
  bool free_to_retire() const {
    if (!replaced_at_) return false;
    const auto now = std::chrono::steady_clock::now();
    return std::none_of(connections_.begin(), connections_.end(), [&](const Connection& c) {
      return c.pending || (silent_from_before_replacement(c) && now < *c.silent_since + roots_.idle_timeout);
    });
  }

  // Accepted before the service saw its program replaced, and still to send its first request.
  bool silent_from_before_replacement(const Connection& c) const {
    return replaced_at_ && c.silent_since && *c.silent_since < *replaced_at_;
  }

  // The end once replaced: each open connection is answered at most the request already sent
  // there; one accepted since the replacement that is still to send its first is given
  // `last_call` for it, so that a client which connected just before is not lost. Nothing else
  // is accepted: what waits on the socket is the new program's.
  void retire() {
    constexpr auto last_call = std::chrono::seconds(2);
    const auto until = std::chrono::steady_clock::now() + last_call;
    std::vector<Connection*> late;
    for (auto& c : connections_) {
      if (readable_now(c.fd.get())) handle_message(c, MayBegin::NoWrite, roots_.consent_timeout);
      else if (c.silent_since && *c.silent_since >= *replaced_at_) late.push_back(&c);
    }
    while (!late.empty()) {
      std::vector<pollfd> fds;
      for (const auto* c : late) fds.push_back({c->fd.get(), POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) return;
      std::vector<Connection*> still;
      for (std::size_t i = 0; i < late.size(); ++i)
        if (fds[i].revents) handle_message(*late[i], MayBegin::NoWrite, roots_.consent_timeout);
        else still.push_back(late[i]);
      late = std::move(still);
    }
  }

  // No question waits for polkit and the listener takes connections.
  bool may_end() const {
    return !listener_paused_ &&
           std::none_of(connections_.begin(), connections_.end(), [](const Connection& c) { return c.pending.has_value(); });
  }

  // Until the next question's deadline or the idle end, or, once replaced, the end of a silent
  // connection's time to send, or shortly while the listener rests, or for ever.
  int poll_timeout() const {
    int timeout = listener_paused_ ? 100 : -1;
    const auto now = std::chrono::steady_clock::now();
    const auto until = [&](std::chrono::steady_clock::time_point deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1000 * 60 * 60));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    for (const auto& c : connections_) {
      if (c.pending) until(c.pending->question.deadline());
      if (silent_from_before_replacement(c)) until(*c.silent_since + roots_.idle_timeout);
    }
    if (ends_when_idle_ && may_end()) until(last_activity_ + roots_.idle_timeout);
    return timeout;
  }

  // Marks the connection's activity and the service's: the idle time counts from the last one.
  void mark_active(Connection& c) {
    c.last_active = ++turn_;
    last_activity_ = std::chrono::steady_clock::now();
  }

  void serve_connections(const std::vector<pollfd>& fds) {
    std::size_t question = connections_.size();
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      auto& c = connections_[i];
      const short ev = fds[i].revents;
      if (c.pending) {
        const bool answered = fds[question++].revents != 0;
        // A peer gone while its write waits: the question goes with it.
        if (ev & (POLLHUP | POLLERR)) {
          c.closing = true;
          last_activity_ = std::chrono::steady_clock::now();
          continue;
        }
        if (answered || now >= c.pending->question.deadline()) {
          auto verdict = answered ? c.pending->question.answer() : linux_authorize::Verdict::No;
          // Asked once more: the loop watches the new pkcheck.
          if (!verdict) continue;
          if (*verdict == linux_authorize::Verdict::Yes && !connected_process_alive(c)) verdict = linux_authorize::Verdict::No;
          if (!handle_with_verdict(c, *verdict)) c.closing = true;
          mark_active(c);
        }
        continue;
      }
      if (!ev) continue;
      c.silent_since.reset();
      if (!(ev & POLLIN) || !handle_message(c, may_begin(c), roots_.consent_timeout)) {
        c.closing = true;
        continue;
      }
      mark_active(c);
    }
    std::erase_if(connections_, [](const Connection& c) { return c.closing; });
  }

  MayBegin may_begin(const Connection& c) const {
    if (replaced_at_) return MayBegin::NoWrite;
    return waits_for_consent(c.requester.uid) ? MayBegin::NoQuestion : MayBegin::Anything;
  }

  // Whether a write of user `uid` waits for consent on a connection still open.
  bool waits_for_consent(uid_t uid) const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const Connection& c) { return !c.closing && c.pending && c.requester.uid == uid; });
  }

  // Refused peers are closed before anything of theirs is read. The peer's process is taken
  // with the start time that polkit will be asked about. An accepted peer has the idle time to
  // send its request.
  void accept_peers() {
    for (std::size_t n = 0; n < bounds_.accepts_per_turn; ++n) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors: the user holding the most connections makes room, or the
        // listener rests.
        if (make_room(std::nullopt)) continue;
        listener_paused_ = true;
        return;
      }
      if (fd < 0) return;
      linux::UniqueFd connection(fd);
      auto peer = peer_of_app(connection.get());
      if (!peer) continue;
      if (connections_.size() >= bounds_.most && !make_room(peer->requester.uid)) continue;
      connections_.push_back({std::move(connection), std::move(peer->requester), std::move(peer->pidfd), 0, std::nullopt,
                              false, std::chrono::steady_clock::now()});
      mark_active(connections_.back());
    }
  }

  // A peer that passed the check: its rights and process, and the pidfd that pins the process.
  struct Peer {
    linux::Requester requester;
    linux::UniqueFd pidfd;
  };

  // The peer's rights and process when it is the installed application. The process is the one
  // that connected, pinned by the kernel (SO_PEERPIDFD): its start time and executable are read
  // through its pid and then the pidfd shows it still alive, so that pid was still its own and
  // polkit is asked about exactly it; the pidfd is kept with the connection for the question. A
  // kernel without that option gives the pid alone; then the process must at least belong to the
  // user who connected, before and after, with the same start time.
  std::optional<Peer> peer_of_app(int connection) const {
    auto requester = linux::requester_of_peer(connection);
    if (!requester) return std::nullopt;
    auto pidfd = linux::peer_pidfd(connection);
    if (!pidfd && pidfd.error() != std::errc::no_protocol_option) return std::nullopt;
    pid_t pid = 0;
    if (pidfd) {
      const auto pinned = linux::pidfd_pid(pidfd->get(), roots_.proc);
      if (!pinned) return std::nullopt;
      pid = *pinned;
    } else {
      const auto cred = linux::peer_credentials(connection);
      if (!cred || cred->pid <= 0) return std::nullopt;
      pid = cred->pid;
    }
    const auto owned = [&] {
      const auto users = linux::process_users(pid, roots_.proc);
      return users && users->real == requester->uid && users->effective == requester->uid;
    };
    if (!pidfd && !owned()) return std::nullopt;
    const auto started = linux::process_start_time(pid, roots_.proc);
    if (!started || !peer_is_desktop_app(pid, roots_)) return std::nullopt;
    if (pidfd) {
      if (!linux::pidfd_alive(pidfd->get())) return std::nullopt;
    } else {
      const auto still = linux::process_start_time(pid, roots_.proc);
      if (!still || *still != *started || !owned()) return std::nullopt;
    }
    requester->process = linux::ProcessSubject{pid, *started};
    return Peer{std::move(*requester), pidfd ? std::move(*pidfd) : linux::UniqueFd()};
  }

  // Closes one connection to make room for a newcomer of user `newcomer` (or for nobody in
  // particular): the one idle longest of the user who holds the most connections, the
  // newcomer's own user first when it holds as many as any. A write that waits for consent is
  // never closed for this, so no user can close another's waiting write. False when there is no
  // connection to close; a newcomer is then refused.
  bool make_room(std::optional<uid_t> newcomer) {
    std::map<uid_t, std::size_t> held;
    for (const auto& c : connections_) ++held[c.requester.uid];
    std::size_t most = 0;
    for (const auto& [uid, n] : held) most = std::max(most, n);
    const bool own_first = newcomer && held.contains(*newcomer) && held[*newcomer] == most;
    const auto longest_idle = [&](bool own_only) {
      auto chosen = connections_.end();
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->pending || held[it->requester.uid] != most || (own_only && it->requester.uid != *newcomer)) continue;
        if (chosen == connections_.end() || it->last_active < chosen->last_active) chosen = it;
      }
      return chosen;
    };
    auto chosen = own_first ? longest_idle(true) : connections_.end();
    if (chosen == connections_.end()) chosen = longest_idle(false);
    if (chosen == connections_.end()) return false;
    connections_.erase(chosen);
    return true;
  }

  int listener_;
  const Roots& roots_;
  const bool ends_when_idle_;
  const ProgramFile program_ = ProgramFile::of_this_process(roots_.proc);
  const ConnectionBounds bounds_ = connection_bounds();
  std::vector<Connection> connections_;
  std::uint64_t turn_ = 0;
  bool listener_paused_ = false;
  // When the service first saw its program replaced.
  std::optional<std::chrono::steady_clock::time_point> replaced_at_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string fallback_reply_saying(std::string_view message) {
  json::Value out = json::Value::object();
  out["evt"] = "result";
  out["ok"] = false;
  out["error"] = "protocol";
  out["message"] = message;
  return json::compact(out);
}

// The executable the kernel ran for the peer process is the installed application's file as this helper
// sees it (a path, a copy or a bind mount elsewhere is another file), and the peer shares this
// helper's mount and user namespaces, where that path and root mean what they mean here.
bool peer_is_desktop_app(pid_t pid, const Roots& roots) {
  if (pid <= 0) return false;
  const auto peer = roots.proc / std::to_string(pid);
  const auto self = roots.proc / "self";
  struct stat app {};
  if (::stat(roots.app_program.c_str(), &app) != 0) return false;
  if (!S_ISREG(app.st_mode) || app.st_uid != 0 || (app.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return same_file(peer / "exe", roots.app_program) && same_file(peer / "ns" / "mnt", self / "ns" / "mnt") &&
         same_file(peer / "ns" / "user", self / "ns" / "user");
}

int listen_service(const char* name, const Roots& roots) {
  if (!name || !*name) return 1;
  const auto activated = activated_socket();
  const int listener = activated ? *activated : bind_service_socket(roots.run, name);
  if (listener < 0 || !is_listening_seqpacket(listener)) return 2;
  // Nothing would start a helper again that bound its socket itself.
  Service(listener, roots, activated.has_value()).run();
  return 0;
}

}  // namespace kvib::linux_service
