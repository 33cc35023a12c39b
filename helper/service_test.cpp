// The helper's socket service, with real processes: the helper started on demand by its socket
// as systemd starts it (tests/support/socket_activation.hpp) and binding its socket itself, clients that are the installed desktop
// application and clients that are not. The tests run in a private mount namespace whose /run
// and application folder are fresh tmpfs mounts, so the real ones are never touched; the test
// peer program is installed there at the application's path.
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/checksum.hpp"
#include "core/json.hpp"
#include "helper/test_fixture.hpp"
#include "kvib/settings.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/polkit.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/socket_activation.hpp"
#include "tests/support/usb_sticks.hpp"
#include "tests/support/wait.hpp"

namespace kvib::test {
namespace {

namespace fs = std::filesystem;
using fixture::Need;
using fixture::wait_for;

const fs::path app_program{std::string(settings::app_program)};
const fs::path bound_socket = "/run/" + std::string(settings::helper_service_name) + ".sock";
// The answer to a write whose disk is not the one confirmed.
const std::string identity_mismatch = "device_identity_mismatch: device identity does not match the confirmed target";

// The top folder of the application's path, covered by a tmpfs in the namespace.
fs::path app_top() { return fs::path("/") / *std::next(app_program.begin()); }

std::string namespace_error;

void enter_private_namespace() {
  if (app_top() == "/usr" || app_top() == "/lib" || app_top() == "/bin") {
    namespace_error = "the application's folder " + app_top().string() + " cannot be covered for the test";
    return;
  }
  if (namespace_error = fixture::enter_private_mount_namespace(); !namespace_error.empty()) return;
  for (const fs::path& folder : {app_top(), fs::path("/run")})
    if (namespace_error = fixture::cover_keeping_checkout(folder); !namespace_error.empty()) return;
  fs::create_directories(app_program.parent_path());
  fs::copy_file(KVIB_TEST_PEER_PROGRAM, app_program);
  ::chmod(app_program.c_str(), 0755);
}

std::string envelope(std::string_view request) {
  json::Value v = json::Value::object();
  v["json"] = request;
  return json::compact(v);
}

std::string oneway(std::string_view request) {
  json::Value v = json::Value::object();
  v["json"] = request;
  v["oneway"] = true;
  return json::compact(v);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// What a reply packet says: "ok", or the error's wire name and message; other outputs as they are.
std::string answer_of(const std::string& packet) {
  const auto v = json::parse(packet);
  if (!v || !v->is_object() || !v->contains("json")) return packet;
  const auto r = read_result((*v)["json"].get<std::string>());
  if (r.ok) return "ok";
  return std::string(r.error ? wire_name(*r.error) : "?") + ": " + r.message.value_or("");
}

void wait_for_socket(const fs::path& path) { EXPECT_TRUE(fixture::wait_until_listening(path)) << path; }

class HelperService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fixture::lacking({Need::root, Need::mount_namespace}).empty()) enter_private_namespace();
  }
  void SetUp() override {
    KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
    ASSERT_EQ(namespace_error, "");
    fs::remove(bound_socket);  // left by an earlier test of this process
    image_ = std::string(256 * 1024 + 7, 'q');
    write_file(dir_.path() / "image.iso", image_);
    fixture_ = write_fixture(dir_, {stick_});
  }
  void TearDown() override { TearDownServices(); }
  // Stops every helper the test started.
  void TearDownServices() {
    for (auto& c : services_) {
      ::kill(c.pid(), SIGTERM);
      c.finish();
    }
    services_.clear();
    activations_.clear();
  }

  // The helper as systemd starts it: on demand by a SOCK_SEQPACKET socket at `path`, `command`
  // the program and its arguments (the helper with `helper_args` unless said otherwise). A
  // failure is fatal.
  void start_activated(const fs::path& path, std::vector<std::string> helper_args) {
    helper_args.insert(helper_args.begin(), KVIB_HELPER_PROGRAM);
    start_activated_command(path, helper_args);
  }
  void start_activated_command(const fs::path& path, const std::vector<std::string>& command) {
    std::string why;
    activations_.push_back(fixture::SocketActivation::start(path, command, why));
    ASSERT_TRUE(activations_.back()) << why;
  }
  // The helper binding its own socket at /run/<service>.sock, the service chosen by the
  // environment.
  void start_bound(std::vector<std::string> helper_args) {
    services_.push_back(start_helper(helper_args, {"ZELKOR_KVIB_LISTEN_XPC=1"}));
    wait_for_socket(bound_socket);
  }
  // The serving helper, binding its own socket, started by `launcher` (a program and its arguments).
  void start_bound_under(std::vector<std::string> launcher) {
    launcher.push_back(KVIB_HELPER_PROGRAM);
    const auto serving = serving_args();
    launcher.insert(launcher.end(), serving.begin(), serving.end());
    services_.push_back(start_program(launcher[0], std::vector<std::string>(launcher.begin() + 1, launcher.end())));
    wait_for_socket(bound_socket);
  }
  std::vector<std::string> serving_args() const {
    return {"--listen-xpc", "--fixture", fixture_.string(), "--sink", sink().string()};
  }

  // A client run from `program` (the installed application unless said otherwise).
  std::vector<std::string> client(const fs::path& socket, std::vector<std::string> steps,
                                  const fs::path& program = app_program) {
    steps.insert(steps.begin(), socket.string());
    const Outcome o = start_program(program, steps).finish();
    EXPECT_EQ(o.status, 0) << o.err;
    return lines_of(o.out);
  }

  // The installed application run by uid 65534 (a stranger) on the bound socket with `steps`.
  static Child start_stranger(const std::vector<std::string>& steps, const char* groups = "--clear-groups") {
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", groups, "--", app_program.string(),
                                  bound_socket.string()};
    args.insert(args.end(), steps.begin(), steps.end());
    return start_program("/usr/bin/setpriv", args);
  }

  // A write request of uid 65534 through the installed application on the bound socket; its answer.
  std::string stranger_writes(const fs::path& image, const std::string& sha256, std::uint64_t size,
                              const char* groups = "--clear-groups") {
    return answer_of_stranger(write_request(job_for(stick_, image, sha256, size)), groups);
  }
  std::string answer_of_stranger(const std::string& request, const char* groups = "--clear-groups") {
    const Outcome o = start_stranger({"send:" + envelope(request), "recv"}, groups).finish();
    EXPECT_EQ(o.status, 0) << o.err;
    const auto lines = lines_of(o.out);
    return lines.empty() ? "<no output>" : answer_of(lines[0]);
  }

  std::string validate() const { return validate_request(job_for(stick_, dir_.path() / "image.iso", sha256_hex(image_), image_.size())); }
  std::string write(const fs::path& image) const {
    return write_request(job_for(stick_, image, sha256_hex(image_), image_.size()));
  }
  fs::path sink() const { return dir_.path() / "sink.img"; }

  // Strangers open the images and fifos the tests put here.
  TempDir dir_{"kvib", fixture::reachable_temp_parent()};
  DeviceCandidate stick_ = usb_stick("4C530001230921", 8000000000, "loop-not-opened");
  std::string image_;
  fs::path fixture_;
  std::vector<Child> services_;
  std::vector<std::unique_ptr<fixture::SocketActivation>> activations_;
};

// Every message form, in one connection and then another, in both start modes.
TEST_F(HelperService, AnswersEveryMessageInBothStartModes) {
  const std::string protocol_error = "protocol: helper protocol error: ";
  struct Case {
    const char* what;
    std::string packet;
    std::string answer;  // "ok", the start of the answer, or what the client prints
  } cases[] = {
      {"a validate request", envelope(validate()), "ok"},
      {"the same again", envelope(validate()), "ok"},
      {"no \"json\" member", R"({"request":"x"})", protocol_error + "parse error at line 1, column 1"},
      {"a number under \"json\"", R"({"json":5})", protocol_error + "parse error at line 1, column 1"},
      {"bytes that are not UTF-8", "{\"json\":\"{\\\"v\\\":1,\\\"cmd\\\":\\\"\xFF\\\"}\"}",
       protocol_error + "unknown variant `\xEF\xBF\xBD`"},
      {"a request with a NUL is refused, not cut there", envelope(validate() + std::string(1, '\0') + " trailing"),
       protocol_error + "request contains a NUL byte"},
      // Each U+FFFD put in place of a byte comes back three bytes long in the echoed command.
      {"a reply too large for one packet", "{\"json\":\"{\\\"v\\\":1,\\\"cmd\\\":\\\"" + std::string(120000, '\xFF') + "\\\"}\"}",
       "protocol: helper reply too large for one packet"},
      {"and the connection goes on", envelope(validate()), "ok"},
      // The client learns at once that its packet was not understood; the next connection is served.
      {"a packet that is no JSON object closes the connection", "[1]", "<closed>"},
  };
  std::vector<std::string> steps;
  for (const auto& c : cases) {
    steps.push_back("send:" + c.packet);
    steps.push_back("recv");
  }
  const auto check = [&](const fs::path& socket, const char* mode) {
    for (int connection = 0; connection < 2; ++connection) {
      const auto out = client(socket, steps);
      ASSERT_EQ(out.size(), std::size(cases)) << mode;
      for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_TRUE(answer_of(out[i]).starts_with(cases[i].answer))
            << mode << ", " << cases[i].what << ": " << answer_of(out[i]);
    }
  };
  const fs::path activated = dir_.path() / "activated.sock";
  ASSERT_NO_FATAL_FAILURE(start_activated(activated, serving_args()));
  check(activated, "socket activation");
  start_bound({"--fixture", fixture_.string()});
  struct stat st {};
  ASSERT_EQ(::stat(bound_socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "the desktop application runs as the user";
  check(bound_socket, "bound by the helper");
}

// Waits up to 10 s for a FIFO's far end to be opened, then answers the descriptor of this end:
// a read end that has seen the first bytes, or a write end.
int open_fifo_end(const fs::path& fifo, int flags) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {  // ENXIO: no reader yet for a write end
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (flags == O_WRONLY) return fd;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) return fd;
    ::close(fd);
    return -1;
  }
  return -1;
}

