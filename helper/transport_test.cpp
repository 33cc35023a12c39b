// The one-shot transports of the real helper program: one request on standard input, one on a
// Unix-domain socket, and a real write through each end to end.
#include "helper/transport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "helper/test_fixture.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/requirements.hpp"

namespace kvib::test {
namespace {

// Only the fixture records this size; no test writes this many bytes, and the end-to-end loop test
// builds its own stick with the loop device's real size.
constexpr std::uint64_t stick_size = 8000000000;

// Each test gets a fresh folder, a fixture file that lists one stick, and a validate request for
// that stick that tests can send as it stands.
struct Fixture {
  // A stranger opens the images some tests put here.
  TempDir dir{"kvib", fixture::reachable_temp_parent()};
  // "loop-not-opened" is a whole-disk name that no test opens; tests that write pass --sink so the
  // bytes go to a file.
  DeviceCandidate stick = usb_stick("4C530001230921", stick_size, "loop-not-opened");
  std::filesystem::path fixture = write_fixture(dir, {stick});
  // The digest is 64 'a' characters and the image path is never created; the tests below still
  // expect this validate request to be answered ok.
  std::string validate = validate_request(job_for(stick, dir.path() / "image.iso", std::string(64, 'a'), 4096));
};

// ---- standard input --------------------------------------------------------------------------

// A helper started by a user but running with root's effective rights (the real user 65534)
// writes only images that user may read: standard input is the user's own.
TEST(StdinTransport, ImagesAreOpenedWithTheRealUsersRights) {
  Fixture f;
  ::chmod(f.dir.path().c_str(), 0755);
  const std::string image(4096, 'i');
  // The file keeps the test's owner and becomes mode 0600, so only the effective user, not the
  // real user 65534, may read it.
  const auto root_only = f.dir.file("root-only.iso", image);
  ::chmod(root_only.c_str(), 0600);
  const auto own = f.dir.file("own.iso", image);
  // Owned by 65534, this image is readable by the real user the helper runs for.
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  const auto sink = f.dir.path() / "sink.img";
  struct Case {
    std::filesystem::path image;
    std::string answer;
  } cases[] = {
      {root_only, "I/O error: Permission denied"},
      {own, "ok"},
  };
  for (const auto& c : cases) {
    const std::string request = write_request(job_for(f.stick, c.image, sha256_hex(image), image.size()));
    // setpriv changes only the real uid and gid, so the helper keeps the test's effective rights;
    // a refusal can come only from opening the image as the real user.
    const Outcome o = start_program("/usr/bin/setpriv",
                                    {"--ruid=65534", "--rgid=65534", "--clear-groups", "--", KVIB_HELPER_PROGRAM,
                                     "--fixture", f.fixture.string(), "--sink", sink.string()},
                                    std::nullopt, request + "\n")
                          .finish();
    ASSERT_EQ(o.status, 0) << o.err;
    const auto r = read_result(o.out);
    // A failed case is compared by its message, so "ok" stands for success.
    EXPECT_EQ(r.ok ? "ok" : r.message.value_or(""), c.answer) << c.image;
  }
  // Both cases share the sink, and only the second case writes, so the sink must hold exactly one
  // copy of the image.
  EXPECT_EQ(read_file(sink), image);
}

TEST(StdinTransport, OneLineInOneAnswerLineOut) {
  Fixture f;
  struct Case {
    const char* what;
    std::string input;
    std::string answer;  // "ok" or the start of the message
  } cases[] = {
      {"empty input", "", "helper protocol error: "},
      {"one line without a line feed", f.validate, "ok"},
      {"CRLF and blanks around the request", " \t" + f.validate + "\r\n", "ok"},
      {"two lines: only the first is answered", f.validate + "\n{\"v\":2}\n", "ok"},
      {"a request split over two lines", f.validate.substr(0, 20) + "\n" + f.validate.substr(20) + "\n",
       "helper protocol error: "},
      {"a blank line", "\n", "helper protocol error: "},
  };
  for (const auto& c : cases) {
    const Outcome o = run_helper({"--fixture", f.fixture.string()}, {}, c.input);
    EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
    EXPECT_EQ(o.err, "") << c.what;
    ASSERT_TRUE(o.out.ends_with("\n")) << c.what;
    // The only line feed must be the last byte: one answer line, never one per input line.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << c.what << ": exactly one line";
    const auto r = read_result(o.out);
    if (c.answer == "ok") {
      EXPECT_TRUE(r.ok) << c.what << ": " << o.out;
    } else {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, ErrorCode::Protocol) << c.what;
      EXPECT_TRUE(r.message && r.message->starts_with(c.answer)) << c.what << ": " << o.out;
    }
  }
}

TEST(StdinTransport, EmptyInputAnswersExactlyTheProtocolError) {
  Fixture f;
  const Outcome o = run_helper({"--fixture", f.fixture.string()}, {}, "");
  // The whole line is pinned, the parser's message included, so any change to that text or to the
  // field order shows up here.
  EXPECT_EQ(o.out,
            "{\"evt\":\"result\",\"ok\":false,\"error\":\"protocol\",\"message\":\"helper protocol error: "
            "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
            "expected '[', '{', or a literal\"}\n");
}

TEST(StdinTransport, SecondLineIsNeverHandled) {
  Fixture f;
  const auto sink = f.dir.path() / "sink.img";
  const std::string image(4096, 'z');
  write_file(f.dir.path() / "image.iso", image);
  // The write sits on the second line; if it ran, it would create the sink file.
  const auto write = write_request(job_for(f.stick, f.dir.path() / "image.iso", sha256_hex(image), image.size()));
  const Outcome o = run_helper({"--fixture", f.fixture.string(), "--sink", sink.string()}, {},
                               f.validate + "\n" + write + "\n");
  EXPECT_TRUE(read_result(o.out).ok);
  EXPECT_FALSE(std::filesystem::exists(sink)) << "the write on the second line ran";
}

TEST(StdinTransport, InputThatIsNotUtf8FailsWithoutAnAnswer) {
  Fixture f;
  // The 0xFF byte makes the line invalid UTF-8, so reading fails before any dispatch: exit status
  // 1, a message on stderr and no answer.
  const Outcome o = run_helper({"--fixture", f.fixture.string()}, {}, "{\"v\":1,\"cmd\":\"\xFF\"}\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "helper error: stream did not contain valid UTF-8\n");
  EXPECT_EQ(o.out, "");
}

// ---- Unix-domain socket ----------------------------------------------------------------------

// How long a read or a write on a connection to the helper may wait.
constexpr timeval socket_deadline{30, 0};

// Connects to the helper's socket once it is there (the helper binds after it starts), within
// 5 s; reads and writes on the connection wait `socket_deadline` at most.
int connect_when_listening(const std::filesystem::path& path) {
  // 500 attempts 10 ms apart give the helper about 5 s to bind.
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Until the helper has bound, connect fails, for instance on a missing path or on a stale
    // socket file with nobody listening.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &socket_deadline, sizeof socket_deadline);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &socket_deadline, sizeof socket_deadline);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    ADD_FAILURE() << "the helper's answer did not end within " << socket_deadline.tv_sec << " s; got: " << out;
  return out;
}

void send_all(int fd, std::string_view text) {
  // MSG_NOSIGNAL turns a helper that is already gone into a failed assertion instead of a SIGPIPE
  // that would end the test run.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A socket file left by an earlier run: bound, then its socket closed.
void leave_stale_socket(const std::filesystem::path& path) {
  // Binding creates the socket file; closing leaves it with no listener, which is the stale socket
  // the helper removes before its own bind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(UnixSocketTransport, ServesOneRequestThenRemovesItsSocket) {
  Fixture f;
  const auto path = f.dir.path() / "helper.sock";
  leave_stale_socket(path);
  // The Unix socket comes first of the transports: before a named pipe and the service.
  Child helper = start_helper({"--fixture", f.fixture.string(), "--listen-unix", path.string(), "--listen-pipe", "p",
                               "--listen-xpc"},
                              {"ZELKOR_KVIB_LISTEN_XPC=1"});
  const int fd = connect_when_listening(path);
  ASSERT_GE(fd, 0);

  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 07777 masks the file type, leaving the permission bits and the set-id and sticky bits, which
  // must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The CRLF is trimmed like any other white space around the request.
  send_all(fd, f.validate + "\r\n");
  const std::string answer = read_to_end(fd);
  ::close(fd);
  const Outcome o = helper.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "") << "the answer goes to the socket only";
  ASSERT_TRUE(answer.ends_with("\n"));
  EXPECT_TRUE(read_result(answer).ok) << answer;
  // symlink_status does not follow links, so the test checks that the path itself is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(UnixSocketTransport, EveryDescriptorItOpensIsCloseOnExec) {
  Fixture f;
  const auto path = f.dir.path() / "helper.sock";
  Child helper = start_helper({"--fixture", f.fixture.string(), "--listen-unix", path.string()});
  const int fd = connect_when_listening(path);
  ASSERT_GE(fd, 0);
  // The helper now waits for the line with the listener, the connection and its reader open.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int sockets = 0;
  const auto proc = std::filesystem::path("/proc") / std::to_string(helper.pid());
  // Only the sockets are the helper's own: other descriptors may come from whoever runs the tests.
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
    if (!std::filesystem::read_symlink(entry.path()).string().starts_with("socket:")) continue;
    ++sockets;
    const std::string info = read_file(proc / "fdinfo" / entry.path().filename());
    // The flags field of fdinfo is octal, hence base 8; O_CLOEXEC appears there as a bit.
    const auto flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
    EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << entry.path().filename();
  }
  // The third socket is the reader that serve_unix_socket duplicates with F_DUPFD_CLOEXEC.
  EXPECT_EQ(sockets, 3) << "the listener, the connection and its second handle";
  send_all(fd, f.validate + "\n");
  read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(helper.finish().status, 0);
}

TEST(UnixSocketTransport, PathLengthLimit) {
  TempDir dir;
  Fixture f;
  const std::string base = dir.path().string() + "/";
  // The name is padded to exactly 104 bytes: a 20-byte base takes 84 's'.
  const std::string too_long = base + std::string(104 - base.size(), 's');
  ASSERT_EQ(too_long.size(), 104u);
  Outcome o = run_helper({"--fixture", f.fixture.string(), "--listen-unix", too_long});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "helper error: path must be shorter than SUN_LEN\n");
  // The length is checked before the socket is made, so no file appears at the path.
  EXPECT_FALSE(std::filesystem::exists(too_long));

