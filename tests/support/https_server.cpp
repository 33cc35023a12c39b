/*
 * A test server for HTTPS or plain HTTP on the loopback address, with a helper that makes a
 * throwaway CA and server certificate by running the openssl command line. Paths are routed to
 * canned responses, and send_body can shape a response into slow pieces, an early cut, a stall or
 * chunked encoding. Each accepted connection gets its own thread, which reads one GET, answers and
 * closes. Routes and the per-path and per-host request counts sit in State under one mutex. A stop
 * pipe wakes every poll when State is destroyed, and the destructor then joins all threads.
 */
#include "tests/support/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::fixture {

namespace fs = std::filesystem;

namespace {

Outcome openssl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"openssl"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all);
}

// Codes not listed get the generic phrase "Status", so the status line stays well formed.
std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A client that connects and never speaks must not hold a connection thread for ever.
void set_timeouts(int fd) {
  // After five seconds, a stalled read or write fails and the connection thread closes the socket.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Runs three openssl steps: a self-signed CA, then a server key and CSR, then the CA signs the CSR
// with the extension file. The first failing step fills why and returns nullopt. The CN is the
// first host, or localhost when hosts is empty.
std::optional<TestCertificates> make_test_certificates(const fs::path& dir, const std::vector<std::string>& hosts,
                                                       std::string& why) {
  // The CA key, CSR and extension file also stay in dir, because later steps read them.
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  std::string names;
  // Hosts become subjectAltName entries, e.g. {"localhost","a.test"} gives
  // "DNS:localhost,DNS:a.test".
  for (const auto& h : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
  write_file(ext, "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       ca_key.string(), "-out", c.ca.string(), "-days", "2", "-subj", "/CN=kvib test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       c.key.string(), "-out", csr.string(), "-subj", "/CN=" + (hosts.empty() ? "localhost" : hosts.front())},
      {"x509", "-req", "-in", csr.string(), "-CA", c.ca.string(), "-CAkey", ca_key.string(), "-CAcreateserial",
       "-out", c.cert.string(), "-days", "2", "-extfile", ext.string()},
  };
  // The order matters: the signing step reads the CA from the first step and the CSR from the
  // second.
  for (const auto& step : steps) {
    auto r = openssl(step);
    if (r.status != 0) {
      why = "openssl " + step.front() + " failed (exit " + std::to_string(r.status) + "): " + r.err;
      return std::nullopt;
    }
  }
  return c;
}

Response ok(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}
Response ok_file(fs::path file) {
  Response r;
  r.file = std::move(file);
  return r;
}
Response not_found() {
  // Built on ok, so the body is "not found\n" with status 404.
  Response r = ok("not found\n");
  r.status = 404;
  return r;
}
Response redirect_to(std::string location) {
  Response r;
  r.status = 302;
  r.location = std::move(location);
  return r;
}
// send_body writes piece bytes at a time and sleeps pause between pieces, but not after the last
// one.
Response in_slow_pieces(std::string body, std::size_t piece, std::chrono::milliseconds pause) {
  Response r = ok(std::move(body));
  r.piece = piece;
  r.pause = pause;
  return r;
}
// Content-Length still advertises the full body, but the connection ends after bytes, with no TLS
// close alert and no closing chunk.
Response cut_off_after(std::string body, std::uint64_t bytes) {
  Response r = ok(std::move(body));
  r.close_after = bytes;
  return r;
}
// Sends bytes, then keeps the connection open until the client hangs up or the server stops.
Response stalled_after(std::string body, std::uint64_t bytes) {
  Response r = ok(std::move(body));
  r.stall_after = bytes;
  return r;
}
// The body is sent repeat times over, so the total is body size × repeat.
Response chunked(std::string body, std::uint64_t repeat) {
  Response r = ok(std::move(body));
  r.repeat = repeat;
  r.chunked = true;
  return r;
}

namespace {

// One accepted connection, over TLS or plain.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  int read(char* buf, int size) const { return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, size, 0)); }
  bool write_all(const char* data, std::size_t size) const {
    while (size > 0) {
      // Each call is capped at 1<<30 bytes so the count fits the int that SSL_write and the cast
      // expect.
      const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
      const int put = ssl ? SSL_write(ssl, data, want) : static_cast<int>(::send(fd, data, want, MSG_NOSIGNAL));
      if (put <= 0) return false;
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }
  bool write_all(std::string_view text) const { return write_all(text.data(), text.size()); }
};

// The value of header `name` (matched without regard to case) in a request head.
std::string header_value(const std::string& head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::size_t start = at + 2;
    const std::size_t colon = head.find(':', start);
    const std::size_t end = head.find("\r\n", start);
    // A colon past end belongs to a later line, so this line has no header name.
    if (colon == std::string::npos || colon > end || colon - start != name.size()) continue;
    if (!std::equal(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(start),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); }))
      continue;
    std::string value = head.substr(colon + 1, end - colon - 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return {};
}

std::string chunk_size_line(std::size_t size) {
  char line[24];
  // Chunk sizes are hexadecimal, e.g. 300 gives "12c\r\n".
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<std::size_t>(n));
}