// Lets a write held at its sink FIFO end: takes what it wrote through `drain` (the read end
// open_fifo_end gave, closed here), then gives it back for the read-back. Answers what it wrote.
std::string let_the_sink_go(int drain, const fs::path& sink_fifo) {
  std::string written;
  for (char buf[65536];;) {
    pollfd p{drain, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ADD_FAILURE() << "the write stopped sending to its sink";
      break;
    }
    const ssize_t got = ::read(drain, buf, sizeof buf);
    if (got <= 0) break;
    written.append(buf, static_cast<std::size_t>(got));
  }
  ::close(drain);
  const int feed = open_fifo_end(sink_fifo, O_WRONLY);
  if (feed < 0) {
    ADD_FAILURE() << "the write never read its sink back";
    return written;
  }
  ::fcntl(feed, F_SETFL, 0);
  EXPECT_EQ(::write(feed, written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ::close(feed);
  return written;
}

// A legitimate write held by its sink (a FIFO the test drains and then feeds the read-back)
// holds the service: a second client's request is answered only after the first has ended.
TEST_F(HelperService, TwoClientsAreAnsweredOneAfterTheOther) {
  const fs::path socket = dir_.path() / "helper.sock";
  const fs::path sink_fifo = dir_.path() / "sink.fifo";
  ASSERT_EQ(::mkfifo(sink_fifo.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start_activated(socket, {"--listen-xpc", "--fixture", fixture_.string(), "--sink", sink_fifo.string()}));
  Child first = start_program(app_program, {socket.string(), "send:" + envelope(write(dir_.path() / "image.iso")), "recv"});
  const int drain = open_fifo_end(sink_fifo, O_RDONLY);
  ASSERT_GE(drain, 0) << "the write never reached its sink";
  Child second = start_program(app_program, {socket.string(), "send:" + envelope(validate()), "recv"});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int status = 0;
  EXPECT_EQ(::waitpid(second.pid(), &status, WNOHANG), 0) << "the second client was answered during the write";

  EXPECT_EQ(let_the_sink_go(drain, sink_fifo), image_);
  EXPECT_EQ(answer_of(lines_of(first.finish().out).at(0)), "ok");
  EXPECT_EQ(answer_of(lines_of(second.finish().out).at(0)), "ok");
}

// Images that are no regular file are refused in the open's stead: nothing waits on a FIFO that
// no one writes or reads a device without end, and the next client is served.
TEST_F(HelperService, ImagesThatAreNoRegularFileAreAnsweredAtOnce) {
  const fs::path socket = dir_.path() / "helper.sock";
  ASSERT_NO_FATAL_FAILURE(start_activated(socket, serving_args()));
  const fs::path fifo = dir_.path() / "image.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    fs::path image;
    std::string answer;
  } cases[] = {
      {"a FIFO no one writes", fifo, "protocol: I/O error: not a regular file"},
      {"a device without end", "/dev/zero", "protocol: I/O error: not a regular file"},
      {"a folder", dir_.path(), "protocol: I/O error: Is a directory"},
  };
  std::vector<std::string> steps;
  for (const auto& c : cases) steps.insert(steps.end(), {"send:" + envelope(write(c.image)), "recv"});
  const auto out = client(socket, steps);
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(answer_of(out[i]), cases[i].answer) << cases[i].what;
  EXPECT_EQ(answer_of(client(socket, {"send:" + envelope(validate()), "recv"}).at(0)), "ok");
  EXPECT_FALSE(fs::exists(sink()));
}

// Clients that try to hold the loop: one that sends and never reads its replies, one that opens
// more connections than the helper has descriptors. Once the holder holds them (it waits at its
// FIFO, having said what it did), a well-behaved client is served all the same: under the
// descriptor limit systemd gives a service unless its unit says otherwise, and under one that
// leaves fewer descriptors than the most connections the helper keeps at once need.
TEST_F(HelperService, ClientsThatHoldConnectionsDoNotKeepOthersOut) {
  struct Case {
    const char* what;
    int descriptors;
    std::string step;
    std::string reached;  // the start of what the holder prints once it has done its step
  } cases[] = {
      // The helper drops a peer that takes no reply, so the holder's sends end in a refusal.
      {"a client that never reads", 1024, "repeat:3000:" + envelope(validate()), "closed after "},
      {"a flood of idle connections", 1024, "hold:1100", "held 1100"},
      {"a flood of idle connections, with few descriptors", 40, "hold:1100", "held 1100"},
  };
  for (const auto& c : cases) {
    start_bound_under({"/usr/bin/prlimit", "--nofile=" + std::to_string(c.descriptors), "--"});
    const fs::path holding = dir_.path() / "holding.fifo";
    fs::remove(holding);
    ASSERT_EQ(::mkfifo(holding.c_str(), 0600), 0);
    Child holder = start_program(app_program, {bound_socket.string(), c.step, "await:" + holding.string(), "sleep:30000"});
    const int release = open_fifo_end(holding, O_WRONLY);
    ASSERT_GE(release, 0) << c.what << ": the holder never finished its step";
    EXPECT_EQ(answer_of(client(bound_socket, {"send:" + envelope(validate()), "recv"}).at(0)), "ok") << c.what;
    ::close(release);
    ::kill(holder.pid(), SIGTERM);
    const auto said = lines_of(holder.finish().out);
    ASSERT_EQ(said.size(), 1u) << c.what;
    EXPECT_TRUE(said[0].starts_with(c.reached)) << c.what << ": " << said[0];
    TearDownServices();
  }
}

TEST_F(HelperService, OneWayMessageIsHandledInFullWithNothingSentBack) {
  const fs::path socket = dir_.path() / "helper.sock";
  ASSERT_NO_FATAL_FAILURE(start_activated(socket, serving_args()));
  // The answer to the second message is the first packet that comes back.
  const auto out = client(socket, {"send:" + oneway(write(dir_.path() / "image.iso")), "send:" + envelope(validate()), "recv",
                                   "quiet:300"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(answer_of(out[0]), "ok");
  EXPECT_EQ(out[1], "<nothing>");
  EXPECT_EQ(read_file(sink()), image_) << "the one-way write ran";
}

TEST_F(HelperService, PeersOtherThanTheInstalledApplicationAreClosedUnanswered) {
  ::chmod(dir_.path().c_str(), 0755);
  start_bound(serving_args());
  const std::string request = "send:" + envelope(write(dir_.path() / "image.iso"));
  const std::string stranger_binds_a_program =
      "mount --bind \"$1\" \"$2\" && program=$2 && shift 2 && exec \"$program\" \"$@\"";
  // The stranger binds a copy it may reach: the build's own may lie in a folder only root enters.
  const fixture::ReachableCopy peer(KVIB_TEST_PEER_PROGRAM);
  struct Case {
    const char* what;
    std::vector<std::string> launcher;  // what runs the program
    fs::path program;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"another program", {}, KVIB_TEST_PEER_PROGRAM, 0755, 0},
      {"the application writable by its group", {}, app_program, 0775, 0},
      {"the application writable by others", {}, app_program, 0757, 0},
      {"the application owned by another user", {}, app_program, 0755, 65534},
      {"the application in a mount namespace of its own", {"/usr/bin/unshare", "-m", "--"}, app_program, 0755, 0},
      {"the application in a user namespace of its own", {"/usr/bin/unshare", "-U", "--"}, app_program, 0755, 0},
      // Where the path is the stranger's to fill: any root-owned program bound there.
      {"a stranger's root-owned program bound at the application's path",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/unshare", "-Urm", "--",
        "/bin/sh", "-c", stranger_binds_a_program, "sh", peer.path().string()},
       app_program, 0755, 0},
  };
  for (const auto& c : cases) {
    ::chmod(app_program.c_str(), c.mode);
    ASSERT_EQ(::chown(app_program.c_str(), c.owner, 0), 0);
    std::vector<std::string> args = c.launcher;
    args.insert(args.end(), {c.program.string(), bound_socket.string(), request, "recv"});
    const Outcome o = start_program(args[0], std::vector<std::string>(args.begin() + 1, args.end())).finish();
    EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
    EXPECT_EQ(lines_of(o.out), std::vector<std::string>{"<closed>"}) << c.what;
    EXPECT_FALSE(fs::exists(sink())) << c.what << ": the refused peer's write started";
  }
  ::chmod(app_program.c_str(), 0755);
  ASSERT_EQ(::chown(app_program.c_str(), 0, 0), 0);
  EXPECT_EQ(answer_of(client(bound_socket, {request, "recv"}).at(0)), "ok") << "the installed application is served";
  EXPECT_EQ(read_file(sink()), image_);
}

// A hostile local user (uid 65534) runs the installed application and names files it may not
// read: the helper opens them with the user's own rights, so it answers the refused open and
// tells neither size nor digest, and nothing reaches the sink. Files the user may read, itself or
// through a group, are written.
TEST_F(HelperService, ImagesAreOpenedWithTheRequestersOwnRights) {
  ::chmod(dir_.path().c_str(), 0755);
  start_bound(serving_args());
  const std::string secret(image_.size(), 's');
  const fs::path root_only = dir_.path() / "shadow";
  write_file(root_only, secret);
  ::chmod(root_only.c_str(), 0600);
  const fs::path link = dir_.path() / "mine.iso";
  fs::create_symlink(root_only, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const fs::path own = dir_.path() / "own.iso";
  write_file(own, image_);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  ::chmod(own.c_str(), 0600);
  const fs::path group_only = dir_.path() / "group.iso";
  write_file(group_only, image_);
  ASSERT_EQ(::chown(group_only.c_str(), 0, 4242), 0);
  ::chmod(group_only.c_str(), 0640);

  const std::string refused = "protocol: I/O error: Permission denied";
  struct Case {
    const char* what;
    fs::path image;
    std::string sha256;
    std::uint64_t size;
    const char* groups;  // the user's supplementary groups
    std::string answer;
  } cases[] = {
      {"a root-only file of another size", root_only, sha256_hex(secret), 1, "--clear-groups", refused},
      {"a root-only file with a wrong digest", root_only, sha256_hex("x"), secret.size(), "--clear-groups", refused},
      {"a root-only file with its size and digest", root_only, sha256_hex(secret), secret.size(), "--clear-groups", refused},
      {"the user's link to a root-only file", link, sha256_hex(secret), secret.size(), "--clear-groups", refused},
      {"a file of a group the user is not in", group_only, sha256_hex(image_), image_.size(), "--clear-groups", refused},
      {"a file of one of the user's groups", group_only, sha256_hex(image_), image_.size(), "--groups=4242", "ok"},
      {"the user's own file", own, sha256_hex(image_), image_.size(), "--clear-groups", "ok"},
  };
  for (const auto& c : cases) {
    fs::remove(sink());
    EXPECT_EQ(stranger_writes(c.image, c.sha256, c.size, c.groups), c.answer) << c.what;
    if (c.answer == "ok") {
      EXPECT_TRUE(read_file(sink()) == image_) << c.what << ": the image was not written";
    } else {
      EXPECT_FALSE(fs::exists(sink())) << c.what << ": the sink was written";
    }
  }
}

// A process started by the test as root, stopped when dropped; `ready` says when it has set up
// what the test reaches through its /proc entries.
template <class Ready>
Child started_when(Child child, Ready ready) {
  for (int i = 0; i < 500 && !ready(child.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return child;
}

// A hostile local user names files that only the helper's own capabilities reach: through
// another process's /proc entries, which the user may not follow (root's working folder inside
// a folder only root may enter; a folder that only a process in another mount namespace sees),
// and a device's PCI configuration, of which the kernel gives the full 256 bytes or more only to
// an opener with CAP_SYS_ADMIN. The helper opens them as the user would: refused, and neither a
// digest nor a byte of them goes anywhere.
TEST_F(HelperService, NoCapabilityOfTheHelperWorksForTheRequestersOpen) {
  ::chmod(dir_.path().c_str(), 0755);
  start_bound(serving_args());
  std::error_code ignored;
  const fs::path locked = dir_.path() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0700);
  write_file(locked / "image.iso", image_);
  ::chmod((locked / "image.iso").c_str(), 0644);
  Child in_locked = started_when(
      start_program("/bin/sh", {"-c", "cd \"$1\" && exec sleep 60", "sh", locked.string()}),
      [&](pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ignored) == locked; });
  const fs::path hidden = dir_.path() / "hidden";
  fs::create_directory(hidden);
  const fs::path plain = dir_.path() / "plain.iso";
  write_file(plain, image_);
  Child elsewhere = started_when(
      start_program("/usr/bin/unshare",
                    {"-m", "--propagation", "private", "/bin/sh", "-c",
                     "mount -t tmpfs -o mode=0755 tmpfs \"$1\" && cp \"$2\" \"$1/image.iso\" && chmod 644 \"$1/image.iso\" && exec sleep 60",
                     "sh", hidden.string(), plain.string()}),
      [&](pid_t pid) { return fs::exists("/proc/" + std::to_string(pid) + "/root" + (hidden / "image.iso").string()); });
  const std::string refused = "protocol: I/O error: Permission denied";
  struct Case {
    const char* what;
    fs::path image;
  } cases[] = {
      {"root's working folder", "/proc/" + std::to_string(in_locked.pid()) + "/cwd/image.iso"},
      {"another mount namespace", "/proc/" + std::to_string(elsewhere.pid()) + "/root" + (hidden / "image.iso").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stranger_writes(c.image, sha256_hex(image_), image_.size()), refused) << c.what;
    EXPECT_EQ(stranger_writes(c.image, sha256_hex("x"), image_.size()), refused) << c.what << ": no digest";
    EXPECT_FALSE(fs::exists(sink())) << c.what << ": the sink was written";
  }

  // The first PCI device's configuration as root reads it, named by the user.
  std::vector<fs::path> pci;
  for (const auto& d : fs::directory_iterator("/sys/bus/pci/devices", ignored)) pci.push_back(d.path() / "config");
  if (pci.empty()) return;
  std::sort(pci.begin(), pci.end());
  const std::string config = read_file(pci[0]);
  ASSERT_GT(config.size(), 128u) << "root reads more than a user's 64 bytes";
  const std::string answer = stranger_writes(pci[0], sha256_hex(config), config.size());
  EXPECT_TRUE(answer.starts_with("protocol: size mismatch: expected " + std::to_string(config.size()) + ", actual "))
      << answer;
  EXPECT_FALSE(fs::exists(sink()));
}

TEST_F(HelperService, SocketThatCannotBeBoundEndsTheHelper) {
  write_file(bound_socket, "not a socket");
  const Outcome o = run_helper({"--listen-xpc", "--fixture", fixture_.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "helper error: xpc listen exited rc=2\n");
  EXPECT_EQ(read_file(bound_socket), "not a socket") << "a file that is no socket is left alone";
  fs::remove(bound_socket);
}

// The shipped units: the socket unit's address, and the service's command line started the way
// systemd starts it, answering with the live disk list (the fixture's stick is not attached).
TEST_F(HelperService, UnitFilesStartTheServiceAsTheApplicationNeedsIt) {
  const std::string id(settings::app_id);
  const std::string socket_unit = read_file(fs::path(KVIB_HELPER_UNIT_DIR) / (id + ".helper.socket"));
  const std::string service_unit = read_file(fs::path(KVIB_HELPER_UNIT_DIR) / (id + ".helper.service"));
  EXPECT_NE(socket_unit.find("\nListenSequentialPacket=" + bound_socket.string() + "\n"), std::string::npos);
  EXPECT_NE(service_unit.find("\nUser=root\n"), std::string::npos);
  const std::string exec_key = "\nExecStart=";
  const auto at = service_unit.find(exec_key);
  ASSERT_NE(at, std::string::npos);
  std::istringstream exec(service_unit.substr(at + exec_key.size(), service_unit.find('\n', at + 1) - at - exec_key.size()));
  std::vector<std::string> command;
  for (std::string word; exec >> word;) command.push_back(word);
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command[0], settings::helper_program);
  EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()),
            (std::vector<std::string>{"--listen-xpc", "--allow-real-write", "--purchaser"}));

  // Installed at its path inside the namespace, run through socket activation as the unit says.
  fs::create_directories(fs::path(command[0]).parent_path());
  fs::copy_file(KVIB_HELPER_PROGRAM, command[0], fs::copy_options::overwrite_existing);
  const Outcome verified = start_program("/usr/bin/systemd-analyze",
                                         {"verify", (fs::path(KVIB_HELPER_UNIT_DIR) / (id + ".helper.socket")).string(),
                                          (fs::path(KVIB_HELPER_UNIT_DIR) / (id + ".helper.service")).string()})
                               .finish();
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");

  ASSERT_NO_FATAL_FAILURE(start_activated_command(bound_socket, command));
  EXPECT_EQ(answer_of(client(bound_socket, {"send:" + envelope(validate()), "recv"}).at(0)),
            identity_mismatch);
}

// The service unit's value of `key`, or empty.
std::string unit_value(const std::string& unit, const std::string& key) {
  const auto at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return unit.substr(start, unit.find('\n', start) - start);
}

// What of the unit's protections can be had without systemd as PID 1, as a launcher: its
// capability bounding set and no new privileges (setpriv) and its private network (unshare -n).
std::vector<std::string> unit_protections() {
  const std::string unit =
      read_file(fs::path(KVIB_HELPER_UNIT_DIR) / (std::string(settings::app_id) + ".helper.service"));
  EXPECT_EQ(unit_value(unit, "NoNewPrivileges"), "yes");
  EXPECT_EQ(unit_value(unit, "PrivateNetwork"), "yes");
  std::string bounding = "-all";
  std::istringstream caps(unit_value(unit, "CapabilityBoundingSet"));
  for (std::string cap; caps >> cap;) {
    EXPECT_TRUE(cap.starts_with("CAP_")) << cap;
    for (auto& c : cap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bounding += ",+" + cap.substr(4);
  }
  EXPECT_NE(bounding, "-all");
  return {"/usr/bin/unshare", "-n", "--", "/usr/bin/setpriv", "--no-new-privs", "--bounding-set=" + bounding, "--"};
}

// The helper under the unit's protections still serves, opens a stranger's own image with the
// stranger's rights (the credential switch) and refuses a root-only one.
TEST_F(HelperService, ServiceWorksUnderTheUnitsProtections) {
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path own = dir_.path() / "own.iso";
  write_file(own, image_);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  const fs::path root_only = dir_.path() / "root-only.iso";
  write_file(root_only, image_);
  ::chmod(root_only.c_str(), 0600);

  start_bound_under(unit_protections());
  const auto sha256 = sha256_hex(image_);
  EXPECT_EQ(stranger_writes(root_only, sha256, image_.size()), "protocol: I/O error: Permission denied");
  EXPECT_EQ(stranger_writes(own, sha256, image_.size()), "ok");
  EXPECT_TRUE(read_file(sink()) == image_) << "the stranger's own image was not written";
}

// The service as its unit starts it (real writes, purchaser rules, the live disk list) with a
// loop device shown as a USB stick carrying a mounted filesystem, and polkit in the namespace
// answering the write action as each test says. The stranger is uid 65534 running the
// installed application.
class HelperServiceWritesDisks : public HelperService {
 protected:
  static constexpr std::uint64_t stick_size = 8 << 20;
  const std::string serial = "KVIBSTRANGER0001";

  void SetUp() override {
    HelperService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KVIB_SKIP_UNLESS(Need::loop_devices);
    std::string why;
    loop_ = fixture::LoopDevice::attach(dir_.path() / "stick", stick_size, why, '\xA5');
    ASSERT_TRUE(loop_) << why;
    ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*loop_, serial, stick_size)}), "");
    stick_ = usb_stick(serial, stick_size, loop_->name());
    ::chmod(dir_.path().c_str(), 0755);
    mount_point_ = dir_.path() / "mnt";
    fs::create_directory(mount_point_);
    ASSERT_EQ(start_program("/usr/sbin/mkfs.ext4", {"-q", "-F", loop_->path()}).finish().status, 0);
    ASSERT_EQ(start_program("/usr/bin/mount", {"-o", "ro", loop_->path(), mount_point_.string()}).finish().status, 0);
    before_ = device_sha256();
  }
  void TearDown() override {
    HelperService::TearDown();
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  // polkit as `setup` says with `rule`, then the helper with its unit's arguments, binding its
  // socket, started by `launcher`. A fixture that fails is a fatal failure: callers wrap it in
  // ASSERT_NO_FATAL_FAILURE, so the test ends there and waits for nothing.
  void serve(fixture::PolkitRule rule, fixture::PolkitSetup setup = fixture::PolkitSetup::Running,
             std::vector<std::string> launcher = {}) {
    std::string why;
    polkit_.reset();  // an earlier one's /run comes off first
    polkit_ = fixture::Polkit::start(fixture::built_polkit_policy(), rule, setup, why);
    ASSERT_TRUE(polkit_) << why;
    launcher.insert(launcher.end(), {KVIB_HELPER_PROGRAM, "--listen-xpc", "--allow-real-write", "--purchaser"});
    ASSERT_NO_FATAL_FAILURE(start_service(launcher));
  }
  // The same with the test rule's own body (`Polkit::start_with_rule`).
  void serve_with_rule(const std::string& rule_body) {
    ASSERT_NO_FATAL_FAILURE(start_polkit_with_rule(rule_body));
    ASSERT_NO_FATAL_FAILURE(start_service({KVIB_HELPER_PROGRAM, "--listen-xpc", "--allow-real-write", "--purchaser"}));
  }
  void start_polkit_with_rule(const std::string& rule_body) {
    std::string why;
    polkit_.reset();
    polkit_ = fixture::Polkit::start_with_rule(fixture::built_polkit_policy(), rule_body, why);
    ASSERT_TRUE(polkit_) << why;
  }
  // `command` started as the service, which must then listen on the bound socket.
  void start_service(const std::vector<std::string>& command) {
    services_.push_back(start_program(command[0], std::vector<std::string>(command.begin() + 1, command.end())));
    ASSERT_TRUE(fixture::wait_until_listening(bound_socket)) << "the helper did not listen at " << bound_socket;
  }

  // The stranger's write whose question goes to `agent`: a SilentAgent, which never answers, or
  // an AnsweringAgent, which answers when the test says so. The client sends it only once the
  // agent is registered for the client's process. A failure is fatal.
  template <class Agent>
  void stranger_writes_to(std::optional<Child>& client, std::unique_ptr<Agent>& agent) {
    const fs::path go = dir_.path() / ("go-" + std::to_string(++released_) + ".fifo");
    ASSERT_EQ(::mkfifo(go.c_str(), 0666), 0);
    ::chmod(go.c_str(), 0666);
    client.emplace(
        start_stranger({"await:" + go.string(), "send:" + envelope(write(dir_.path() / "image.iso")), "recv"}));
    std::string why;
    agent = Agent::start(client->pid(), why);
    ASSERT_TRUE(agent) << why;
    const int release = open_fifo_end(go, O_WRONLY);
    ASSERT_GE(release, 0) << "the client never waited for its release";
    ::close(release);
  }

  std::string device_sha256() const { return checksum::sha256_file(loop_->path()).value().sha256; }
  bool still_mounted() const { return read_file("/proc/self/mountinfo").find(" " + mount_point_.string() + " ") != std::string::npos; }
  std::string stranger_writes_image() { return stranger_writes(dir_.path() / "image.iso", sha256_hex(image_), image_.size()); }
  std::string written() const { return read_file(loop_->path(), 0, image_.size()); }

  std::unique_ptr<fixture::LoopDevice> loop_;
  fs::path mount_point_;
  std::string before_;
  std::unique_ptr<fixture::Polkit> polkit_;
  int released_ = 0;
};

