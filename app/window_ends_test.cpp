// The ends of the real window while a page command is at work on its worker thread: a gate
// preview held by a slow disk listing (the product itself), and a write waiting for the helper's
// answer (the write step of the test program, zelkor_kvib_window_test_app). Each end, the web
// process killed, the window closed or SIGTERM, must end the application as it says (101 and its
// line, 0, the signal) and never by another signal, and leave none of its processes behind.
// An end races the threads that still run, WebKit's and the command's, so each case runs several
// rounds; in every other round the command is let go at the moment of the end (the listing goes
// on, the helper answers), so that its worker runs on while the process ends. The table runs in
// the sanitizers' build too (scripts/test). The process runs in namespaces of its own
// (tests/support/window_main.cpp), where the sticks and the helper's socket are the test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/linux/fd.hpp"
#include "core/protocol.hpp"
#include "tests/support/installed_app.hpp"
#include "tests/support/usb_sticks.hpp"
#include "tests/support/webdriver.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>

namespace kvib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::Json;

// How long the application may take to end once told to, and its processes to go after it.
constexpr auto end_deadline = 30s;
// How long a command may take from the page to where it waits.
constexpr auto reach_deadline = 20s;

// ---- processes, as this test's pid namespace shows them ----

// The parent of `pid`, or -1 when it is gone.
pid_t parent_of(pid_t pid) {
  const auto stat = linux::read_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) return -1;
  // "PID (NAME) STATE PPID ...", where NAME may hold anything, parentheses too.
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream rest(stat->substr(name_end + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

std::map<pid_t, pid_t> parents_now() {
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (const pid_t parent = parent_of(pid); parent >= 0) parents[pid] = parent;
  }
  return parents;
}

// Every process that descends from `ancestor` now.
std::vector<pid_t> descendants(pid_t ancestor) {
  const auto parents = parents_now();
  std::vector<pid_t> out, frontier{ancestor};
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [child, parent] : parents)
      if (parent == p) {
        out.push_back(child);
        frontier.push_back(child);
      }
  }
  return out;
}

// The program file a process runs ("WebKitWebProcess"); empty once it is gone.
std::string program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

std::string describe(pid_t pid) { return "pid " + std::to_string(pid) + " (" + program_of(pid) + ")"; }

// What is left, after `deadline`, of the processes `before`, and of every other process that this
// test program's pid namespace took in as an orphan (its init, pid 1, adopts them; only the
// application's processes can become orphans here). Empty as soon as nothing is left.
std::vector<std::string> left_behind(const std::vector<pid_t>& before, std::chrono::seconds deadline) {
  const bool contained = ::getppid() == 1;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::vector<std::string> left;
    for (const pid_t pid : before)
      if (::kill(pid, 0) == 0 || errno != ESRCH) left.push_back(describe(pid));
    if (contained)
      for (const auto& [pid, parent] : parents_now())
        if (parent == 1 && pid != ::getpid()) left.push_back("orphan " + describe(pid));
    if (left.empty() || std::chrono::steady_clock::now() > until) return left;
    std::this_thread::sleep_for(10ms);
  }
}

// ---- the application's window ----

// "exit status N" or "signal N (NAME)", as the launcher wrote it once the application ended
// (tests/support/app_launcher.cpp); empty when it did not end within `deadline`.
std::string ending(const webdriver::Harness& h, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::string text = linux::read_file((h.folder() / "app.end").c_str()).value_or("");
    if (text.ends_with("\n")) {
      text.pop_back();
      return text;
    }
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(10ms);
  }
}

// The lines the application itself wrote to standard output and error ("zelkor_kvib_app: ...");
// WebKit's processes write to the same log.
std::vector<std::string> own_lines(const webdriver::Harness& h) {
  std::istringstream log(linux::read_file((h.folder() / "app.log").c_str()).value_or(""));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);)
    if (line.starts_with("zelkor_kvib_app:")) lines.push_back(line);
  return lines;
}

// Closes the window as a window manager does for the user's click on its close button:
// WM_DELETE_WINDOW to the mapped toplevel window of the display that asks for it.
std::string close_the_window(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return "cannot open the display " + display;
  // A window gone between the listing and the look at it is skipped (Xlib's default handler exits).
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  int sent = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
      Atom* offered = nullptr;
      int offered_count = 0;
      bool deletable = false;
      if (XGetWMProtocols(x, children[i], &offered, &offered_count)) {
        for (int k = 0; k < offered_count; ++k) deletable |= offered[k] == delete_window;
        XFree(offered);
      }
      if (!deletable) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      sent += XSendEvent(x, children[i], False, NoEventMask, &event) != 0;
    }
  }
  if (children) XFree(children);
  XSync(x, False);
  XSetErrorHandler(previous);
  XCloseDisplay(x);
  return sent == 1 ? "" : "WM_DELETE_WINDOW went to " + std::to_string(sent) + " windows, not one";
}

