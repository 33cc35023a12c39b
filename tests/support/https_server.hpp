// A local HTTPS server for tests that stands in for the maker's download server: paths answered
// from memory or from files, each with its own behaviour (404, slow pieces, a connection cut or
// stalled in the middle of the body, a chunked body, a redirect), and a count of the requests
// each path and each host name received. Its
// certificate comes from a test CA made with `openssl req` for the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvib::fixture {

// A test CA and a server certificate it signed for some host names, as PEM files.
struct TestCertificates {
  std::filesystem::path ca;    // the bundle a client trusts (CURL_CA_BUNDLE)
  std::filesystem::path cert;  // the server's certificate
  std::filesystem::path key;   // the server's private key
};

// Makes a fresh CA and a certificate for `hosts` (subject alternative names) inside `dir`.
// Answers none with openssl's complaint in `why` when it fails.
std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& dir,
                                                       const std::vector<std::string>& hosts, std::string& why);

// How the server answers one path. The header announces the whole body's length, unless the
// body is sent chunked.
struct Response {
  int status = 200;
  std::string body;                           // sent when `file` is empty...
  std::uint64_t repeat = 1;                   // ...this many times over
  std::filesystem::path file;                 // else the body is this file, read as it is sent
  std::string location;                       // a Location header when not empty
  bool chunked = false;                       // "Transfer-Encoding: chunked", no length announced
  std::size_t piece = 0;                      // send the body in pieces of this many bytes...
  std::chrono::milliseconds pause{0};         // ...with this pause after each one
  std::optional<std::uint64_t> close_after;   // drop the connection after this many body bytes
  std::optional<std::uint64_t> stall_after;   // after this many body bytes send nothing more, and
                                              // hold the connection until the client leaves
};
// The usual answers.
Response ok(std::string body);
Response ok_file(std::filesystem::path file);
Response not_found();
Response redirect_to(std::string location);  // 302
Response in_slow_pieces(std::string body, std::size_t piece, std::chrono::milliseconds pause);
Response cut_off_after(std::string body, std::uint64_t bytes);
Response stalled_after(std::string body, std::uint64_t bytes);
Response chunked(std::string body, std::uint64_t repeat = 1);

class HttpsServer {
 public:
  // Listens on 127.0.0.1:`port` (443 needs root, or a private network namespace as root).
  // Answers null with the reason in `why`.
  static std::unique_ptr<HttpsServer> start(const TestCertificates& certs, std::string& why,
                                            std::uint16_t port = 443);
  // The same server without TLS: plain HTTP on 127.0.0.1:`port`.
  static std::unique_ptr<HttpsServer> start_plain(std::string& why, std::uint16_t port);
  // Stops listening and waits for every connection still being served.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // How to answer GET `path` (the request target as sent, query included). Unrouted paths get a
  // 404. May be called while the server runs.
  void route(std::string path, Response response);
  // GET requests seen so far for `path`, answered or not.
  std::size_t requests(std::string_view path) const;
  // GET requests seen so far whose Host header names `host` (any path).
  std::size_t requests_for_host(std::string_view host) const;

 private:
  struct State;
  explicit HttpsServer(std::unique_ptr<State> state);
  static std::unique_ptr<HttpsServer> listen(std::unique_ptr<State> state, std::string& why, std::uint16_t port);
  std::unique_ptr<State> state_;
};

}  // namespace kvib::fixture