// Each way polkit answers or fails has its own answer. Anything but yes refuses the write before
// the disk is touched (its filesystem stays mounted, not a byte of it changes); a refusal is
// "administrator permission was denied", and polkit failing says so with pkcheck's own words.
// polkitd gone under an open question (an upgrade restarts it) is asked once more, never more:
// how often pkcheck ran is counted by a wrapper bound over /usr/bin/pkcheck.
TEST_F(HelperServiceWritesDisks, EachWayPolkitAnswersOrFailsHasItsAnswer) {
  const std::string denied = "elevation_denied: administrator permission was denied";
  const std::string could_not = "protocol: I/O error: polkit could not answer: ";
  const std::string no_service = could_not + "Error checking for authorization " + std::string(settings::write_action) +
                                 ": GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                 "org.freedesktop.PolicyKit1 was not provided by any .service files";
  using fixture::PolkitRule;
  using fixture::PolkitSetup;
  // What the test does while the question is open at the agent, if there is one.
  enum class Open { NoAgent, Yes, Dismiss, StopPolkitd, StopPolkitdNowYes, KillPkcheck };
  struct Case {
    const char* what;
    PolkitRule rule;
    PolkitSetup setup;
    Open open;
    std::string answer;
    int pkcheck_runs;
    bool pkcheck = true;
  } cases[] = {
      {"polkit says yes", PolkitRule::Yes, PolkitSetup::Running, Open::NoAgent, "ok", 1},
      {"the person authenticates", PolkitRule::AuthenticateSelf, PolkitSetup::Running, Open::Yes, "ok", 1},
      {"not authorized", PolkitRule::No, PolkitSetup::Running, Open::NoAgent, denied, 1},
      {"authentication needed and no agent", PolkitRule::AuthenticateSelf, PolkitSetup::Running, Open::NoAgent, denied, 1},
      {"the dialog dismissed", PolkitRule::AuthenticateSelf, PolkitSetup::Running, Open::Dismiss, denied, 1},
      {"polkitd stopped while the question is open: asked once more, no polkitd then", PolkitRule::AuthenticateSelf,
       PolkitSetup::Running, Open::StopPolkitd, no_service, 2},
      {"polkitd stopped while the question is open: asked once more, answered by a polkitd the bus started again",
       PolkitRule::AuthenticateSelf, PolkitSetup::OnDemand, Open::StopPolkitdNowYes, "ok", 2},
      {"pkcheck killed while the question is open", PolkitRule::AuthenticateSelf, PolkitSetup::Running,
       Open::KillPkcheck, could_not + "pkcheck was ended by signal 9 (Killed)", 1},
      {"no polkitd at all: asked once more", PolkitRule::Yes, PolkitSetup::NoDaemon, Open::NoAgent, no_service, 2},
      {"no bus", PolkitRule::Yes, PolkitSetup::NoBus, Open::NoAgent,
       could_not + "Error getting authority: Error initializing authority: Could not connect: No such file or directory", 1},
      {"no pkcheck that runs", PolkitRule::Yes, PolkitSetup::Running, Open::NoAgent,
       could_not + "cannot run /usr/bin/pkcheck: Permission denied", 0, false},
  };
  // The machine's pkcheck behind a wrapper that counts its runs.
  const fs::path real = dir_.path() / "real" / "pkcheck", runs = dir_.path() / "pkcheck.runs",
                 wrapper = dir_.path() / "pkcheck";
  fs::create_directory(real.parent_path());
  fs::copy_file("/usr/bin/pkcheck", real);
  write_file(wrapper, "#!/bin/sh\necho run >> " + runs.string() + "\nexec " + real.string() + " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  ASSERT_EQ(::mount(wrapper.c_str(), "/usr/bin/pkcheck", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // Whatever stops the test, the machine's pkcheck is back for the next one.
  struct Uncover {
    ~Uncover() {
      while (::umount2("/usr/bin/pkcheck", MNT_DETACH) == 0) {
      }
    }
  } uncover;
  const auto pkcheck_runs = [&] { return static_cast<int>(lines_of(read_file(runs)).size()); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(runs, "");
    if (!c.pkcheck) {
      ASSERT_EQ(::mount("/dev/null", "/usr/bin/pkcheck", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(serve(c.rule, c.setup));
    std::string answer;
    if (c.open == Open::NoAgent) {
      answer = stranger_writes_image();
    } else {
      std::optional<Child> writer;
      std::unique_ptr<fixture::AnsweringAgent> agent;
      ASSERT_NO_FATAL_FAILURE(stranger_writes_to(writer, agent));
      ASSERT_TRUE(agent->wait_until_asked()) << "the question never reached the agent: " << agent->said();
      switch (c.open) {
        case Open::Yes: EXPECT_TRUE(agent->answer_yes()) << agent->said(); break;
        case Open::Dismiss: EXPECT_TRUE(agent->dismiss()) << agent->said(); break;
        case Open::StopPolkitdNowYes:
          polkit_->change_rule("return polkit.Result.YES;");
          [[fallthrough]];
        case Open::StopPolkitd: EXPECT_TRUE(polkit_->stop_polkitd()) << "polkitd did not end"; break;
        case Open::KillPkcheck: {
          const std::string helper = std::to_string(services_.back().pid());
          const int pkcheck = std::atoi(read_file("/proc/" + helper + "/task/" + helper + "/children").c_str());
          ASSERT_GT(pkcheck, 0) << "no pkcheck asks";
          ASSERT_EQ(read_file("/proc/" + std::to_string(pkcheck) + "/comm"), "pkcheck\n");
          ::kill(pkcheck, SIGKILL);
          break;
        }
        case Open::NoAgent: break;
      }
      const auto lines = lines_of(writer->finish().out);
      answer = lines.empty() ? "<no output>" : answer_of(lines[0]);
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(pkcheck_runs(), c.pkcheck_runs) << "how often pkcheck ran";
    if (c.answer == "ok") {
      EXPECT_FALSE(still_mounted());
      EXPECT_TRUE(written() == image_) << "the stick does not hold the image";
    } else {
      EXPECT_TRUE(still_mounted());
      EXPECT_EQ(device_sha256(), before_);
    }
    TearDownServices();
    if (!c.pkcheck) ::umount2("/usr/bin/pkcheck", MNT_DETACH);
    if (!still_mounted()) {  // the stick as it was, for the next case
      write_file(loop_->path(), std::string(stick_size, '\xA5'));
      ASSERT_EQ(start_program("/usr/sbin/mkfs.ext4", {"-q", "-F", loop_->path()}).finish().status, 0);
      ASSERT_EQ(start_program("/usr/bin/mount", {"-o", "ro", loop_->path(), mount_point_.string()}).finish().status, 0);
      before_ = device_sha256();
    }
  }
}

// With polkit's yes the stick is unmounted, written and verified, also under the unit's
// protections, where pkcheck must still reach the bus.
TEST_F(HelperServiceWritesDisks, WithPolkitsYesTheStickIsWrittenAndVerified) {
  for (const auto& launcher : {std::vector<std::string>{}, unit_protections()}) {
    ASSERT_NO_FATAL_FAILURE(serve(fixture::PolkitRule::Yes, fixture::PolkitSetup::Running, launcher));
    EXPECT_EQ(stranger_writes_image(), "ok") << launcher.size();
    EXPECT_FALSE(still_mounted());
    EXPECT_TRUE(written() == image_) << "the stick does not hold the image";
    TearDownServices();
    write_file(loop_->path(), std::string(image_.size(), '\xA5'));  // blank again for the next round
  }
}

// A user's agent that never answers holds only that user's write: another client is answered
// at once, and the waiting write is refused, nothing touched, once the agent has gone.
TEST_F(HelperServiceWritesDisks, AQuestionLeftUnansweredHoldsNoOtherClient) {
  ASSERT_NO_FATAL_FAILURE(serve(fixture::PolkitRule::AuthenticateSelf));
  std::optional<Child> waiting;
  std::unique_ptr<fixture::SilentAgent> agent;
  ASSERT_NO_FATAL_FAILURE(stranger_writes_to(waiting, agent));
  ASSERT_TRUE(agent->wait_until_asked()) << "the question never reached the agent";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_of(client(bound_socket, {"send:" + envelope(validate()), "recv"}).at(0)), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the ping waited for the dialog";
  int status = 0;
  EXPECT_EQ(::waitpid(waiting->pid(), &status, WNOHANG), 0) << "the waiting write was answered before its agent";
  agent.reset();
  EXPECT_EQ(answer_of(lines_of(waiting->finish().out).at(0)), "elevation_denied: administrator permission was denied");
  EXPECT_TRUE(still_mounted());
  EXPECT_EQ(device_sha256(), before_);
}

// A question nobody answers counts as no once its bound has passed (three seconds in a test
// program that serves with that bound, in place of ten minutes): the write is refused with the
// agent still waiting, pkcheck has ended, nothing is touched, and the user's next write is asked
// about again rather than refused as one already waiting.
TEST_F(HelperServiceWritesDisks, AQuestionUnansweredPastItsBoundIsRefusedAndFreesTheSlot) {
  std::string why;
  polkit_.reset();
  polkit_ = fixture::Polkit::start(fixture::built_polkit_policy(), fixture::PolkitRule::AuthenticateSelf,
                                   fixture::PolkitSetup::Running, why);
  ASSERT_TRUE(polkit_) << why;
  ASSERT_NO_FATAL_FAILURE(start_service({KVIB_SHORT_CONSENT_PROGRAM}));
  const std::string helper = std::to_string(services_.back().pid());
  const auto children = [&] { return read_file("/proc/" + helper + "/task/" + helper + "/children"); };
  for (int round = 1; round <= 2; ++round) {
    std::optional<Child> asking;
    std::unique_ptr<fixture::SilentAgent> agent;
    ASSERT_NO_FATAL_FAILURE(stranger_writes_to(asking, agent)) << "round " << round;
    ASSERT_TRUE(agent->wait_until_asked()) << "round " << round << ": the question never reached the agent";
    // While the question is open, pkcheck is the helper's one child.
    const std::string open = children();
    ASSERT_NE(open, "") << "round " << round << ": no pkcheck asks";
    EXPECT_EQ(read_file("/proc/" + std::to_string(std::atoi(open.c_str())) + "/comm"), "pkcheck\n");
    const auto lines = lines_of(asking->finish().out);
    EXPECT_EQ(lines.empty() ? "<no output>" : answer_of(lines[0]), "elevation_denied: administrator permission was denied")
        << "round " << round;
    EXPECT_EQ(children(), "") << "round " << round << ": pkcheck outlived its question";
  }
  EXPECT_TRUE(still_mounted());
  EXPECT_EQ(device_sha256(), before_);
}

// The helper activated as systemd starts it, on a fresh activation of the socket per case,
// running a test program that ends after KVIB_TEST_IDLE_SECONDS without work in place of thirty
// seconds, copied to a path of the test's own so that a case can replace it as dpkg does. polkit
// answers the write action with AUTH_SELF, so a question waits until the test's agent answers.
class ActivatedHelper : public HelperServiceWritesDisks {
 protected:
  using Clock = std::chrono::steady_clock;
  // One case: it plays on the activation and answers a moment at or before the helper's last
  // activity, after which the last run may end only once idle.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<Clock::time_point(fixture::SocketActivation&)> play;
    std::size_t runs = 1;
    std::vector<std::string> launcher = {};
  };

  const std::chrono::seconds idle{KVIB_TEST_IDLE_SECONDS};
  // The longest a case waits for an end that is due: far beyond the idle time.
  const std::chrono::milliseconds end_due{idle + std::chrono::seconds(30)};

  void SetUp() override {
    HelperServiceWritesDisks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_polkit_with_rule("return polkit.Result.AUTH_SELF;"));
    ASSERT_EQ(::mkfifo(sink_fifo_.c_str(), 0600), 0);
    fixture_ = write_fixture(dir_, {stick_});
    fs::copy_file(KVIB_SHORT_IDLE_PROGRAM, program_);
    sink_args_ = {"--listen-xpc", "--fixture", fixture_.string(), "--sink", sink_fifo_.string()};
  }

  // Each case on an activation of its own; every run of it ends with status 0 and nothing on
  // standard error, the last one no earlier than the idle time after the case's last activity.
  void play_each(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove(bound_socket);
      std::vector<std::string> command = c.launcher;
      command.push_back(program_.string());
      command.insert(command.end(), c.args.begin(), c.args.end());
      std::string why;
      auto activation = fixture::SocketActivation::start(bound_socket, command, why);
      ASSERT_TRUE(activation) << why;
      const auto last_active = c.play(*activation);
      // A case that failed leaves the others to run.
      const auto runs = activation->runs();
      EXPECT_EQ(runs.size(), c.runs);
      if (!activation->wait_until_ended(runs.size() - 1, end_due)) {
        ADD_FAILURE() << "the helper never ended";
        continue;
      }
      EXPECT_GE(Clock::now() - last_active, idle) << "the helper ended before its idle time";
      for (const auto& run : activation->runs()) EXPECT_EQ(run.status, 0) << "run " << run.pid;
      EXPECT_EQ(activation->stop().err, "");
      EXPECT_FALSE(activation->hit_start_limit());
    }
  }

  static std::string file_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : "none";
  }
  // An upgrade as dpkg makes it: a new program renamed over the path. Answers the new file.
  std::string upgrade() {
    const fs::path upgraded = dir_.path() / "helper.dpkg-new";
    fs::copy_file(KVIB_SHORT_IDLE_PROGRAM, upgraded, fs::copy_options::overwrite_existing);
    const std::string new_file = file_of(upgraded);
    fs::rename(upgraded, program_);
    return new_file;
  }
  // The stranger's write, whose question the agent holds until the test answers it; false when
  // it never reached the agent.
  bool asked_of_agent(std::optional<Child>& writer, std::unique_ptr<fixture::AnsweringAgent>& agent) {
    stranger_writes_to(writer, agent);
    if (!agent) return false;
    EXPECT_TRUE(agent->wait_until_asked()) << "the question never reached the agent: " << agent->said();
    return true;
  }
  std::string validated() {
    const auto out = client(bound_socket, {"send:" + envelope(validate()), "recv"});
    return out.empty() ? "<no output>" : answer_of(out[0]);
  }
  // A write held at the sink: the client, and the read end once the helper writes there.
  int held_write(std::optional<Child>& writer) {
    writer.emplace(start_program(app_program, {bound_socket.string(), "send:" + envelope(write(dir_.path() / "image.iso")), "recv"}));
    return open_fifo_end(sink_fifo_, O_RDONLY);
  }
  static std::string answered(Child& c) {
    const auto lines = lines_of(c.finish().out);
    return lines.empty() ? "<no output>" : answer_of(lines[0]);
  }
  // A client of the installed application whose connection the helper has taken when this
  // returns: it connects, says so on a FIFO, and is taken with the next client's request, which
  // the helper accepts after it (the socket's queue keeps their order). `steps` follow.
  Child taken_client(const std::vector<std::string>& steps, const char* runner = nullptr) {
    const fs::path connected = next_fifo();
    std::vector<std::string> args{bound_socket.string(), "signal:" + connected.string()};
    args.insert(args.end(), steps.begin(), steps.end());
    Child c = runner ? start_stranger(std::vector<std::string>(args.begin() + 1, args.end()))
                     : start_program(app_program, args);
    const int seen = open_fifo_end(connected, O_RDONLY);
    EXPECT_GE(seen, 0) << "the client never connected";
    if (seen >= 0) ::close(seen);
    EXPECT_EQ(validated(), "ok");
    return c;
  }
  fs::path next_fifo() {
    const fs::path fifo = dir_.path() / ("step-" + std::to_string(++fifos_) + ".fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(fifo.c_str(), 0666);
    return fifo;
  }
  static void release(const fs::path& fifo) {
    const int end = open_fifo_end(fifo, O_WRONLY);
    EXPECT_GE(end, 0) << "the client never waited at " << fifo;
    if (end >= 0) ::close(end);
  }
  // The next connection runs the new program `new_file` in a run after run `old`; answers when
  // it was asked.
  Clock::time_point the_new_program_answers(fixture::SocketActivation& a, std::size_t old, const std::string& new_file) {
    EXPECT_TRUE(a.wait_until_ended(old, end_due)) << "the replaced program never ended";
    const auto asked = Clock::now();
    EXPECT_EQ(validated(), "ok") << "the connection after the upgrade was lost";
    const pid_t now_running = a.running();
    EXPECT_GT(a.runs().size(), old + 1) << "the replaced program answered the connection after its end";
    EXPECT_EQ(file_of("/proc/" + std::to_string(now_running) + "/exe"), new_file)
        << "the connection after the upgrade did not run the new program";
    return asked;
  }

  const fs::path program_ = dir_.path() / "helper";
  const fs::path sink_fifo_ = dir_.path() / "sink.fifo";
  std::vector<std::string> sink_args_;
  const std::vector<std::string> real_writes_{"--listen-xpc", "--allow-real-write", "--purchaser"};
  int fifos_ = 0;
};

// An activated helper ends by itself once idle, with status 0 and nothing on standard error:
// never earlier than the idle time after the last thing it did, never while it writes or a
// question waits for polkit, and without losing a connection.
TEST_F(ActivatedHelper, EndsOnceIdleAndLosesNothing) {
  const fs::path trace = dir_.path() / "exit.trace";
  // LeakSanitizer cannot work under ptrace: a sanitized helper under strace ends unchecked.
  const auto leak_check_off = [] {
    const char* options = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + std::string(options ? options : "") + ":detect_leaks=0";
  };
  play_each({
      {"no connection after an answer", sink_args_,
       [&](fixture::SocketActivation&) {
         const auto sent = Clock::now();
         EXPECT_EQ(validated(), "ok");
         return sent;
       }},
      {"a connection open without a request is closed at the end", sink_args_,
       [&](fixture::SocketActivation&) {
         const auto connected = Clock::now();
         EXPECT_EQ(client(bound_socket, {"recv"}), std::vector<std::string>{"<closed>"});
         return connected;
       }},
      {"a question polkit answers after the idle time", real_writes_,
       [&](fixture::SocketActivation& a) {
         // The person answers once the idle time has passed: the agent holds the question.
         std::optional<Child> writer;
         std::unique_ptr<fixture::AnsweringAgent> agent;
         if (!asked_of_agent(writer, agent)) return Clock::now();
         std::this_thread::sleep_for(idle + std::chrono::seconds(1));
         EXPECT_GT(a.running(), 0) << "the helper ended while its question waited";
         const auto released = Clock::now();
         EXPECT_TRUE(agent->answer_yes()) << agent->said();
         EXPECT_EQ(answered(*writer), "ok");
         EXPECT_TRUE(written() == image_) << "the stick does not hold the image";
         return released;
       }},
      {"a write longer than the idle time", sink_args_,
       [&](fixture::SocketActivation& a) {
         std::optional<Child> writer;
         const int drain = held_write(writer);
         EXPECT_GE(drain, 0) << "the write never reached its sink";
         std::this_thread::sleep_for(idle + std::chrono::seconds(1));
         EXPECT_GT(a.running(), 0) << "the helper ended during the write";
         const auto fed = Clock::now();
         EXPECT_EQ(let_the_sink_go(drain, sink_fifo_), image_);
         EXPECT_EQ(answered(*writer), "ok") << "the write was not verified and answered";
         return fed;
       }},
      // The helper's exit is held at its entry (strace -D keeps the pid that systemd's variables
      // name) while a client connects and asks.
      {"a connection made as the helper ends", sink_args_,
       [&](fixture::SocketActivation& a) {
         EXPECT_EQ(validated(), "ok");
         const bool ending = wait_for([&] { return read_file(trace).starts_with("exit_group(0"); }, end_due);
         EXPECT_TRUE(ending) << "the helper never came to its end: " << read_file(trace);
         EXPECT_EQ(a.runs().size(), 1u);
         const auto made = Clock::now();
         EXPECT_EQ(validated(), "ok") << "the connection made at the end was lost";
         return made;
       },
       2,
       {"/usr/bin/env", leak_check_off(), "/usr/bin/strace", "-D", "-qq", "-o", trace.string(), "-e", "trace=exit_group", "-e",
        "inject=exit_group:delay_enter=1500000", "--"}},
  });
}

// Once its program has been replaced (dpkg renames the new one over the path, or the path names
// nothing), an activated helper ends as soon as the work begun before it saw that is over: a
// write, a question already waiting, and a connection accepted before then that is still to send,
// within the idle time. Nothing a client begins afterwards keeps it (silent connections, a stream
// of requests, a new question), nothing a well-behaved client sent is lost, and from then on the
// new program answers. Each case ends with the next connection, which runs the new program.
TEST_F(ActivatedHelper, AReplacedHelperEndsOnceTheWorkBegunBeforeIsOver) {
  const std::string upgraded = "protocol: I/O error: the helper has been upgraded; start the write again";
  play_each({
      {"an upgrade while the helper writes: the write finishes", sink_args_,
       [&](fixture::SocketActivation& a) {
         std::optional<Child> writer;
         const int drain = held_write(writer);
         EXPECT_GE(drain, 0) << "the write never reached its sink";
         const pid_t old_helper = a.running();
         const std::string new_file = upgrade();
         EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(old_helper) + "/exe").string(), program_.string() + " (deleted)");
         EXPECT_EQ(let_the_sink_go(drain, sink_fifo_), image_);
         EXPECT_EQ(answered(*writer), "ok") << "the old program did not finish its write";
         return the_new_program_answers(a, 0, new_file);
       },
       2},
      // A client that connects more often than the idle time (the application's ping every few
      // seconds) would otherwise keep the old program serving for ever.
      {"an upgrade while the helper is idle: the next connection runs the new program", sink_args_,
       [&](fixture::SocketActivation& a) {
         EXPECT_EQ(validated(), "ok");
         const std::string new_file = upgrade();
         const auto asked = Clock::now();
         EXPECT_EQ(validated(), "ok") << "the connection after the upgrade was lost";
         EXPECT_EQ(a.runs().size(), 2u) << "the old program answered the connection after the upgrade";
         EXPECT_EQ(file_of("/proc/" + std::to_string(a.running()) + "/exe"), new_file)
             << "the connection after the upgrade did not run the new program";
         return asked;
       },
       2},
      // Meanwhile the old program answers pings, and a client that connected just before the
      // question ended and sends a moment later is still answered.
      {"an upgrade while a question waits: the old program serves on and finishes the write", real_writes_,
       [&](fixture::SocketActivation& a) {
         std::optional<Child> writer;
         std::unique_ptr<fixture::AnsweringAgent> agent;
         if (!asked_of_agent(writer, agent)) return Clock::now();
         const std::string new_file = upgrade();
         EXPECT_EQ(validated(), "ok");
         const fs::path go = next_fifo();
         Child late = taken_client({"await:" + go.string(), "send:" + envelope(validate()), "recv"});
         EXPECT_EQ(a.runs().size(), 1u) << "the old program ended while its question waited";
         EXPECT_TRUE(agent->answer_yes()) << agent->said();
         EXPECT_EQ(answered(*writer), "ok");
         EXPECT_TRUE(written() == image_) << "the stick does not hold the image";
         release(go);
         EXPECT_EQ(answered(late), "ok") << "the client that connected before the end was lost";
         EXPECT_EQ(a.runs().size(), 1u);
         return the_new_program_answers(a, 0, new_file);
       },
       2},
      // A connection the old program took before it saw the upgrade has the idle time to send.
      {"a connection taken before the upgrade that sends after it is answered", sink_args_,
       [&](fixture::SocketActivation& a) {
         const fs::path go = next_fifo();
         Child early = taken_client({"await:" + go.string(), "send:" + envelope(validate()), "recv"});
         const std::string new_file = upgrade();
         // The next client wakes the old program, which sees the upgrade then.
         EXPECT_EQ(validated(), "ok");
         release(go);
         EXPECT_EQ(answered(early), "ok") << "the connection taken before the upgrade was closed unanswered";
         return the_new_program_answers(a, 0, new_file);
       },
       2},
      // One silent connection made before the upgrade and held, then a new one every half idle
      // time, each held longer than the idle time: the old program ends within the idle time of
      // the first, while the chain goes on.
      {"silent connections chained across the upgrade", sink_args_,
       [&](fixture::SocketActivation& a) {
         const auto held = [&](std::chrono::milliseconds ms) { return "sleep:" + std::to_string(ms.count()); };
         const auto chain_for = 4 * idle;
         Child first = taken_client({held(chain_for + idle)});
         const std::string new_file = upgrade();
         const auto upgraded_at = Clock::now();
         std::vector<Child> chain;
         while (Clock::now() < upgraded_at + chain_for) {
           chain.push_back(start_program(app_program, {bound_socket.string(), held(idle + idle / 2)}));
           std::this_thread::sleep_for(idle / 2);
         }
         const auto runs = a.runs();
         EXPECT_TRUE(runs[0].status.has_value()) << "the chain kept the replaced program serving "
                                                 << std::chrono::duration_cast<std::chrono::seconds>(chain_for).count()
                                                 << " s after the upgrade";
         const auto asked = the_new_program_answers(a, 0, new_file);
         for (auto& c : chain) c.finish();
         first.finish();
         return asked;
       },
       2},
      // Three clients keep up to 64 requests each outstanding: before the upgrade a fresh client
      // is answered meanwhile, and after it the old program ends at once, answering each at most
      // the request already sent, so a fresh client is answered by the new program within the
      // application's 8 s.
      {"requests streamed on three open connections across the upgrade", sink_args_,
       [&](fixture::SocketActivation& a) {
         std::vector<Child> streams;
         for (int i = 0; i < 3; ++i)
           streams.push_back(taken_client({"stream:15000:" + envelope(validate())}));
         EXPECT_EQ(validated(), "ok") << "a fresh client starved before the upgrade";
         const std::string new_file = upgrade();
         const auto asked = Clock::now();
         const auto fresh = client(bound_socket, {"send:" + envelope(validate()), "quiet:8000"});
         EXPECT_EQ(fresh.empty() ? "<no output>" : answer_of(fresh[0]), "ok") << "a fresh client starved after the upgrade";
         EXPECT_EQ(a.runs().size(), 2u) << "the stream kept the replaced program serving";
         EXPECT_EQ(file_of("/proc/" + std::to_string(a.running()) + "/exe"), new_file);
         for (auto& s : streams) {
           const auto said = lines_of(s.finish().out);
           EXPECT_TRUE(!said.empty() && said.back().starts_with("<closed> after")) << "a stream outlived the old program";
         }
         return asked;
       },
       2},
      // A user whose write waits opens a second connection, ends the question and writes on the
      // second: the replaced program asks nothing new.
      {"a question chained on a second connection", real_writes_,
       [&](fixture::SocketActivation& a) {
         const std::string stick_before = device_sha256();
         std::optional<Child> writer;
         std::unique_ptr<fixture::AnsweringAgent> agent;
         if (!asked_of_agent(writer, agent)) return Clock::now();
         const fs::path go = next_fifo();
         Child second = taken_client({"send:" + envelope(validate()), "recv", "await:" + go.string(),
                                      "send:" + envelope(write(dir_.path() / "image.iso")), "recv"},
                                     "stranger");
         const std::string new_file = upgrade();
         EXPECT_TRUE(agent->dismiss()) << agent->said();
         EXPECT_EQ(answered(*writer), "elevation_denied: administrator permission was denied");
         release(go);
         auto lines = lines_of(second.finish().out);
         lines.resize(2, "<no output>");
         EXPECT_EQ(answer_of(lines[0]), "ok");
         EXPECT_THAT(answer_of(lines[1]), ::testing::AnyOf("<closed>", upgraded)) << "the second write began a question";
         EXPECT_EQ(device_sha256(), stick_before) << "the stick was written";
         return the_new_program_answers(a, 0, new_file);
       },
       2},
      // A write that comes once the program is replaced, while a question holds it, is refused
      // at once rather than asked.
      {"a write after the upgrade while a question waits is told to start again", real_writes_,
       [&](fixture::SocketActivation& a) {
         std::optional<Child> writer;
         std::unique_ptr<fixture::AnsweringAgent> agent;
         if (!asked_of_agent(writer, agent)) return Clock::now();
         const std::string new_file = upgrade();
         EXPECT_EQ(answer_of_stranger(write(dir_.path() / "image.iso")), upgraded);
         EXPECT_EQ(a.runs().size(), 1u);
         EXPECT_TRUE(agent->dismiss()) << agent->said();
         EXPECT_EQ(answered(*writer), "elevation_denied: administrator permission was denied");
         return the_new_program_answers(a, 0, new_file);
       },
       2},
      // The program moved away: the next start waits until a program is at the path again.
      {"a path that names nothing", sink_args_,
       [&](fixture::SocketActivation& a) {
         EXPECT_EQ(validated(), "ok");
         fs::rename(program_, dir_.path() / "helper.moved");
         Child next = start_program(app_program, {bound_socket.string(), "send:" + envelope(validate()), "recv"});
         EXPECT_TRUE(a.wait_until_ended(0, end_due)) << "the helper whose path names nothing never ended";
         const auto asked = Clock::now();
         const std::string new_file = upgrade();
         EXPECT_EQ(answered(next), "ok") << "the connection after the move was lost";
         EXPECT_EQ(a.runs().size(), 2u) << "the moved program answered the connection after the move";
         EXPECT_EQ(file_of("/proc/" + std::to_string(a.running()) + "/exe"), new_file);
         return asked;
       },
       2, {"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec \"$0\" \"$@\""}},
  });
}