struct Request {
  std::string target;
  std::string host;
};

}  // namespace

// Shared by the owning HttpsServer, the acceptor thread and every connection thread. A null ctx
// means plain HTTP.
struct HttpsServer::State {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // The byte written at shutdown is never read, so the pipe stays readable for every poll that
  // watches it.
  int stop_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards what follows
  std::map<std::string, Response, std::less<>> routes;
  std::map<std::string, std::size_t, std::less<>> counts;
  std::map<std::string, std::size_t, std::less<>> host_counts;
  std::vector<std::thread> connections;

  // The acceptor is joined first so no new connection threads appear. Connection threads are
  // joined outside the lock, because answer takes the same mutex. Descriptors are closed only
  // after every thread has ended.
  ~State() {
    stopping = true;
    if (stop_pipe[1] >= 0) (void)!::write(stop_pipe[1], "x", 1);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      running.swap(connections);
    }
    for (auto& t : running) t.join();
    for (int fd : {listen_fd, stop_pipe[0], stop_pipe[1]})
      if (fd >= 0) ::close(fd);
    if (ctx) SSL_CTX_free(ctx);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      // A failed poll, such as one cut short by a signal, just retries.
      if (::poll(fds, 2, -1) < 0) continue;
      // Stop wins even when a connection is also waiting.
      if (fds[1].revents) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      // Threads are kept here and joined only by the destructor.
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  // One request per connection: read the head, answer, close.
  void serve(int fd) {
    set_timeouts(fd);
    Connection c{fd, nullptr};
    if (ctx) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
    }
    // With TLS, a failed handshake closes the socket without reading anything.
    if (!c.ssl || SSL_accept(c.ssl) == 1) {
      if (auto request = read_request(c)) answer(c, *request);
    }
    if (c.ssl) SSL_free(c.ssl);
    ::close(fd);
  }

  // The target and host of a GET, once the whole head has arrived.
  static std::optional<Request> read_request(const Connection& c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 64 * 1024) return std::nullopt;
      const int got = c.read(buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      head.append(buf, static_cast<std::size_t>(got));
    }
    if (!head.starts_with("GET ")) return std::nullopt;
    const auto end = head.find(' ', 4);
    if (end == std::string::npos) return std::nullopt;
    return Request{head.substr(4, end - 4), header_value(head, "Host")};
  }

  void answer(const Connection& c, const Request& request) {
    Response r;
    {
      std::lock_guard lock(mutex);
      // Counts are taken before the lookup, so unrouted paths are counted too.
      ++counts[request.target];
      ++host_counts[request.host];
      auto it = routes.find(request.target);
      // The response is copied under the lock, so a later route() call does not change an answer
      // already in flight.
      r = it != routes.end() ? it->second : not_found();
    }
    int file_fd = -1;
    // e.g. a 10-byte body with repeat 3 gives 30.
    std::uint64_t length = r.body.size() * r.repeat;
    if (!r.file.empty()) {
      file_fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
      std::error_code ec;
      length = file_fd >= 0 ? fs::file_size(r.file, ec) : 0;
      // A file that cannot be opened or sized turns into status 500 with an empty body.
      if (file_fd < 0 || ec) r.status = 500, length = 0;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n" +
                       (r.chunked ? std::string("Transfer-Encoding: chunked")
                                  : "Content-Length: " + std::to_string(length)) +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += "\r\n";
    // The body is sent only if the whole head went out.
    if (c.write_all(head)) send_body(c, r, file_fd, length);
    if (file_fd >= 0) ::close(file_fd);
  }

  void send_body(const Connection& c, const Response& r, int file_fd, std::uint64_t length) {
    // The limit is the smallest of length, close_after and stall_after. E.g. length 1000,
    // close_after 300 and piece 256 send 256 bytes, then 44.
    std::uint64_t limit = length;
    if (r.close_after) limit = std::min(limit, *r.close_after);
    if (r.stall_after) limit = std::min(limit, *r.stall_after);
    const std::size_t piece = r.piece ? r.piece : 256 * 1024;
    // The buffer only receives file reads; body bytes are sent straight from r.body.
    std::string buf(piece, '\0');
    for (std::uint64_t sent = 0; sent < limit && !stopping;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - sent));
      const char* data = buf.data();
      if (file_fd >= 0) {
        const ssize_t got = ::pread(file_fd, buf.data(), n, static_cast<off_t>(sent));
        // A short or failed pread ends the body early.
        if (got <= 0) return;
        n = static_cast<std::size_t>(got);
      } else {
        // The offset wraps at the body size to produce repeated copies, and n is clipped to the
        // current copy. E.g. body 10 and sent 25 give at 5 and n at most 5.
        const std::size_t at = static_cast<std::size_t>(sent % r.body.size());
        n = std::min(n, r.body.size() - at);
        data = r.body.data() + at;
      }
      // In chunked mode each piece becomes one chunk.
      if (r.chunked && !c.write_all(chunk_size_line(n))) return;
      if (!c.write_all(data, n) || (r.chunked && !c.write_all("\r\n"))) return;
      sent += n;
      if (r.pause.count() > 0 && sent < limit) std::this_thread::sleep_for(r.pause);
    }
    // A stall sends neither the closing chunk nor a TLS shutdown.
    if (r.stall_after) return wait_for_client_to_leave(c.fd);
    if (r.chunked && !r.close_after && !c.write_all("0\r\n\r\n")) return;
    // A cut connection ends without the TLS close alert, as a dropped link would.
    if (!r.close_after && c.ssl) SSL_shutdown(c.ssl);
  }

  // Until the client hangs up or the server stops.
  void wait_for_client_to_leave(int fd) const {
    // POLLRDHUP reports that the peer hung up, and the stop pipe ends the wait at shutdown. Only
    // EINTR restarts the poll.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stop_pipe[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
  }
};

