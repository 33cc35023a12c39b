// Drives the real application window from tests: a virtual display (Xvfb), WebKitWebDriver on a
// free loopback port, and a W3C WebDriver session whose browser is the application itself.
//
//   auto network = kvib::webdriver::enter_private_network();   // once, first thing in main()
//   auto h = kvib::webdriver::Harness::start(app_path);        // display + driver + session
//   auto title = h.value()->session().execute_script("return document.title");
//
// Every call answers std::expected with a text that says what failed; the harness stops what it
// started (session, driver, display) when it is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvib::webdriver {

using Json = nlohmann::json;

template <class T>
using Result = std::expected<T, std::string>;

// Moves the calling process (and every child it starts later) into a network namespace of its own
// with only the loopback interface, up. Needs root; call before any thread starts.
[[nodiscard]] Result<void> enter_private_network();

// How long a wait that includes the application's start may take: the window, its WebKit
// processes and the page's first answers. Under as many CPU-bound processes as cores beside the
// whole suite that took up to 17 s, where a quiet machine takes one or two.
inline constexpr std::chrono::seconds start_timeout{60};

// A loopback TCP port that was free a moment ago.
[[nodiscard]] Result<std::uint16_t> free_loopback_port();

// One HTTP/1.1 exchange with a server on 127.0.0.1 (a new connection, closed after the answer).
struct HttpAnswer {
  int status = 0;
  std::string body;
};
[[nodiscard]] Result<HttpAnswer> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                              std::string_view body = {},
                                              std::chrono::seconds timeout = std::chrono::seconds(60));

// A started program, ended with SIGTERM (then SIGKILL) and reaped when dropped. Its standard
// output and error go to `log`.
class Process {
 public:
  static Result<Process> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::filesystem::path& log, int keep_fd = -1);
  Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Process& operator=(Process&&) = delete;
  ~Process();
  pid_t pid() const { return pid_; }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A virtual X display chosen by the server itself (-displayfd), never a fixed number.
class Xvfb {
 public:
  static Result<Xvfb> start(const std::filesystem::path& log);
  const std::string& display() const { return display_; }  // ":7"
  pid_t pid() const { return process_.pid(); }

 private:
  Xvfb(Process p, std::string display) : process_(std::move(p)), display_(std::move(display)) {}
  Process process_;
  std::string display_;
};

// WebKitWebDriver listening on a free loopback port; `env` is the environment it and the
// browsers it starts run with.
class Driver {
 public:
  static Result<Driver> start(const std::vector<std::string>& env, const std::filesystem::path& log);
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }

 private:
  Driver(Process p, std::uint16_t port) : process_(std::move(p)), port_(port) {}
  Process process_;
  std::uint16_t port_;
};

// One WebDriver session; deleted (which closes the browser) when dropped.
class Session {
 public:
  // Starts `binary` with `args` as the session's browser:
  // {"webkitgtk:browserOptions": {"binary": ..., "args": [...]}}.
  static Result<Session> create(std::uint16_t port, const std::filesystem::path& binary,
                                const std::vector<std::string>& args = {});
  Session(Session&& other) noexcept
      : port_(other.port_), id_(std::move(other.id_)), ended_(other.ended_), on_end_(std::move(other.on_end_)) {
    other.id_.clear();
  }
  Session& operator=(Session&&) = delete;
  ~Session();

  // Runs a script in the page as a function body with `args`; answers its return value.
  Result<Json> execute_script(std::string_view script, const Json& args = Json::array());
  // The same, with a callback as the last argument (`arguments[arguments.length - 1]`); answers
  // the value the script passes to it.
  Result<Json> execute_async_script(std::string_view script, const Json& args = Json::array());
  // Waits until `expression` is truthy in the page (polling), or the timeout passes, or the
  // session has ended.
  Result<void> wait_for(std::string_view expression, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A web element reference for the first element matching the CSS selector.
  Result<std::string> find_element(std::string_view css);
  Result<void> click(const std::string& element);
  Result<std::string> text(const std::string& element);
  // The browsing context's title.
  Result<std::string> title();
  // The visible page as PNG, written to `file`.
  Result<void> screenshot(const std::filesystem::path& file);
  // Ends the session now (also done when dropped).
  Result<void> close();

  const std::string& id() const { return id_; }
  // Whether the session ended under its user: the driver answered "invalid session id" (its
  // browser is gone) or the driver itself can no longer be reached.
  bool ended() const { return ended_; }
  // Called once, with the driver's answer, when the session is first seen to have ended.
  void on_end(std::function<void(const std::string&)> call) { on_end_ = std::move(call); }

 private:
  Session(std::uint16_t port, std::string id) : port_(port), id_(std::move(id)) {}
  Result<Json> command(std::string_view method, const std::string& path, const Json& body = nullptr);
  void ended_with(const std::string& answer);
  std::uint16_t port_;
  std::string id_;
  bool ended_ = false;
  std::function<void(const std::string&)> on_end_;
};

// Display, driver and one session of the application, started in that order, with the
// application's automation switched on (KVIB_AUTOMATION=1), a fresh HOME and runtime folder, the
// test's own ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS (for an application of a sanitized
// build), and the logs of all three under one temporary folder (kept when KVIB_KEEP_LOGS is set): xvfb.log,
// driver.log and app.log, the application's standard output and error. The session's browser is the
// launcher (app_launcher.cpp), which runs the application and writes beside app.log how it
// ended. When the session ends under its user, the harness prints `diagnosis()` on standard
// error at once; `report_failure` prints it for a failed test.
class Harness {
 public:
  struct Options {
    std::vector<std::string> args;       // the application's arguments
    std::vector<std::string> extra_env;  // "NAME=value" for the application
  };
  static Result<std::unique_ptr<Harness>> start(const std::filesystem::path& app);
  static Result<std::unique_ptr<Harness>> start(const std::filesystem::path& app, const Options& options);
  ~Harness();

  Session& session() { return *session_; }
  const std::string& display() const { return xvfb_->display(); }
  pid_t driver_pid() const { return driver_->pid(); }
  // The application's process, as its launcher started it; -1 before that.
  pid_t app_pid() const;
  const std::filesystem::path& folder() const { return folder_; }

  // How the application ended (or that it still runs) and the last `lines` lines of app.log,
  // driver.log and xvfb.log, under a heading that says `why`.
  std::string diagnosis(std::string_view why, std::size_t lines = 40) const;
  // Prints the diagnosis for the failure of `test`, once a test, and not at all once the
  // session's end has been reported (every later failure follows from that).
  void report_failure(const std::string& test);
  // Calls `report` for every harness alive now.
  static void each_alive(const std::function<void(Harness&)>& report);

 private:
  Harness();
  std::filesystem::path folder_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<Session> session_;
  bool end_reported_ = false;
  std::string failure_reported_;
};

}  // namespace kvib::webdriver