// An image far larger than the stick (a sparse file of 2^62 bytes) is refused before a byte of
// it is read, and the service goes on answering.
TEST_F(HelperServiceWritesDisks, AnImageLargerThanTheStickIsRefusedBeforeItIsRead) {
  ASSERT_NO_FATAL_FAILURE(serve(fixture::PolkitRule::Yes));
  const fs::path sparse = "/run/sparse.iso";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 62), 0) << std::strerror(errno);
    ::close(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stranger_writes(sparse, sha256_hex("whatever"), std::uint64_t{1} << 62),
            "protocol: device is not eligible: TooSmall { size: " + std::to_string(stick_size) +
                ", need: " + std::to_string(std::uint64_t{1} << 62) + " }");
  EXPECT_EQ(answer_of(client(bound_socket, {"send:" + envelope(validate()), "recv"}).at(0)), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(still_mounted());
  EXPECT_EQ(device_sha256(), before_);
}

// The stick is re-described as an internal disk while the helper reads the image (the moment
// its first read of the image is seen): the disk list taken right before the device is opened
// sees the change, and nothing is written.
TEST_F(HelperServiceWritesDisks, ADiskThatChangesDuringTheImageCheckIsNotWritten) {
  // Shown larger than the loop device, for an image whose check takes a while; a write that
  // went on would fail at the device's end.
  constexpr std::uint64_t shown_size = std::uint64_t{512} << 20;
  ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*loop_, serial, shown_size)}), "");
  stick_ = usb_stick(serial, shown_size, loop_->name());
  ASSERT_NO_FATAL_FAILURE(serve(fixture::PolkitRule::Yes));
  const fs::path big = dir_.path() / "big.iso";
  const std::string image(std::size_t{128} << 20, 'z');
  write_file(big, image);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, big.c_str(), IN_ACCESS), 0);
  int answered[2];
  ASSERT_EQ(::pipe2(answered, O_CLOEXEC), 0);
  bool seen = false;
  std::thread redescribe([&] {
    // Until the helper reads the image, the stranger has its answer, or 30 s have gone.
    pollfd p[2] = {{watch, POLLIN, 0}, {answered[0], POLLIN, 0}};
    alignas(inotify_event) char event[4096];
    if (::poll(p, 2, 30000) < 1 || !(p[0].revents & POLLIN) || ::read(watch, event, sizeof event) <= 0) return;
    seen = true;
    // No USB device above it any more, and not removable: an internal disk.
    const fs::path entry = "/sys/block/" + loop_->name();
    fs::remove(entry / "device");
    write_file(entry / "removable", "0\n");
  });
  const std::string answer = stranger_writes(big, sha256_hex(image), image.size());
  ::close(answered[1]);
  redescribe.join();
  ::close(answered[0]);
  ::close(watch);
  EXPECT_TRUE(seen) << "the helper answered without reading the image (inotify on " << big << ")";
  EXPECT_EQ(answer, identity_mismatch);
  EXPECT_TRUE(still_mounted());
  EXPECT_EQ(device_sha256(), before_);
}