HttpsServer::HttpsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpsServer::~HttpsServer() = default;

std::unique_ptr<HttpsServer> HttpsServer::start(const TestCertificates& certs, std::string& why, std::uint16_t port) {
  auto state = std::make_unique<State>();
  state->ctx = SSL_CTX_new(TLS_server_method());
  // The error text comes from the OpenSSL error queue.
  if (!state->ctx || SSL_CTX_use_certificate_chain_file(state->ctx, certs.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(state->ctx, certs.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    why = "TLS context: " + std::string(ERR_error_string(ERR_get_error(), nullptr));
    return nullptr;
  }
  return listen(std::move(state), why, port);
}

std::unique_ptr<HttpsServer> HttpsServer::start_plain(std::string& why, std::uint16_t port) {
  // With no ctx, serve skips TLS entirely.
  return listen(std::make_unique<State>(), why, port);
}

std::unique_ptr<HttpsServer> HttpsServer::listen(std::unique_ptr<State> state, std::string& why, std::uint16_t port) {
  // A client that hangs up mid-body must end the write with an error, not the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A socket failure is caught by the combined check below, which also reports it through why.
  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (state->listen_fd < 0 || ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listen_fd, 64) != 0 || ::pipe2(state->stop_pipe, O_CLOEXEC) != 0) {
    why = "listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return nullptr;
  }
  // The acceptor holds a raw pointer. It stays valid because ~State joins the acceptor before any
  // member is destroyed.
  State* s = state.get();
  state->acceptor = std::thread([s] { s->accept_loop(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(state)));
}

void HttpsServer::route(std::string path, Response response) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier response for path. It applies to requests answered after this call, even
  // while the server is running.
  state_->routes[std::move(path)] = std::move(response);
}

std::size_t HttpsServer::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counts.find(path);
  // Keyed by the exact request target. A path never requested gives 0. std::less<> lets a
  // string_view look up entries directly.
  return it == state_->counts.end() ? 0 : it->second;
}

std::size_t HttpsServer::requests_for_host(std::string_view host) const {
  std::lock_guard lock(state_->mutex);
  // Keyed by the Host header exactly as sent, port included. Requests without Host count under the
  // empty string.
  auto it = state_->host_counts.find(host);
  return it == state_->host_counts.end() ? 0 : it->second;
}

}  // namespace kvib::fixture
