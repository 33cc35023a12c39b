#include "tests/support/webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/linux/fd.hpp"
#include "core/linux/process.hpp"
#include "tests/support/system_error.hpp"

namespace kvib::webdriver {

namespace {

using namespace std::chrono_literals;

// Maps one base64 character to its 6-bit value. Any other character gives -1 and is skipped, so
// '=' padding and line breaks need no special case.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Bits build up 6 at a time, and a byte is taken whenever 8 or more are waiting. For "TWE=",
  // T(19) and W(22) give 12 bits, so (bits >> 4) & 0xFF is 'M'. E(4) then gives 'a', and '=' is
  // skipped. Unsigned overflow only drops high bits that were already written out.
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Splits the answer of a server into status and body; a chunked body is joined.
Result<HttpAnswer> parse_http(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  // Only a complete head is accepted. A head with no "\r\n\r\n" makes the answer malformed, even
  // if a status line is there.
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return std::unexpected("malformed HTTP answer");
  HttpAnswer answer;
  // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200.
  answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::string head = raw.substr(0, head_end);
  // Header names are matched case-insensitively by lowercasing the whole head copy. The body keeps
  // its case.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") == std::string::npos) {
    answer.body = std::move(body);
    return answer;
  }
  // Each chunk is a hex size line, CRLF, the data, and CRLF. For "5\r\nhello\r\n0\r\n\r\n", the
  // first pass appends "hello" and moves `at` to 1+2+5+2 = 10. The size-0 line then ends the body.
  for (std::size_t at = 0;;) {
    auto line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) return std::unexpected("truncated chunked body");
    std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
    if (size == 0) return answer;
    answer.body += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// The Content-Length of a complete head, or none.
std::optional<std::size_t> content_length(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string head = raw.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  // The answer is the total byte count of head plus body, not the body length. The 17 skips
  // "\r\ncontent-length:", and strtoul skips the space. A head ending at 50 with "Content-Length:
  // 12" gives 54 + 12 = 66.
  return head_end + 4 + std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

std::filesystem::path make_folder() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string is the created folder's path. An
  // empty path means failure.
  std::string pattern = (std::filesystem::temp_directory_path() / "kvib-window-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

Result<void> enter_private_network() {
  // After unshare only this process is in the new network namespace, where the loopback interface
  // starts down. It is brought up with the system ip tool from the first path that is executable.
  if (unshare(CLONE_NEWNET) != 0) return std::unexpected(fixture::system_error("unshare(CLONE_NEWNET)"));
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (access(ip, X_OK) != 0) continue;
    auto r = linux::run_program(ip, {"link", "set", "lo", "up"});
    if (!r) return std::unexpected("ip link set lo up: " + r.error().message());
    if (!r->succeeded()) return std::unexpected("ip link set lo up: " + r->err);
    return {};
  }
  return std::unexpected("no ip program found");
}

Result<std::uint16_t> free_loopback_port() {
  linux::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fixture::system_error("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 from zero-initialization lets the kernel pick a free port. getsockname reads it back,
  // and closing the socket on return frees it for the driver.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(fixture::system_error("bind"));
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(fixture::system_error("getsockname"));
  return ntohs(addr.sin_port);
}

Result<HttpAnswer> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string_view body, std::chrono::seconds timeout) {
  linux::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fixture::system_error("socket"));
  // The same timeout bounds each single read and write, not the whole exchange.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(fixture::system_error("connect 127.0.0.1:" + std::to_string(port)));
  // "Connection: close" makes the driver end the connection after one answer. That lets the read
  // loop below stop at end of stream when no Content-Length is given.
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  // A POST always carries a JSON Content-Type and a Content-Length, even "Content-Length: 0" for
  // an empty body.
  if (!body.empty() || method == "POST")
    request += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  if (auto w = linux::write_all(fd.get(), std::string_view(request)); !w)
    return std::unexpected("send: " + w.error().message());
  std::string raw;
  char buffer[65536];
  for (;;) {
    // The loop stops as soon as the bytes named by Content-Length have arrived, without waiting
    // for the server to close. Otherwise it reads until EOF.
    if (auto n = content_length(raw); n && raw.size() >= *n) break;
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(fixture::system_error(std::string(method) + " " + std::string(path)));
    if (got == 0) break;
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  return parse_http(raw);
}

// --- processes ---

Result<Process> Process::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::filesystem::path& log, int keep_fd) {
  // The argument and environment arrays are built before fork, so the child only calls dup2, fcntl
  // and execve on memory already prepared.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return std::unexpected(fixture::system_error("open " + log.string()));
  pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    return std::unexpected(fixture::system_error("fork"));
  }
  if (pid == 0) {
    // Its own process group, so everything it starts can be stopped with it; and it dies with us.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the parent's blocked signals. Clearing them lets SIGTERM from the
    // destructor reach the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Every other descriptor here is close-on-exec. Clearing that flag on `keep_fd` is how Xvfb
    // gets the pipe end it reports its display on.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    // execve does no PATH search, so argv[0] must be a full path. Exit code 127 marks a failed
    // exec.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(log_fd);
  setpgid(pid, pid);
  return Process(pid);
}

Process::~Process() {
  if (pid_ <= 0) return;
  // The whole group gets SIGTERM. Then the main process is polled up to 300 × 10 ms = 3 s before
  // the group is killed.
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The main process has ended, but children in its group may still run, so the group is
      // killed anyway.
      kill(-pid_, SIGKILL);  // whatever of its group is left
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Result<Xvfb> Xvfb::start(const std::filesystem::path& log) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fixture::system_error("pipe"));
  linux::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // With -displayfd, Xvfb writes its chosen display number and a newline to that descriptor.
  // `fds[1]` is passed as `keep_fd` so it survives the exec.
  auto p = Process::spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                           "-nolisten", "tcp", "-noreset"},
                          {"PATH=/usr/bin:/bin"}, log, fds[1]);
  if (!p) return std::unexpected(p.error());
  // The parent's copy of the write end is closed. If Xvfb ends without writing, read then returns
  // 0 instead of blocking until the poll timeout.
  write_end = linux::UniqueFd();
  std::string number;
  for (;;) {
    pollfd pfd{read_end.get(), POLLIN, 0};
    // The 10 s poll limit applies to each byte. For "99\n" the display becomes ":99".
    if (poll(&pfd, 1, 10000) <= 0) return std::unexpected("Xvfb did not report its display within 10 s");
    char c;
    ssize_t n = read(read_end.get(), &c, 1);
    if (n <= 0) return std::unexpected("Xvfb ended before reporting its display (see " + log.string() + ")");
    if (c == '\n') break;
    number.push_back(c);
  }
  return Xvfb(std::move(*p), ":" + number);
}