// The question names the stick as the kernel knows it (device, capacity), then by the texts the
// stick reports, each isolated and cleaned of what could dress it up: controls, bidi overrides
// and isolates, zero-width characters, line and paragraph separators, markup, a combining mark
// at the start. The rule sees the cleaned texts as details; the agent prints the question.
TEST_F(HelperServiceWritesDisks, TheQuestionNamesTheStickAsTheKernelKnowsIt) {
  const std::string device = loop_->path();
  const std::string facts = device + " (8.0MB)";
  const std::string fsi = "\u2068", pdi = "\u2069";
  struct Case {
    const char* what;
    std::string vendor, model, serial;                       // as the stick reports them
    std::string shown_vendor, shown_model, shown_serial;  // the details
    std::string drive;
  } cases[] = {
      {"a control character in the model", "KVIBTEST", "Loop\x07Stick", serial, "KVIBTEST", "LoopStick", serial,
       facts + ": " + fsi + "KVIBTEST LoopStick" + pdi + ", serial " + fsi + serial + pdi},
      {"a right-to-left override in the serial", "KVIBTEST", "Loop Stick", "SER\u202E", "KVIBTEST", "Loop Stick", "SER",
       facts + ": " + fsi + "KVIBTEST Loop Stick" + pdi + ", serial " + fsi + "SER" + pdi},
      {"line separators in the model", "KVIBTEST", "Disk\u2028\u2028\u2028X", serial, "KVIBTEST", "DiskX", serial,
       facts + ": " + fsi + "KVIBTEST DiskX" + pdi + ", serial " + fsi + serial + pdi},
      {"zero-width characters in the serial", "KVIBTEST", "Loop Stick", "4C53\u200B0001\uFEFF23", "KVIBTEST",
       "Loop Stick", "4C53000123", facts + ": " + fsi + "KVIBTEST Loop Stick" + pdi + ", serial " + fsi + "4C53000123" + pdi},
      // (Separators only would be white space, which is no serial: the helper refuses it unasked.)
      {"a serial of invisible characters only", "KVIBTEST", "Loop Stick", "\u200B\u2060\uFEFF", "KVIBTEST",
       "Loop Stick", "", facts + ": " + fsi + "KVIBTEST Loop Stick" + pdi},
      {"a vendor that reads as another disk's facts", "SanDisk Ultra (57.3GB, serial 4C530001230921, /dev/sdc)", "",
       serial, "SanDisk Ultra (57.3GB, serial 4C530001230921, /dev/sdc)", "", serial,
       facts + ": " + fsi + "SanDisk Ultra (57.3GB, serial 4C530001230921, /dev/sdc)" + pdi + ", serial " + fsi +
           serial + pdi},
      {"markup in the serial", "KVIBTEST", "Loop Stick", "<b>X</b>", "KVIBTEST", "Loop Stick",
       "\uFF1Cb\uFF1EX\uFF1C/b\uFF1E",
       facts + ": " + fsi + "KVIBTEST Loop Stick" + pdi + ", serial " + fsi + "\uFF1Cb\uFF1EX\uFF1C/b\uFF1E" + pdi},
      {"a combining mark at the start of the model", "KVIBTEST", "\u0301Stick", serial, "KVIBTEST", "Stick", serial,
       facts + ": " + fsi + "KVIBTEST Stick" + pdi + ", serial " + fsi + serial + pdi},
  };
  // The rule lets the question reach the agent only when the details are one case's exactly.
  json::Value expected = json::Value::array();
  for (const auto& c : cases)
    expected.push_back({{"drive", c.drive}, {"vendor", c.shown_vendor}, {"model", c.shown_model}, {"size", "8.0MB"},
                        {"serial", c.shown_serial}, {"device", device}});
  ASSERT_NO_FATAL_FAILURE(serve_with_rule("var expected = " + json::compact(expected) + ";\n"
                                          "for (var i = 0; i < expected.length; ++i) {\n"
                                          "  var all = true;\n"
                                          "  for (var key in expected[i]) all = all && action.lookup(key) == expected[i][key];\n"
                                          "  if (all) return polkit.Result.AUTH_SELF;\n"
                                          "}\n"
                                          "return polkit.Result.NO;"));
  for (const auto& c : cases) {
    auto entry = fixture::usb_stick_entry(*loop_, c.serial, stick_size);
    entry.vendor = c.vendor;
    entry.model = c.model;
    ASSERT_EQ(fixture::show_usb_sticks({entry}), "") << c.what;
    stick_ = usb_stick(c.serial, stick_size, loop_->name());
    std::optional<Child> asking;
    std::unique_ptr<fixture::SilentAgent> agent;
    ASSERT_NO_FATAL_FAILURE(stranger_writes_to(asking, agent)) << c.what;
    EXPECT_TRUE(agent->wait_until_asked()) << c.what << ": the rule did not see the details it expects: " << agent->shown();
    EXPECT_NE(agent->shown().find("Authentication is required to erase " + c.drive + " and write the Zelkor boot image to it\r\n"),
              std::string::npos)
        << c.what << ": " << agent->shown();
    agent.reset();
    EXPECT_EQ(answer_of(lines_of(asking->finish().out).at(0)), "elevation_denied: administrator permission was denied")
        << c.what;
  }
  EXPECT_TRUE(still_mounted());
  EXPECT_EQ(device_sha256(), before_);
}