// ---- the commands at work ----

// A USB stick as the disk list sees it; no device behind it, which the commands here never open.
fixture::UsbStickEntry stick(std::string name, std::string serial) {
  fixture::UsbStickEntry e;
  e.name = std::move(name);
  e.dev = "259:950";
  e.size = 16000000000;
  e.serial = std::move(serial);
  return e;
}

// The helper's socket with the test behind it: the application's write connects and sends its
// job, and is answered when the test says so, or never.
class HelperStandIn {
 public:
  HelperStandIn() {
    fs::remove(fixture::helper_socket_path());
    listener_ = linux::UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, fixture::helper_socket_path().c_str(), sizeof addr.sun_path - 1);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0)
      error_ = std::string("the helper's stand-in cannot listen: ") + std::strerror(errno);
  }
  ~HelperStandIn() { fs::remove(fixture::helper_socket_path()); }
  const std::string& error() const { return error_; }

  // The request text of the first connection, once it has come within `timeout`; empty if none.
  std::string take_request(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!connection_ && std::chrono::steady_clock::now() < until) {
      connection_ = linux::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection_) std::this_thread::sleep_for(5ms);
    }
    while (connection_ && std::chrono::steady_clock::now() < until) {
      std::string packet(1 << 20, '\0');
      const ssize_t got = ::recv(connection_.get(), packet.data(), packet.size(), 0);
      if (got > 0) {
        packet.resize(static_cast<std::size_t>(got));
        const auto v = json::parse(packet);
        return v && v->contains("json") && (*v)["json"].is_string() ? (*v)["json"].get<std::string>() : packet;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  // Answers the request taken with the event `reply`, as the helper does.
  void answer(const std::string& reply) {
    json::Value packet = json::Value::object();
    packet["json"] = reply;
    const std::string out = json::compact(packet);
    if (connection_) (void)::send(connection_.get(), out.data(), out.size(), MSG_NOSIGNAL);
  }

 private:
  linux::UniqueFd listener_, connection_;
  std::string error_;
};

// One command at work when the end comes: what it needs on the stage, the program and profile
// of its window, and how the page starts it and the test sees it waiting and lets it go.
class Work {
 public:
  virtual ~Work() = default;
  virtual std::string program() const = 0;
  virtual std::string profile() const = 0;
  // Sets up what the command will wait on, before the window opens; an error text or empty.
  virtual std::string prepare() = 0;
  // Starts the command from the page and waits until it waits; an error text or empty.
  virtual std::string start(webdriver::Session& s) = 0;
  // Ends its wait: the command's worker goes on.
  virtual void let_go() = 0;
};

// gui_confirm_preview of the product, whose disk listing waits at a stick's `size`.
class HeldPreview final : public Work {
 public:
  std::string program() const override { return KVIB_APP_BINARY; }
  std::string profile() const override { return "lab"; }
  std::string prepare() override {
    held_.reset();
    if (auto e = fixture::show_usb_sticks({stick_}); !e.empty()) return e;
    std::string why;
    held_ = fixture::HeldListing::hold(stick_, why);
    return why;
  }
  std::string start(webdriver::Session& s) override {
    const auto started = s.execute_script(R"js(
      window.__KVIB__.invoke("gui_confirm_preview", { serial: null }).then(
        (v) => { window.kvibAnswer = v; }, (e) => { window.kvibAnswer = String(e); });
      return true;)js");
    if (!started) return "the preview was not started: " + started.error();
    return held_->wait_until_reached(reach_deadline) ? "" : "the preview's disk listing never reached the stick";
  }
  void let_go() override { held_->release(); }

 private:
  fixture::UsbStickEntry stick_ = stick("kvibheld", "HELD00000001");
  std::unique_ptr<fixture::HeldListing> held_;
};

// gui_purchaser_write of the stick step 03 shows, through the real write step: the job goes to
// the helper's socket, where the test takes it and holds the answer back.
class WriteAwaitingTheHelper final : public Work {
 public:
  std::string program() const override { return KVIB_WINDOW_TEST_APP; }
  std::string profile() const override { return "purchaser"; }
  std::string prepare() override {
    helper_.reset();
    if (auto e = fixture::show_usb_sticks({stick_}); !e.empty()) return e;
    helper_ = std::make_unique<HelperStandIn>();
    return helper_->error();
  }
  std::string start(webdriver::Session& s) override {
    // The stick as step 03 shows it, which the write step finds the same in both its listings.
    const Json target = {{"serial", stick_.serial}, {"vendor", stick_.vendor}, {"product", stick_.model},
                         {"size", stick_.size},     {"disk_name", stick_.name}, {"diskseq", nullptr}};
    const auto started = s.execute_script(R"js(
      window.__KVIB__.invoke("gui_purchaser_write", arguments[0]).then(
        (v) => { window.kvibAnswer = v; }, (e) => { window.kvibAnswer = String(e); });
      return true;)js",
                                          Json::array({target}));
    if (!started) return "the write was not started: " + started.error();
    const std::string request = helper_->take_request(reach_deadline);
    if (request.empty()) {
      const auto answer = s.execute_script("return window.kvibAnswer === undefined ? null : window.kvibAnswer;");
      return "no write job reached the helper's socket; the page was answered " +
             (answer ? answer->dump() : answer.error());
    }
    if (request.find(stick_.serial) == std::string::npos) return "the job names another stick: " + request;
    return {};
  }
  void let_go() override {
    HelperEvent::Result written;
    written.ok = true;
    written.usb_sha256 = std::string(32, 'a') + std::string(32, '7');
    helper_->answer(protocol::event_to_json(HelperEvent{written}));
  }

 private:
  // The test program runs the write step for a serial that begins so (window_test_app.cpp).
  fixture::UsbStickEntry stick_ = stick("kvibwrite", "WRITESTEP0001");
  std::unique_ptr<HelperStandIn> helper_;
};

