// The helper's socket service, with real processes: the helper started by
// systemd-socket-activate and binding its socket itself, clients that are the installed desktop
// application and clients that are not. The tests run in a private mount namespace whose /run
// and application folder are fresh tmpfs mounts, so the real ones are never touched; the test
// peer program is installed there at the application's path.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "helper/test_fixture.hpp"
#include "kvib/settings.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/requirements.hpp"

namespace kvib::test {
namespace {

namespace fs = std::filesystem;
using fixture::Need;

const fs::path app_program{std::string(settings::app_program)};
const fs::path bound_socket = "/run/" + std::string(settings::helper_service_name) + ".sock";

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

void wait_for_socket(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(fs::symlink_status(path)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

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
  void TearDown() override {
    for (auto& c : services_) {
      ::kill(c.pid(), SIGTERM);
      c.finish();
    }
  }

  // The helper as systemd starts it: socket activation on a SOCK_SEQPACKET socket at `path`.
  void start_activated(const fs::path& path, std::vector<std::string> helper_args) {
    std::vector<std::string> args{"--seqpacket", "-l", path.string(), KVIB_HELPER_PROGRAM};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    services_.push_back(start_program("/usr/bin/systemd-socket-activate", args));
    wait_for_socket(path);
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

  // A write request of uid 65534 through the installed application on the bound socket; its answer.
  std::string stranger_writes(const fs::path& image, const std::string& sha256, std::uint64_t size,
                              const char* groups = "--clear-groups") {
    const std::string request = write_request(job_for(stick_, image, sha256, size));
    const Outcome o = start_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", groups, "--",
                                                         app_program.string(), bound_socket.string(),
                                                         "send:" + envelope(request), "recv"})
                          .finish();
    EXPECT_EQ(o.status, 0) << o.err;
    const auto lines = lines_of(o.out);
    return lines.empty() ? "<no output>" : answer_of(lines[0]);
  }

  std::string validate() const { return validate_request(job_for(stick_, dir_.path() / "image.iso", sha256_hex(image_), image_.size())); }
  std::string write(const fs::path& image) const {
    return write_request(job_for(stick_, image, sha256_hex(image_), image_.size()));
  }
  fs::path sink() const { return dir_.path() / "sink.img"; }

  TempDir dir_;
  DeviceCandidate stick_ = usb_stick("4C530001230921", 8000000000, "loop-not-opened");
  std::string image_;
  fs::path fixture_;
  std::vector<Child> services_;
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
  start_activated(activated, serving_args());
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

// A legitimate write held by its sink (a FIFO the test drains and then feeds the read-back)
// holds the service: a second client's request is answered only after the first has ended.
TEST_F(HelperService, TwoClientsAreAnsweredOneAfterTheOther) {
  const fs::path socket = dir_.path() / "helper.sock";
  const fs::path sink_fifo = dir_.path() / "sink.fifo";
  ASSERT_EQ(::mkfifo(sink_fifo.c_str(), 0600), 0);
  start_activated(socket, {"--listen-xpc", "--fixture", fixture_.string(), "--sink", sink_fifo.string()});
  Child first = start_program(app_program, {socket.string(), "send:" + envelope(write(dir_.path() / "image.iso")), "recv"});
  const int drain = open_fifo_end(sink_fifo, O_RDONLY);
  ASSERT_GE(drain, 0) << "the write never reached its sink";
  Child second = start_program(app_program, {socket.string(), "send:" + envelope(validate()), "recv"});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int status = 0;
  EXPECT_EQ(::waitpid(second.pid(), &status, WNOHANG), 0) << "the second client was answered during the write";

  // Let the write end: take what it wrote, then give it back for the read-back.
  std::string written;
  for (char buf[65536];;) {
    pollfd p{drain, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const ssize_t got = ::read(drain, buf, sizeof buf);
    if (got <= 0) break;
    written.append(buf, static_cast<std::size_t>(got));
  }
  ::close(drain);
  EXPECT_EQ(written, image_);
  const int feed = open_fifo_end(sink_fifo, O_WRONLY);
  ASSERT_GE(feed, 0) << "the write never read its sink back";
  ::fcntl(feed, F_SETFL, 0);
  ASSERT_EQ(::write(feed, written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ::close(feed);
  EXPECT_EQ(answer_of(lines_of(first.finish().out).at(0)), "ok");
  EXPECT_EQ(answer_of(lines_of(second.finish().out).at(0)), "ok");
}

// Images that are no regular file are refused in the open's stead: nothing waits on a FIFO that
// no one writes or reads a device without end, and the next client is served.
TEST_F(HelperService, ImagesThatAreNoRegularFileAreAnsweredAtOnce) {
  const fs::path socket = dir_.path() / "helper.sock";
  start_activated(socket, serving_args());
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
// more connections than the helper has descriptors. A well-behaved client is served all the same.
TEST_F(HelperService, ClientsThatHoldConnectionsDoNotKeepOthersOut) {
  // The descriptor limit systemd gives a service unless its unit says otherwise.
  start_bound_under({"/usr/bin/prlimit", "--nofile=1024", "--"});
  struct Case {
    const char* what;
    std::vector<std::string> steps;
  } cases[] = {
      {"a client that never reads", {"repeat:3000:" + envelope(validate()), "sleep:30000"}},
      {"a flood of idle connections", {"hold:1100", "sleep:30000"}},
  };
  for (const auto& c : cases) {
    Child holder = start_program(app_program, [&] {
      auto steps = c.steps;
      steps.insert(steps.begin(), bound_socket.string());
      return steps;
    }());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(answer_of(client(bound_socket, {"send:" + envelope(validate()), "recv"}).at(0)), "ok") << c.what;
  }
}

TEST_F(HelperService, OneWayMessageIsHandledInFullWithNothingSentBack) {
  const fs::path socket = dir_.path() / "helper.sock";
  start_activated(socket, serving_args());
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
        "/bin/sh", "-c", stranger_binds_a_program, "sh", KVIB_TEST_PEER_PROGRAM},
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

  std::vector<std::string> args{"--seqpacket", "-l", bound_socket.string()};
  args.insert(args.end(), command.begin(), command.end());
  services_.push_back(start_program("/usr/bin/systemd-socket-activate", args));
  wait_for_socket(bound_socket);
  EXPECT_EQ(answer_of(client(bound_socket, {"send:" + envelope(validate()), "recv"}).at(0)),
            "device_identity_mismatch: device identity does not match the confirmed target");
}

// The service unit's value of `key`, or empty.
std::string unit_value(const std::string& unit, const std::string& key) {
  const auto at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return unit.substr(start, unit.find('\n', start) - start);
}

// What of the unit's protections can be had without systemd as PID 1: its capability bounding
// set and no new privileges (setpriv) and its private network (unshare -n). The helper under
// them still serves, opens a stranger's own image with the stranger's rights (the credential
// switch) and refuses a root-only one.
TEST_F(HelperService, ServiceWorksUnderTheUnitsProtections) {
  const std::string unit =
      read_file(fs::path(KVIB_HELPER_UNIT_DIR) / (std::string(settings::app_id) + ".helper.service"));
  ASSERT_EQ(unit_value(unit, "NoNewPrivileges"), "yes");
  ASSERT_EQ(unit_value(unit, "PrivateNetwork"), "yes");
  std::string bounding = "-all";
  std::istringstream caps(unit_value(unit, "CapabilityBoundingSet"));
  for (std::string cap; caps >> cap;) {
    ASSERT_TRUE(cap.starts_with("CAP_")) << cap;
    for (auto& c : cap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bounding += ",+" + cap.substr(4);
  }
  ASSERT_NE(bounding, "-all");
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path own = dir_.path() / "own.iso";
  write_file(own, image_);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  const fs::path root_only = dir_.path() / "root-only.iso";
  write_file(root_only, image_);
  ::chmod(root_only.c_str(), 0600);

  start_bound_under({"/usr/bin/unshare", "-n", "--", "/usr/bin/setpriv", "--no-new-privs", "--bounding-set=" + bounding, "--"});
  const auto sha256 = sha256_hex(image_);
  EXPECT_EQ(stranger_writes(root_only, sha256, image_.size()), "protocol: I/O error: Permission denied");
  EXPECT_EQ(stranger_writes(own, sha256, image_.size()), "ok");
  EXPECT_TRUE(read_file(sink()) == image_) << "the stranger's own image was not written";
}

}  // namespace
}  // namespace kvib::test