// The yes holds for the disk the question named. While the question is held (at an agent that
// answers when the test says so), the stick is replaced by one with the same serial, vendor, product and
// size carrying a mounted filesystem: the loop device attached to another file (same name and
// number, a new disk sequence number), or another loop device. Whether or not the request's
// target carries the disk sequence number, polkit's yes then writes nothing and unmounts nothing;
// where the list has no such numbers (a kernel before 5.15) the device number still tells
// another device apart. The stick left in place is written.
TEST_F(HelperServiceWritesDisks, TheYesHoldsForTheDiskTheQuestionNamed) {
  enum class Replaced { Not, Reattached, OtherDevice };
  struct Case {
    const char* what;
    Replaced replaced;
    bool target_has_diskseq;
    std::string answer;
    bool listed_with_diskseq = true;
  } cases[] = {
      {"the stick left in place", Replaced::Not, true, "ok"},
      {"re-attached to another file, target with its disk sequence number", Replaced::Reattached, true, identity_mismatch},
      {"re-attached to another file, target without a disk sequence number", Replaced::Reattached, false, identity_mismatch},
      {"another device with the same texts, target without a disk sequence number", Replaced::OtherDevice, false,
       identity_mismatch},
      {"another device with the same texts, listed without disk sequence numbers", Replaced::OtherDevice, false,
       identity_mismatch, false},
  };
  ASSERT_NO_FATAL_FAILURE(serve(fixture::PolkitRule::AuthenticateSelf));
  std::string why;
  const std::string blank(stick_size, '\xA5');
  const auto mkfs = [](const std::string& target) {
    return start_program("/usr/sbin/mkfs.ext4", {"-q", "-F", target}).finish().status;
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(++round);
    auto first = fixture::LoopDevice::attach(dir_.path() / ("first-" + n), stick_size, why, '\xA5');
    ASSERT_TRUE(first) << why;
    const fs::path first_file = first->backing();
    const fs::path replacement = dir_.path() / ("replacement-" + n);
    std::unique_ptr<fixture::LoopDevice> other;
    if (c.replaced == Replaced::Reattached) {
      write_file(replacement, std::string(stick_size, '\x5A'));
      ASSERT_EQ(mkfs(replacement.string()), 0);
    } else if (c.replaced == Replaced::OtherDevice) {
      other = fixture::LoopDevice::attach(replacement, stick_size, why, '\x5A');
      ASSERT_TRUE(other) << why;
      ASSERT_EQ(mkfs(other->path()), 0);
    }
    const auto listed = [&](const fixture::LoopDevice& stick) {
      auto entry = fixture::usb_stick_entry(stick, serial, stick_size);
      if (!c.listed_with_diskseq) entry.diskseq.reset();
      return entry;
    };
    const auto entry = listed(*first);
    ASSERT_EQ(fixture::show_usb_sticks({entry}), "");
    stick_ = usb_stick(serial, stick_size, first->name());
    if (c.target_has_diskseq) stick_.identity.diskseq = entry.diskseq;
    ASSERT_TRUE(entry.diskseq || !c.listed_with_diskseq) << "the loop device has no disk sequence number";

    std::optional<Child> writer;
    std::unique_ptr<fixture::AnsweringAgent> agent;
    ASSERT_NO_FATAL_FAILURE(stranger_writes_to(writer, agent)) << c.what;
    ASSERT_TRUE(agent->wait_until_asked()) << c.what << ": the question never reached the agent: " << agent->said();
    // The stick as it is when polkit answers, with a filesystem mounted from it.
    std::string now = first->path();
    if (c.replaced == Replaced::Not) {
      ASSERT_EQ(mkfs(now), 0);
    } else if (c.replaced == Replaced::Reattached) {
      ASSERT_EQ(first->rebind(replacement), "") << c.what;
      ASSERT_EQ(fixture::show_usb_sticks({listed(*first)}), "");
    } else {
      now = other->path();
      ASSERT_EQ(fixture::show_usb_sticks({listed(*other)}), "");
    }
    const fs::path mounted = dir_.path() / ("mnt-" + n);
    fs::create_directory(mounted);
    ASSERT_EQ(start_program("/usr/bin/mount", {"-o", "ro", now, mounted.string()}).finish().status, 0) << c.what;
    const std::string before = checksum::sha256_file(now).value().sha256;
    ASSERT_TRUE(agent->answer_yes()) << c.what << ": " << agent->said();

    const auto lines = lines_of(writer->finish().out);
    EXPECT_EQ(lines.empty() ? "<no output>" : answer_of(lines[0]), c.answer) << c.what;
    const bool still = read_file("/proc/self/mountinfo").find(" " + mounted.string() + " ") != std::string::npos;
    if (c.answer == "ok") {
      EXPECT_FALSE(still) << c.what;
      EXPECT_TRUE(read_file(now, 0, image_.size()) == image_) << c.what << ": the stick was not written";
    } else {
      EXPECT_TRUE(still) << c.what << ": the replacement was unmounted";
      EXPECT_EQ(checksum::sha256_file(now).value().sha256, before) << c.what << ": the replacement was written";
      EXPECT_TRUE(read_file(first_file) == blank) << c.what << ": the first stick's file was written";
    }
    ::umount2(mounted.c_str(), MNT_DETACH);
  }
}