Result<Driver> Driver::start(const std::vector<std::string>& env, const std::filesystem::path& log) {
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  auto p = Process::spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(*port), "--host=127.0.0.1"}, env, log);
  if (!p) return std::unexpected(p.error());
  // The driver counts as up once GET /status answers 200. The 500 tries with 20 ms pauses make the
  // 10 s of the message, plus any time spent in requests.
  for (int i = 0; i < 500; ++i) {
    auto status = http_request(*port, "GET", "/status", {}, std::chrono::seconds(2));
    if (status && status->status == 200) return Driver(std::move(*p), *port);
    // A nonzero waitpid means the driver has already exited (or cannot be waited for). Its log is
    // named instead of waiting out the loop.
    if (waitpid(p->pid(), nullptr, WNOHANG) != 0) return std::unexpected("WebKitWebDriver ended (see " + log.string() + ")");
    std::this_thread::sleep_for(20ms);
  }
  return std::unexpected("WebKitWebDriver did not answer /status within 10 s");
}

// --- the session ---

Result<Session> Session::create(std::uint16_t port, const std::filesystem::path& binary,
                                const std::vector<std::string>& args) {
  // The launcher is the browser binary. `args` are passed to it as its arguments through the
  // webkitgtk browser options.
  Json capabilities = {{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}}}}}};
  auto answer = http_request(port, "POST", "/session", capabilities.dump());
  if (!answer) return std::unexpected("new session: " + answer.error());
  Json value = Json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || !value.contains("value") || !value["value"].contains("sessionId"))
    return std::unexpected("new session: HTTP " + std::to_string(answer->status) + " " + answer->body);
  return Session(port, value["value"]["sessionId"].get<std::string>());
}