struct Command {
  const char* name;
  std::function<std::unique_ptr<Work>()> make;
};

const Command commands[] = {
    {"APreviewHeldByASlowDiskListing", [] { return std::unique_ptr<Work>(new HeldPreview); }},
    {"AWriteAwaitingTheHelper", [] { return std::unique_ptr<Work>(new WriteAwaitingTheHelper); }},
};

// ---- the ends ----

struct End {
  const char* name;
  std::function<std::string(webdriver::Harness&)> make;  // an error text or empty
  std::string ending;                                    // as the launcher records it
  std::vector<std::string> lines;                        // the application's own lines
};

std::string kill_the_web_process(webdriver::Harness& h) {
  int killed = 0;
  for (const pid_t pid : descendants(h.app_pid()))
    if (program_of(pid) == "WebKitWebProcess") killed += ::kill(pid, SIGKILL) == 0;
  return killed == 1 ? "" : "SIGKILL went to " + std::to_string(killed) + " web processes, not one";
}

std::string terminate_the_application(webdriver::Harness& h) {
  return ::kill(h.app_pid(), SIGTERM) == 0 ? "" : std::string("kill: ") + std::strerror(errno);
}

const End ends[] = {
    {"TheWebProcessKilled", kill_the_web_process, "exit status 101",
     {"zelkor_kvib_app: the application cannot be run: the web process ended unexpectedly"}},
    {"TheWindowClosed", [](webdriver::Harness& h) { return close_the_window(h.display()); }, "exit status 0", {}},
    {"SIGTERM", terminate_the_application, "signal 15 (Terminated)", {}},
};

// Rounds of each case: in the odd ones the command is let go as the end comes.
constexpr int rounds = 4;

// One round: the window, the command at work, the end; then how the application ended, what it
// wrote and what it left. Fatal failures end the round only.
void run_round(Work& work, const End& end, bool let_go) {
  ASSERT_EQ(work.prepare(), "");
  auto h = webdriver::Harness::start(work.program(), {.args = {}, .extra_env = {"KVIB_PROFILE=" + work.profile()}});
  ASSERT_TRUE(h) << h.error();
  auto& s = (*h)->session();
  ASSERT_TRUE(s.wait_for("document.readyState === 'complete'", webdriver::start_timeout));
  ASSERT_EQ(work.start(s), "");
  // Everything of the application's now, the web process among them.
  const pid_t app = (*h)->app_pid();
  std::vector<pid_t> processes = descendants(app);
  processes.push_back(app);
  if (let_go) work.let_go();
  ASSERT_EQ(end.make(**h), "");
  EXPECT_EQ(ending(**h, end_deadline), end.ending);
  EXPECT_EQ(own_lines(**h), end.lines);
  EXPECT_EQ(left_behind(processes, end_deadline), std::vector<std::string>{});
}

// The table: each command at work with each end.
class WindowEnds : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(WindowEnds, EndsAsItSaysAndLeavesNoProcessBehind) {
  const auto [command, end] = GetParam();
  const auto work = commands[command].make();
  for (int round = 0; round < rounds; ++round) {
    const bool let_go = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round + 1) + (let_go ? ", the command let go as the end came" : ""));
    run_round(*work, ends[end], let_go);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WindowEnds,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(commands)),
                                            ::testing::Range<std::size_t>(0, std::size(ends))),
                         [](const auto& info) {
                           return std::string(commands[std::get<0>(info.param)].name) + "_" +
                                  ends[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace kvib