// Every write asks, naming its stick: polkit keeps no yes for the process that got one. The
// test rule for the action decides nothing, so the action's defaults in this build's policy do:
// with no login sessions here, those for any session; those for a local session, active or
// not, are read from the same file. One process of the stranger writes the first stick with the
// administrator's yes, then sends a write of a second stick on the same connection: the agent is
// asked again, the question names the second stick, and once the person dismisses it that
// stick is neither unmounted nor written.
TEST_F(HelperServiceWritesDisks, EachWriteAsksAgainNamingItsStick) {
  const std::string policy = read_file(fixture::built_polkit_policy());
  for (const std::string kind : {"allow_any", "allow_inactive", "allow_active"})
    EXPECT_NE(policy.find("<" + kind + ">auth_admin</" + kind + ">"), std::string::npos) << kind << " keeps a yes";
  ASSERT_NO_FATAL_FAILURE(start_polkit_with_rule("// the action's defaults decide"));
  ASSERT_NO_FATAL_FAILURE(start_service({KVIB_HELPER_PROGRAM, "--listen-xpc", "--allow-real-write", "--purchaser"}));
  std::string why;
  auto second = fixture::LoopDevice::attach(dir_.path() / "second", stick_size, why, '\x5A');
  ASSERT_TRUE(second) << why;
  ASSERT_EQ(start_program("/usr/sbin/mkfs.ext4", {"-q", "-F", second->path()}).finish().status, 0);
  const fs::path second_mounted = dir_.path() / "mnt-second";
  fs::create_directory(second_mounted);
  ASSERT_EQ(start_program("/usr/bin/mount", {"-o", "ro", second->path(), second_mounted.string()}).finish().status, 0);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{second_mounted};
  const std::string second_serial = "KVIBSTRANGER0002";
  ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*loop_, serial, stick_size),
                                      fixture::usb_stick_entry(*second, second_serial, stick_size)}),
            "");
  const DeviceCandidate second_stick = usb_stick(second_serial, stick_size, second->name());
  const std::string second_before = checksum::sha256_file(second->path()).value().sha256;

  const fs::path go = dir_.path() / "go.fifo", next = dir_.path() / "next.fifo";
  for (const auto& fifo : {go, next}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(fifo.c_str(), 0666);
  }
  const auto image = dir_.path() / "image.iso";
  Child writer = start_stranger(
      {"await:" + go.string(), "send:" + envelope(write(image)), "recv", "await:" + next.string(),
       "send:" + envelope(write_request(job_for(second_stick, image, sha256_hex(image_), image_.size()))), "recv"});
  auto agent = fixture::AnsweringAgent::start(writer.pid(), why);
  ASSERT_TRUE(agent) << why;
  const auto release = [](const fs::path& fifo) {
    const int end = open_fifo_end(fifo, O_WRONLY);
    if (end >= 0) ::close(end);
    return end >= 0;
  };
  ASSERT_TRUE(release(go)) << "the writer never waited for its release";
  ASSERT_TRUE(agent->wait_until_asked()) << "the first write was not asked about: " << agent->said();
  EXPECT_NE(agent->said().find(std::string("/dev/") + loop_->name() + " ("), std::string::npos) << agent->said();
  ASSERT_TRUE(agent->answer_yes()) << agent->said();
  // The writer has its first answer once it waits for the second release.
  ASSERT_TRUE(release(next)) << "the writer never got its first answer";
  const std::size_t first_question = agent->said().size();
  const bool asked_again = agent->wait_until_asked();
  EXPECT_TRUE(asked_again) << "the second write was not asked about: " << agent->said();
  if (asked_again) {
    const std::string question = agent->said().substr(first_question);
    EXPECT_NE(question.find(std::string("/dev/") + second->name() + " ("), std::string::npos) << question;
    EXPECT_NE(question.find(second_serial), std::string::npos) << question;
    EXPECT_TRUE(agent->dismiss()) << agent->said();
  }
  const auto answers = lines_of(writer.finish().out);
  std::vector<std::string> read;
  for (const auto& line : answers) read.push_back(answer_of(line));
  EXPECT_EQ(read, (std::vector<std::string>{"ok", "elevation_denied: administrator permission was denied"}));
  EXPECT_TRUE(written() == image_) << "the first stick does not hold the image";
  EXPECT_NE(read_file("/proc/self/mountinfo").find(" " + second_mounted.string() + " "), std::string::npos)
      << "the second stick was unmounted";
  EXPECT_EQ(checksum::sha256_file(second->path()).value().sha256, second_before) << "the second stick was written";
}

// A stranger (uid 65534) floods the service with connections, each sending a write, whose
// questions its agent never answers, beside another user's (daemon, uid 1) write whose question
// waits at that user's agent. The other user's write is never closed to make room and gets its
// answer when its agent answers yes; the stranger has one question open, and its further writes
// are refused at once.
TEST_F(HelperServiceWritesDisks, AFloodOfWritesClosesNoOtherUsersWaitingWrite) {
  ASSERT_NO_FATAL_FAILURE(serve(fixture::PolkitRule::AuthenticateSelf));
  std::string why;

  const fs::path go = dir_.path() / "go.fifo";
  ASSERT_EQ(::mkfifo(go.c_str(), 0666), 0);
  ::chmod(go.c_str(), 0666);
  constexpr int flood = 80;
  Child stranger = start_stranger(
      {"await:" + go.string(), "flood:" + std::to_string(flood) + ":20:" + envelope(write(dir_.path() / "image.iso"))});
  auto agent = fixture::SilentAgent::start(stranger.pid(), why);
  ASSERT_TRUE(agent) << why;

  // It waits for its answer as long as the flood and its last answers take: beyond recv's 20 s
  // with the sanitizers on a loaded machine. Its question is held by its agent until the test
  // answers, with no timer of polkit's on it, however long the flood takes.
  const fs::path other_go = dir_.path() / "other-go.fifo";
  ASSERT_EQ(::mkfifo(other_go.c_str(), 0666), 0);
  ::chmod(other_go.c_str(), 0666);
  Child other = start_program("/usr/bin/setpriv", {"--reuid=1", "--regid=1", "--clear-groups", "--", app_program.string(),
                                                   bound_socket.string(), "await:" + other_go.string(),
                                                   "send:" + envelope(write(dir_.path() / "image.iso")), "quiet:90000"});
  auto other_agent = fixture::AnsweringAgent::start(other.pid(), why);
  ASSERT_TRUE(other_agent) << why;
  const int other_release = open_fifo_end(other_go, O_WRONLY);
  ASSERT_GE(other_release, 0) << "the other user never waited for its release";
  ::close(other_release);
  ASSERT_TRUE(other_agent->wait_until_asked()) << "the other user's question never reached its agent: "
                                               << other_agent->said();

  const int release = open_fifo_end(go, O_WRONLY);
  ASSERT_GE(release, 0) << "the stranger never waited for its release";
  ::close(release);
  const auto flooded = lines_of(stranger.finish().out);
  ASSERT_EQ(flooded.size(), static_cast<std::size_t>(flood)) << "the stranger's connections";
  // The first write waits for its question, and is never closed to make room; every other one
  // was refused at once, or closed to make room among the stranger's own connections.
  const std::string refusal = "elevation_denied: administrator permission was denied";
  std::size_t waiting = 0, refused = 0;
  for (const auto& line : flooded) {
    const std::string answer = answer_of(line);
    waiting += answer == "<nothing>";
    refused += answer == refusal;
    EXPECT_TRUE(answer == "<nothing>" || answer == "<closed>" || answer == refusal) << answer;
  }
  EXPECT_EQ(answer_of(flooded[0]), "<nothing>") << "the stranger's first write, which waits for its question";
  EXPECT_EQ(waiting, 1u) << "the stranger's writes that wait for their question";
  EXPECT_GE(refused, 1u) << "no further write of the stranger was refused at once";

  int status = 0;
  EXPECT_EQ(::waitpid(other.pid(), &status, WNOHANG), 0) << "the other user's write was answered before its agent";
  ASSERT_TRUE(other_agent->answer_yes()) << other_agent->said();
  const auto answered = lines_of(other.finish().out);
  EXPECT_EQ(answered.empty() ? "<no output>" : answer_of(answered[0]), "ok") << "the other user's write";
  EXPECT_TRUE(written() == image_) << "the other user's image was not written";
}

// A pid taken over by another process, in a private pid namespace with its own /proc (the
// helper, the bus, polkitd, the applications and the agent), where the next pid can be chosen:
// the test program runs itself there (`play_pid_reuse_in_own_namespaces`), once with the pid the
// connection pinned (SO_PEERPIDFD), and once as on a kernel without it (a seccomp filter refusing
// the option).
const char* const stage_variable = "KVIB_PID_REUSE_STAGE";

// Runs the test `test` of PidReuseStage again in a pid namespace of its own, once on each path
// the service has.
void play_pid_reuse_in_own_namespaces(const std::string& test) {
  KVIB_SKIP_UNLESS(Need::loop_devices);
  utsname name{};
  ASSERT_EQ(::uname(&name), 0);
  unsigned major = 0, minor = 0;
  std::sscanf(name.release, "%u.%u", &major, &minor);
  const bool has_peerpidfd = major > 6 || (major == 6 && minor >= 5);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const std::string stage : {"pidfd", "no-peerpidfd"}) {
    if (stage == "pidfd" && !has_peerpidfd) {
      std::cout << "kernel " << name.release << " is older than 6.5: no SO_PEERPIDFD, its case is skipped\n";
      continue;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(std::string(stage_variable) + "=" + stage);
    const Outcome o = start_program("/usr/bin/unshare",
                                    {"--pid", "--fork", "--mount-proc", "--kill-child", "--", self.string(),
                                     "--gtest_filter=PidReuseStage." + test},
                                    env)
                          .finish();
    EXPECT_EQ(o.status, 0) << stage << ":\n" << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << stage << ":\n" << o.out << o.err;
    EXPECT_EQ(o.out.find("SKIPPED"), std::string::npos) << stage << ":\n" << o.out << o.err;
  }
}

class PidReuseStage : public HelperServiceWritesDisks {
 protected:
  // Outside its namespace the test only runs itself there: nothing to set up.
  void SetUp() override {
    if (std::getenv(stage_variable)) HelperServiceWritesDisks::SetUp();
  }
  void TearDown() override {
    if (std::getenv(stage_variable)) HelperServiceWritesDisks::TearDown();
  }

  // Inside the namespace: the helper on the stage's path, polkit asking users to authenticate.
  void serve_on_stage() {
    // Pid 1 of the namespace unshare made, or 2 under the init of the one every test program
    // runs in as root.
    ASSERT_LE(::getpid(), 2) << "not in a pid namespace of its own";
    std::vector<std::string> launcher;
    if (std::string(std::getenv(stage_variable)) == "no-peerpidfd") launcher.push_back(KVIB_NO_PEERPIDFD_PROGRAM);
    ASSERT_NO_FATAL_FAILURE(serve(fixture::PolkitRule::AuthenticateSelf, fixture::PolkitSetup::Running, launcher));
  }

  // The stranger's application (uid 65534) on the bound socket with `steps`, a "detach" among
  // them, run by a shell that reaps it once it has detached; `connected` is the pid of the
  // process that connected, which has ended when this returns; `stat`, if given, its
  // /proc/PID/stat as read while it lived.
  void start_detaching_stranger(const std::vector<std::string>& steps, std::optional<Child>& stranger,
                                pid_t& connected, std::string* stat = nullptr) {
    const fs::path pid_file = shared() / "stranger.pid";
    fs::remove(pid_file);  // an earlier stranger's
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
                                  "f=$1; shift; \"$0\" \"$@\" & echo $! > \"$f\"; wait", app_program.string(),
                                  pid_file.string(), bound_socket.string()};
    args.insert(args.end(), steps.begin(), steps.end());
    stranger.emplace(start_program("/usr/bin/setpriv", args));
    ASSERT_TRUE(wait_for([&] {
      std::error_code ec;
      const auto text = fs::exists(pid_file, ec) ? read_file(pid_file) : "";
      connected = text.ends_with("\n") ? std::atoi(text.c_str()) : 0;
      return connected > 0;
    })) << "the stranger's application never started";
    if (stat) *stat = read_file("/proc/" + std::to_string(connected) + "/stat");
    ASSERT_TRUE(wait_for([&] { return ::kill(connected, 0) != 0 && errno == ESRCH; }))
        << "the stranger's connecting process " << connected << " never ended";
  }

  // The application run by user `uid` (daemon, uid 1, unless said otherwise) started with pid
  // `pid`, which has ended: the next pid, as nothing starts between the write and the
  // application.
  void start_with_pid(pid_t pid, std::optional<Child>& other, uid_t uid = 1) {
    const std::string user = std::to_string(uid);
    for (int attempt = 0; attempt < 5 && !(other && other->pid() == pid); ++attempt) {
      other.reset();
      write_file("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
      other.emplace(start_program("/usr/bin/setpriv", {"--reuid=" + user, "--regid=" + user, "--clear-groups", "--",
                                                       app_program.string(), bound_socket.string(), "sleep:30000"}));
    }
    ASSERT_TRUE(other && other->pid() == pid) << "the application of uid " << uid << " did not get pid " << pid;
  }

  // A folder every user may write: the stranger's pid file and FIFOs.
  fs::path shared() const {
    const fs::path folder = dir_.path() / "shared";
    if (!fs::exists(folder)) {
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0777);
    }
    return folder;
  }
  // A FIFO in the shared folder that the stranger's application awaits.
  fs::path release_fifo() const {
    const fs::path go = shared() / "go.fifo";
    EXPECT_EQ(::mkfifo(go.c_str(), 0666), 0);
    ::chmod(go.c_str(), 0666);
    return go;
  }
};