// The session is closed on destruction. Its error is dropped because a destructor cannot report
// it.
Session::~Session() { (void)close(); }

// Calls the end callback at most once, however many failing commands notice the end.
void Session::ended_with(const std::string& answer) {
  if (ended_) return;
  ended_ = true;
  if (on_end_) on_end_(answer);
}

Result<Json> Session::command(std::string_view method, const std::string& path, const Json& body) {
  if (id_.empty()) return std::unexpected("the session is closed");
  auto answer = http_request(port_, method, "/session/" + id_ + path, body.is_null() ? "" : body.dump());
  if (!answer) {
    // A driver that takes no connection any more has ended, and the session with it.
    if (answer.error().starts_with("connect ")) ended_with(answer.error());
    return std::unexpected(answer.error());
  }
  Json reply = Json::parse(answer->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::unexpected("not a WebDriver answer: " + answer->body);
  // A reply without "value" yields a null Json, which both the error branch and callers handle.
  Json value = reply.contains("value") ? reply["value"] : Json();
  if (answer->status != 200) {
    std::string what = value.is_object() && value.contains("error") ? value["error"].get<std::string>() : "error";
    std::string message = value.is_object() && value.contains("message") ? value["message"].get<std::string>() : "";
    // "invalid session id" is how the driver says its browser and session are gone. It ends the
    // session as a connection failure does.
    if (what == "invalid session id") ended_with(what + ": " + message);
    return std::unexpected(what + ": " + message);
  }
  return value;
}

Result<Json> Session::execute_script(std::string_view script, const Json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Result<Json> Session::execute_async_script(std::string_view script, const Json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

Result<void> Session::wait_for(std::string_view expression, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The `!!` makes the script return a boolean, so the comparison with true below succeeds exactly
  // when the expression is truthy.
  std::string script = "return !!(" + std::string(expression) + ");";
  for (;;) {
    auto v = execute_script(script);
    if (v && *v == true) return {};
    // An ended session answers nothing more: waiting on would only hide when it ended.
    const std::string why = v ? "" : " (" + v.error() + ")";
    // An ended session stops the wait at once. Otherwise the loop retries every 20 ms until the
    // deadline, and a failing script also counts as not yet.
    if (ended_) return std::unexpected("the session ended while waiting for " + std::string(expression) + why);
    if (std::chrono::steady_clock::now() > end) return std::unexpected("timed out waiting for " + std::string(expression) + why);
    std::this_thread::sleep_for(20ms);
  }
}

Result<std::string> Session::find_element(std::string_view css) {
  auto v = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!v) return std::unexpected(v.error());
  // This is the key the WebDriver standard uses for an element reference in a find answer. Its
  // value is the id that click and text put in their paths.
  constexpr const char* key = "element-6066-11e4-a52e-4f735466cecf";
  if (!v->is_object() || !v->contains(key)) return std::unexpected("no element reference in " + v->dump());
  return (*v)[key].get<std::string>();
}

Result<void> Session::click(const std::string& element) {
  // Click is a POST and so needs a JSON body. An empty object is sent rather than none.
  auto v = command("POST", "/element/" + element + "/click", Json::object());
  if (!v) return std::unexpected(v.error());
  return {};
}

Result<std::string> Session::text(const std::string& element) {
  auto v = command("GET", "/element/" + element + "/text");
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected("element text is not a string: " + v->dump());
  return v->get<std::string>();
}

Result<std::string> Session::title() {
  auto v = command("GET", "/title");
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected("title is not a string: " + v->dump());
  return v->get<std::string>();
}

Result<void> Session::screenshot(const std::filesystem::path& file) {
  auto v = command("GET", "/screenshot");
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected("screenshot is not a string");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The driver answers the screenshot as base64 text, which is decoded and written as raw bytes.
  out << base64_decode(v->get<std::string>());
  if (!out.flush()) return std::unexpected("cannot write " + file.string());
  return {};
}

Result<void> Session::close() {
  if (id_.empty()) return {};
  auto answer = http_request(port_, "DELETE", "/session/" + id_, {}, std::chrono::seconds(10));
  // The id is cleared before the answer is checked. Later commands then report a closed session,
  // and the destructor does not send DELETE again.
  id_.clear();
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected("delete session: HTTP " + std::to_string(answer->status));
  return {};
}

// --- all three ---

namespace {

// Every live Harness is listed here so each_alive can reach all of them.
std::mutex alive_mutex;
std::vector<Harness*> alive;

// The whole file, or nothing when it is not there (yet).
std::string read_text(const std::filesystem::path& file) { return linux::read_file(file.c_str()).value_or(""); }

// The last `count` lines of `text`, each ending in a line feed.
std::string last_lines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  std::string tail;
  // If there are fewer than `count` lines, all of them are kept. Each line gets a line feed, even
  // a last line that had none.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
  return tail;
}

}  // namespace

Harness::Harness() {
  std::lock_guard lock(alive_mutex);
  alive.push_back(this);
}

pid_t Harness::app_pid() const {
  const std::string text = read_text(folder_ / "app.pid");
  // Only a pid file ending in a newline is read, so a half-written file reads as no pid (-1).
  return text.ends_with("\n") ? static_cast<pid_t>(std::atoi(text.c_str())) : -1;
}

std::string Harness::diagnosis(std::string_view why, std::size_t lines) const {
  std::string ending = read_text(folder_ / "app.end");
  const pid_t pid = app_pid();
  // The driver may see its browser go a moment before the launcher has written its end.
  for (int i = 0; i < 100 && ending.empty() && pid > 0 && session_ && session_->ended(); ++i) {
    std::this_thread::sleep_for(20ms);
    ending = read_text(folder_ / "app.end");
  }
  if (!ending.empty() && ending.back() == '\n') ending.pop_back();
  std::string out = "[window] " + std::string(why) + "\n[window] the application ";
  if (pid <= 0) out += "was not started";
  else if (!ending.empty()) out += "(pid " + std::to_string(pid) + ") ended: " + ending;
  else if (::kill(pid, 0) == 0) out += "(pid " + std::to_string(pid) + ") is still running";
  // The driver ends its browser, the launcher, with SIGKILL, and the application dies with it.
  else out += "(pid " + std::to_string(pid) + ") is gone, with its launcher: killed, not ended by itself";
  out += "\n";
  for (const char* log : {"app.log", "driver.log", "xvfb.log"}) {
    out += "[window] --- the last " + std::to_string(lines) + " lines of " + (folder_ / log).string() + " ---\n";
    out += last_lines(read_text(folder_ / log), lines);
  }
  out += "[window] --- end of the logs ---\n";
  return out;
}

void Harness::report_failure(const std::string& test) {
  // Each failing test is described once. None is described after the session's end was reported,
  // since that report already gave the logs.
  if (end_reported_ || failure_reported_ == test) return;
  failure_reported_ = test;
  std::fputs(diagnosis("the test " + test + " failed").c_str(), stderr);
}

void Harness::each_alive(const std::function<void(Harness&)>& report) {
  std::vector<Harness*> now;
  {
    std::lock_guard lock(alive_mutex);
    // The list is copied under the lock and walked outside it, so `report` can take time or touch
    // the list without holding the mutex.
    now = alive;
  }
  for (Harness* h : now) report(*h);
}

Result<std::unique_ptr<Harness>> Harness::start(const std::filesystem::path& app) { return start(app, Options{}); }

Result<std::unique_ptr<Harness>> Harness::start(const std::filesystem::path& app, const Options& options) {
  std::unique_ptr<Harness> h(new Harness());
  h->folder_ = make_folder();
  // On failure the Harness is destroyed here. Its folder is empty, so no removal is attempted.
  if (h->folder_.empty()) return std::unexpected(fixture::system_error("mkdtemp"));
  std::filesystem::create_directories(h->folder_ / "home");
  std::filesystem::create_directories(h->folder_ / "run");
  // The runtime folder is made owner-only, as XDG_RUNTIME_DIR requires.
  chmod((h->folder_ / "run").c_str(), 0700);

  // The logs go with the harness: what they say goes with the error.
  const auto failed = [&](const std::string& error, std::string_view what) {
    // `h` is captured by reference, so diagnosis reads the logs written so far before `h` goes
    // away with the error.
    return std::unexpected(error + "\n" + h->diagnosis(what));
  };
  auto x = Xvfb::start(h->folder_ / "xvfb.log");
  if (!x) return failed(x.error(), "the display could not be started");
  h->xvfb_ = std::make_unique<Xvfb>(std::move(*x));

  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + (h->folder_ / "home").string(),
      "XDG_RUNTIME_DIR=" + (h->folder_ / "run").string(),
      "DISPLAY=" + h->xvfb_->display(),
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
      "KVIB_AUTOMATION=1",
      // Xvfb has no GPU: Skia's GPU painting threads on Mesa's software GL have crashed the web
      // process mid-test (SkiaGPUWorker in swrast_dri.so); Skia paints on the CPU instead.
      "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1",
  };
  // A sanitized build's application runs with the sanitizer options of the test's own run (the
  // other programs, not built with them, ignore these).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  // Options' variables come last in the list handed to the driver.
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  auto d = Driver::start(env, h->folder_ / "driver.log");
  if (!d) return failed(d.error(), "the WebDriver could not be started");
  h->driver_ = std::make_unique<Driver>(std::move(*d));

  // The launcher gets the harness folder first, where app.pid, app.end and app.log are looked for,
  // then the application and its arguments.
  std::vector<std::string> launched{h->folder_.string(), app.string()};
  launched.insert(launched.end(), options.args.begin(), options.args.end());
  auto s = Session::create(h->driver_->port(), KVIB_APP_LAUNCHER, launched);
  if (!s) return failed(s.error(), "the WebDriver session could not be created");
  h->session_ = std::make_unique<Session>(std::move(*s));
  Harness* self = h.get();
  // The raw `self` is enough here: the session is owned by this Harness and destroyed first in its
  // destructor.
  h->session_->on_end([self](const std::string& answer) {
    self->end_reported_ = true;
    std::fputs(self->diagnosis("the WebDriver session ended under the test (" + answer + ")").c_str(), stderr);
  });
  return h;
}

Harness::~Harness() {
  {
    std::lock_guard lock(alive_mutex);
    // Leaving the list first means each_alive cannot reach a harness in the middle of destruction.
    std::erase(alive, this);
  }
  // Teardown runs in reverse order of start. The session's DELETE needs the driver, and the
  // driver's browser runs on the Xvfb display.
  session_.reset();
  driver_.reset();
  xvfb_.reset();
  // Setting KVIB_KEEP_LOGS keeps the folder and its logs after the test.
  if (!folder_.empty() && !std::getenv("KVIB_KEEP_LOGS")) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

}  // namespace kvib::webdriver
