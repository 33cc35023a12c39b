/*
 * Exercises the socket helpers against real Unix-domain sockets in a temporary folder:
 * stale-socket removal across several kinds of file, the credentials of a forked child that drops
 * to another user, and send_all on a socket whose peer has closed. listen_at binds and listens so
 * that a socket file appears at the path. Closing the listener leaves that file behind, which is
 * the state remove_stale_socket has to clear.
 */
#include "core/linux/socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/linux/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::linux {
namespace {

namespace fs = std::filesystem;

UniqueFd listen_at(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of sun_path, so the zero-filled address keeps its terminating
  // NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // EXPECT rather than ASSERT: a failed bind or listen is reported, and the socket is still
  // returned to the caller.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(RemoveStaleSocket, RemovesASocketFileAndNothingElse) {
  fixture::TempDir dir;
  const auto socket = dir.path() / "old.sock";
  { const auto listener = listen_at(socket); }  // closed: the file stays behind, as after a crash
  const auto regular = dir.file("regular", "keep");
  const auto link = dir.path() / "link.sock";
  const auto linked = dir.path() / "linked.sock";
  { const auto listener = listen_at(linked); }
  // The link names a live socket file, so lstat sees a link rather than a socket and the link
  // stays. Only following it would pass the S_ISSOCK check.
  fs::create_symlink(linked, link);
  const auto folder = dir.path() / "folder";
  fs::create_directory(folder);

  remove_stale_socket(socket);
  remove_stale_socket(regular);
  remove_stale_socket(link);
  remove_stale_socket(folder);
  remove_stale_socket(dir.path() / "missing");

  // symlink_status, so an entry left behind would count as existing even if it were a dangling
  // link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_EQ(fixture::read_file(regular), "keep");
  EXPECT_TRUE(fs::is_symlink(link));      // a link is not followed,
  EXPECT_TRUE(fs::is_socket(linked));     // nor is what it names removed
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(PeerCredentials, NamesTheConnectingUserEvenWhenItIsNotUs) {
  fixture::TempDir dir("kvib", fixture::reachable_temp_parent());
  // The folder and the socket are opened to all users so the child can still reach and connect to
  // the path after it drops to another uid.
  fs::permissions(dir.path(), fs::perms::all);
  const auto path = dir.path() / "s.sock";
  const auto listener = listen_at(path);
  fs::permissions(path, fs::perms::all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each failing step in the child exits with its own code (2, 3 or 4), so the parent's status
  // check shows which step went wrong.
  if (child == 0) {
    // A hostile local user: nobody, in a group of its own.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    char c;
    ::_exit(::read(fd.get(), &c, 1) == 0 ? 0 : 4);  // held open until the test closes its end
  }
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn) << std::strerror(errno);
  const auto cred = peer_credentials(conn.get());
  // The credentials are read while the child is still connected. Closing our end then makes the
  // child's read return 0, so it exits with 0.
  conn.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->pid, child);
  EXPECT_EQ(cred->uid, 65534u);
  EXPECT_EQ(cred->gid, 65534u);

  // A descriptor number well past any this test opened, so getsockopt fails with EBADF.
  const auto not_a_socket = peer_credentials(listener.get() + 1000);
  ASSERT_FALSE(not_a_socket);
  EXPECT_EQ(not_a_socket.error().value(), EBADF);
}

// The test keeps SIGPIPE at its default: without MSG_NOSIGNAL this test program would end.
TEST(SendAll, APeerThatHasGoneIsEpipeNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  ::close(fds[1]);
  const auto sent = send_all(ours.get(), "hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value(), EPIPE);
}

}  // namespace
}  // namespace kvib::linux