// Taken over before the service accepts: the stranger's application connects while the service
// is stopped, hands its connection to its own child and ends; the other user's application is
// started with that very pid, and an agent listens for its questions. The stranger is refused
// (closed) and no question reaches the other user.
TEST_F(PidReuseStage, APidTakenOverBeforeAcceptGetsNoOneElsesConsent) {
  if (!std::getenv(stage_variable)) {
    play_pid_reuse_in_own_namespaces("APidTakenOverBeforeAcceptGetsNoOneElsesConsent");
    return;
  }
  ASSERT_NO_FATAL_FAILURE(serve_on_stage());
  const pid_t helper = services_.back().pid();
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  const fs::path go = release_fifo();
  std::optional<Child> stranger, other;
  pid_t connected = 0;
  ASSERT_NO_FATAL_FAILURE(start_detaching_stranger(
      {"detach", "await:" + go.string(), "send:" + envelope(write(dir_.path() / "image.iso")), "recv"}, stranger,
      connected));
  ASSERT_NO_FATAL_FAILURE(start_with_pid(connected, other));
  std::string why;
  auto agent = fixture::SilentAgent::start(connected, why);
  ASSERT_TRUE(agent) << why;

  ASSERT_EQ(::kill(helper, SIGCONT), 0);
  const int release = open_fifo_end(go, O_WRONLY);
  ASSERT_GE(release, 0) << "the stranger's child never waited for its release";
  ::close(release);
  EXPECT_FALSE(agent->wait_until_asked()) << "the question reached the other user's process: " << agent->shown();
  const auto answered = lines_of(stranger->finish().out);
  EXPECT_EQ(answered, std::vector<std::string>{"<closed>"}) << "the stranger was not refused";
  EXPECT_TRUE(still_mounted());
  EXPECT_EQ(device_sha256(), before_);
  // The service still serves a peer whose process is its own.
  EXPECT_EQ(answer_of_stranger(validate()), "ok");
}

// `stat` (a /proc/PID/stat line) with the start time, field 22, of `other`.
std::string with_start_time_of(const std::string& stat, const std::string& other) {
  const auto field_22 = [](const std::string& line) {
    // Counted from the ")" that ends the command name, which may hold blanks: field 3 follows it.
    std::size_t at = line.rfind(')') + 2;
    for (int field = 3; field < 22; ++field) at = line.find(' ', at) + 1;
    return std::pair{at, line.find(' ', at) - at};
  };
  const auto [at, length] = field_22(stat);
  const auto [other_at, other_length] = field_22(other);
  return stat.substr(0, at) + other.substr(other_at, other_length) + stat.substr(at + length);
}

// Taken over after the service accepted: the stranger's application is answered a validate (so
// its connection has been accepted, for its own process), hands the connection to its own child
// and ends; another process gets that pid; then the child sends a write. The write is refused
// as nobody's consent, no question reaches the process that has the pid now, and nothing is
// touched: for another user's process started at once (likely within the clock tick, 10 ms,
// that start times are counted in, so polkit would take it for the stranger's: the helper sees
// the pid runs as another user), for a process of the stranger's own user started ticks later
// (polkit finds the process replaced), and, where the kernel pinned the process that connected,
// for one of the stranger's own user that polkit cannot tell from it (the pinned one has ended).
TEST_F(PidReuseStage, APidTakenOverAfterAcceptIsRefused) {
  if (!std::getenv(stage_variable)) {
    play_pid_reuse_in_own_namespaces("APidTakenOverAfterAcceptIsRefused");
    return;
  }
  struct Case {
    const char* what;
    uid_t taker;
    const char* lives;  // how long the application lives past its validate
    // The taker's start time as polkit reads it made the one that ended, as when it started
    // within the same clock tick: only the pidfd the kernel pinned at the connect tells them
    // apart, so the case needs it.
    bool same_tick = false;
  } cases[] = {
      {"another user's process, started at once", 1, "sleep:0"},
      {"a process of the same user, started ticks later", 65534, "sleep:50"},
      {"a process of the same user, started within the same tick", 65534, "sleep:300", true},
  };
  ASSERT_NO_FATAL_FAILURE(serve_on_stage());
  const bool pinned = std::string(std::getenv(stage_variable)) != "no-peerpidfd";
  const fs::path go = release_fifo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.same_tick && !pinned) continue;
    std::optional<Child> stranger, other;
    pid_t connected = 0;
    std::string connected_stat;
    ASSERT_NO_FATAL_FAILURE(start_detaching_stranger({"send:" + envelope(validate()), "recv", c.lives, "detach",
                                                      "await:" + go.string(),
                                                      "send:" + envelope(write(dir_.path() / "image.iso")), "recv"},
                                                     stranger, connected, &connected_stat));
    ASSERT_NO_FATAL_FAILURE(start_with_pid(connected, other, c.taker));
    const fs::path taker_stat = "/proc/" + std::to_string(connected) + "/stat";
    struct Unbind {
      fs::path at;
      ~Unbind() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
      }
    } unbind;
    if (c.same_tick) {
      const fs::path faked = dir_.path() / "same-tick.stat";
      write_file(faked, with_start_time_of(read_file(taker_stat), connected_stat));
      ASSERT_EQ(::mount(faked.c_str(), taker_stat.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      unbind.at = taker_stat;
    }
    std::string why;
    auto agent = fixture::SilentAgent::start(connected, why);
    ASSERT_TRUE(agent) << why;

    const int release = open_fifo_end(go, O_WRONLY);
    ASSERT_GE(release, 0) << "the stranger's child never waited for its release";
    ::close(release);
    const auto answered = lines_of(stranger->finish().out);
    ASSERT_EQ(answered.size(), 2u) << ::testing::PrintToString(answered);
    EXPECT_EQ(answer_of(answered[0]), "ok") << "the validate, before the pid was taken";
    EXPECT_EQ(answer_of(answered[1]), "elevation_denied: administrator permission was denied");
    EXPECT_FALSE(agent->wait_until_asked()) << "the question reached the process that has the pid: " << agent->shown();
    EXPECT_TRUE(still_mounted());
    EXPECT_EQ(device_sha256(), before_);
  }
}

// The opens of a disk that strace saw: each open's flags as printed and whether it has returned.
// An open strace holds (delay_enter) is printed up to its flags and finished later.
struct TracedOpen {
  std::string flags;
  bool done = false;
};

std::vector<TracedOpen> traced_opens(const fs::path& trace) {
  std::vector<TracedOpen> opens;
  std::error_code ec;
  if (!fs::exists(trace, ec)) return opens;
  const std::string text = read_file(trace);
  std::size_t at = 0;
  while ((at = text.find("openat(", at)) != std::string::npos) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    opens.push_back({line, line.find(" = ") != std::string::npos});
    at += 7;
  }
  // An open interrupted by another process's line is finished by "<... openat resumed>".
  for (std::size_t resumed = 0; (resumed = text.find("openat resumed>", resumed)) != std::string::npos; ++resumed)
    for (auto& o : opens)
      if (!o.done) {
        o.done = true;
        break;
      }
  return opens;
}

// The disk's name is taken over while strace holds one of the helper's opens of it: the loop
// device re-attached to another file (same name and number, a new disk sequence number), or
// another device's node bound over the name. Whatever the helper opens then is not the disk it
// listed: nothing is written to either disk, no ok is answered, and after its exclusive open has
// been checked the helper opens the disk by name no more.
TEST_F(HelperServiceWritesDisks, ADiskWhoseNameIsTakenOverMeanwhileIsNotWritten) {
  ASSERT_EQ(::umount2(mount_point_.c_str(), 0), 0) << std::strerror(errno);
  enum class Swap { Reattach, BindOtherNode };
  enum class When { FirstOpen, ExclusiveOpen, AfterExclusiveOpen };
  struct Case {
    const char* what;
    When when;
    Swap swap;
    std::string answer;
  } cases[] = {
      {"re-attached to another file at the first open", When::FirstOpen, Swap::Reattach, identity_mismatch},
      {"another device's node bound over the name at the exclusive open", When::ExclusiveOpen, Swap::BindOtherNode,
       identity_mismatch},
      // No open is left to hold: the read-back reads through the copy's descriptor.
      {"re-attached to a file holding the image after the exclusive open", When::AfterExclusiveOpen, Swap::Reattach, "ok"},
  };
  const std::string blank(stick_size, '\xA5'), other_fill(stick_size, '\x5A');
  std::string with_image = image_ + std::string(stick_size - image_.size(), '\xA5');
  for (const auto& c : cases) {
    std::string why;
    auto stick = fixture::LoopDevice::attach(dir_.path() / "case-stick", stick_size, why, '\xA5');
    ASSERT_TRUE(stick) << why;
    const fs::path stick_file = stick->backing();
    auto other = fixture::LoopDevice::attach(dir_.path() / "case-other", stick_size, why, '\x5A');
    ASSERT_TRUE(other) << why;
    const fs::path swapped = dir_.path() / "case-swapped";
    write_file(swapped, c.when == When::AfterExclusiveOpen ? with_image : other_fill);
    ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*stick, serial, stick_size)}), "");
    stick_ = usb_stick(serial, stick_size, stick->name());
    const fs::path trace = dir_.path() / "trace";
    fs::remove(trace);
    // Every open of the disk's path waits 1.5 s at its entry; the helper dies with strace.
    serve(fixture::PolkitRule::Yes, fixture::PolkitSetup::Running,
          {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-P", stick->path(), "-e", "trace=openat", "-e",
           "inject=openat:delay_enter=1500000", "--", "/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
    const std::string strace_pid = std::to_string(services_.back().pid());
    const pid_t traced_helper = std::atoi(read_file("/proc/" + strace_pid + "/task/" + strace_pid + "/children").c_str());
    ASSERT_GT(traced_helper, 0) << "no helper under strace";
    // The helper loses its parent-death signal when it switches credentials for the image's
    // open: a watchdog that clears its own ends the helper should the test be killed.
    Child watchdog = start_program("/usr/bin/setpriv",
                                   {"--pdeathsig", "clear", "--", "/bin/sh", "-c",
                                    "while kill -0 \"$0\" 2>/dev/null; do sleep 0.2; done; kill -KILL \"$1\"",
                                    std::to_string(::getpid()), std::to_string(traced_helper)});
    Child writer = start_stranger({"send:" + envelope(write(dir_.path() / "image.iso")), "recv"});
    bool bound = false, swapped_done = false;
    const auto ended = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(writer.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    };
    ASSERT_TRUE(wait_for(
        [&] {
          if (ended()) return true;
          if (swapped_done) return false;
          const auto opens = traced_opens(trace);
          bool exclusive_before = false;
          for (std::size_t i = 0; i < opens.size(); ++i) {
            const bool exclusive = opens[i].flags.find("O_EXCL") != std::string::npos;
            const bool target = (c.when == When::FirstOpen && i == 0) || (c.when == When::ExclusiveOpen && exclusive) ||
                                (c.when == When::AfterExclusiveOpen && exclusive_before);
            exclusive_before = exclusive_before || exclusive;
            if (!target || opens[i].done) continue;
            if (c.swap == Swap::Reattach) {
              why = stick->rebind(swapped);
              EXPECT_EQ(why, "") << c.what;
            } else {
              bound = ::mount(other->path().c_str(), stick->path().c_str(), nullptr, MS_BIND, nullptr) == 0;
              EXPECT_TRUE(bound) << c.what << ": " << std::strerror(errno);
            }
            swapped_done = true;
            break;
          }
          return false;
        },
        std::chrono::seconds(60)))
        << c.what << ": the write was not answered within 60 s";
    const auto lines = lines_of(writer.finish().out);
    EXPECT_EQ(lines.empty() ? "<no output>" : answer_of(lines[0]), c.answer) << c.what;
    if (c.when != When::AfterExclusiveOpen) {
      EXPECT_TRUE(swapped_done) << c.what << ": the open to hold never came";
    }
    const auto opens = traced_opens(trace);
    const auto exclusive = std::find_if(opens.begin(), opens.end(),
                                        [](const TracedOpen& o) { return o.flags.find("O_EXCL") != std::string::npos; });
    if (exclusive != opens.end()) {
      EXPECT_EQ(opens.end() - exclusive, 1) << c.what << ": the disk was opened by name after its exclusive open";
    }
    // strace passes a signal on to the helper without ending it, and the helper's parent-death
    // signal is gone once it has switched credentials: the helper is ended itself, then strace.
    if (traced_helper > 0) ::kill(traced_helper, SIGKILL);
    TearDownServices();
    if (bound) ::umount2(stick->path().c_str(), MNT_DETACH);
    EXPECT_TRUE(read_file(other->backing()) == other_fill) << c.what << ": the other device was written";
    if (c.answer == "ok") {
      EXPECT_TRUE(read_file(stick_file, 0, image_.size()) == image_) << c.what << ": the stick was not written";
      EXPECT_TRUE(read_file(swapped) == with_image) << c.what << ": the file attached meanwhile was written";
    } else {
      EXPECT_TRUE(read_file(stick_file) == blank) << c.what << ": the stick was written";
      EXPECT_TRUE(read_file(swapped) == other_fill) << c.what << ": the file attached meanwhile was written";
    }
  }
}

}  // namespace
}  // namespace kvib::test