  // 103 bytes plus the NUL fill the smallest 104-byte sun_path, the longest path accepted.
  const std::string longest = base + std::string(103 - base.size(), 's');
  Child helper = start_helper({"--fixture", f.fixture.string(), "--listen-unix", longest});
  const int fd = connect_when_listening(longest);
  ASSERT_GE(fd, 0) << "a 103-byte path is bound";
  send_all(fd, f.validate + "\n");
  EXPECT_TRUE(read_result(read_to_end(fd)).ok);
  ::close(fd);
  EXPECT_EQ(helper.finish().status, 0);
}

TEST(UnixSocketTransport, AFileThatIsNoSocketIsLeftAlone) {
  Fixture f;
  const auto path = f.dir.path() / "precious.txt";
  write_file(path, "keep me");
  const Outcome o = run_helper({"--fixture", f.fixture.string(), "--listen-unix", path.string()});
  EXPECT_EQ(o.status, 1);
  // A regular file at the path is not a stale socket, so it stays and bind fails with EADDRINUSE.
  EXPECT_EQ(o.err, "helper error: Address already in use\n");
  EXPECT_EQ(read_file(path), "keep me");
}

TEST(UnixSocketTransport, ClientThatClosesAtOnceEndsInAnErrorAndLeavesTheSocket) {
  Fixture f;
  const auto path = f.dir.path() / "helper.sock";
  Child helper = start_helper({"--fixture", f.fixture.string(), "--listen-unix", path.string()});
  const int fd = connect_when_listening(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const Outcome o = helper.finish();
  // An exit status of 1 with "Broken pipe" shows the error came back through the send and that no
  // SIGPIPE ended the helper.
  EXPECT_EQ(o.status, 1) << "ended by a signal?";
  EXPECT_EQ(o.err, "helper error: Broken pipe\n");
  struct stat st {};
  // The failure comes after bind, so the socket file is still there.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// A child of uid 65534 that keeps CAP_DAC_OVERRIDE, so that the socket's mode does not stop it
// and only the helper's own peer check can: connects, sends a write request, and reports on its
// exit status whether it got anything back (0: nothing, 1: an answer, 2: could not connect).
pid_t connect_as_nobody(const std::filesystem::path& path, const std::string& request) {
  const pid_t pid = ::fork();
  // The parent returns the child's pid; only the child goes on.
  if (pid != 0) return pid;
  ::prctl(PR_SET_KEEPCAPS, 1);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(3);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // data[0] holds capabilities 0 to 31, where CAP_DAC_OVERRIDE falls, and only that one is kept.
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
  const int fd = connect_when_listening(path);
  if (fd < 0) ::_exit(2);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char c;
  ::_exit(::read(fd, &c, 1) > 0 ? 1 : 0);
}

TEST(UnixSocketTransport, PeerOfAnotherUserIsClosedUnanswered) {
  Fixture f;
  const std::string image(4096, 'z');
  write_file(f.dir.path() / "image.iso", image);
  const auto sink = f.dir.path() / "sink.img";
  const auto path = f.dir.path() / "helper.sock";
  Child helper = start_helper({"--fixture", f.fixture.string(), "--sink", sink.string(), "--listen-unix",
                               path.string()});
  const auto write = write_request(job_for(f.stick, f.dir.path() / "image.iso", sha256_hex(image), image.size()));
  // The folder must be searchable for the other user to reach the socket at all.
  std::filesystem::permissions(f.dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  const pid_t client = connect_as_nobody(path, write + "\n");
  int status = 0;
  ::waitpid(client, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not drop to nobody";
  const Outcome o = helper.finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "helper error: socket peer uid 65534 is neither root nor the helper's user; connection closed "
            "unanswered\n");
  // The refused peer's request was a write; a sink file would mean it ran before the peer check.
  EXPECT_FALSE(std::filesystem::exists(sink)) << "the refused peer's write ran";
}

// ---- a real write through each transport -------------------------------------------------------

TEST(EndToEnd, WriteToALoopDeviceThroughTheFixture) {
  // Needs root to attach a loop device and write to it.
  KVIB_SKIP_UNLESS(fixture::Need::root, fixture::Need::loop_devices);
  TempDir dir;
  std::string why;
  // The 4 MiB device is larger than the image, so a write that runs past the image's end would
  // show in the tail check.
  const auto loop = fixture::LoopDevice::attach(dir.path() / "backing.img", 4 << 20, why);
  ASSERT_TRUE(loop) << "no loop device to write: " << why;
  std::string image(3 * 1024 * 1024 + 12345, '\0');
  // The byte value depends both on the offset and on the 4096-byte block number, so a block
  // written in the wrong place, or twice, does not match.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(dir.path() / "image.iso", image);
  const auto stick = usb_stick("4C530001230921", 4 << 20, loop->name());
  const auto fixture = write_fixture(dir, {stick});
  const auto job = job_for(stick, dir.path() / "image.iso", sha256_hex(image), image.size());
  // There is no --sink, so --allow-real-write and --purchaser make the helper write to the named
  // loop device itself.
  const Outcome o = run_helper({"--fixture", fixture.string(), "--allow-real-write", "--purchaser"}, {},
                               write_request(job) + "\n");
  EXPECT_EQ(o.status, 0) << o.err;
  const auto r = read_result(o.out);
  EXPECT_TRUE(r.ok) << o.out;
  // The reported digest is expected to equal the image's own SHA-256.
  EXPECT_EQ(r.usb_sha256, sha256_hex(image));
  ASSERT_TRUE(r.resolved_device.has_value());
  EXPECT_EQ(r.resolved_device->identity.mac_bsd_name, loop->name());
  const std::string written = read_file(loop->path());
  EXPECT_EQ(written.substr(0, image.size()), image);
  // Every byte after the image's 3 MiB + 12345 bytes must still be zero.
  EXPECT_EQ(written.substr(image.size()), std::string(written.size() - image.size(), '\0'));
}

TEST(EndToEnd, WriteIntoASinkOverTheSocket) {
  Fixture f;
  const std::string image(2 * 1024 * 1024 + 512, 'k');
  write_file(f.dir.path() / "image.iso", image);
  // The "out" folder does not exist beforehand; the test expects the write to end with the sink
  // there anyway.
  const auto sink = f.dir.path() / "out" / "sink.img";
  const auto path = f.dir.path() / "helper.sock";
  Child helper = start_helper({"--fixture", f.fixture.string(), "--sink", sink.string(), "--listen-unix",
                               path.string()});
  const int fd = connect_when_listening(path);
  ASSERT_GE(fd, 0);
  // The write request goes over the socket and the answer comes back on the same connection, as a
  // line ending in a line feed.
  send_all(fd, write_request(job_for(f.stick, f.dir.path() / "image.iso", sha256_hex(image), image.size())) + "\n");
  const auto r = read_result(read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(helper.finish().status, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.usb_sha256, sha256_hex(image));
  // The sink must hold exactly the image, no more bytes and no fewer.
  EXPECT_EQ(read_file(sink), image);
}

}  // namespace
}  // namespace kvib::test
