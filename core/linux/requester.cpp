#include "core/linux/requester.hpp"

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/linux/socket.hpp"

namespace kvib::linux {
namespace {

thread_local std::optional<Requester> current;

// setfsuid and setfsgid answer the previous id and never an error; an id that cannot be read back
// was not taken.
uid_t fsuid_now() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t fsgid_now() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

std::vector<gid_t> groups_now() {
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  return groups;
}

// The raw system call: glibc's setgroups changes every thread of the process.
int set_thread_groups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The calling thread's file-system ids and groups, switched to a requester's while it lives.
class ThreadCredentials {
 public:
  ThreadCredentials() : uid_(fsuid_now()), gid_(fsgid_now()), groups_(groups_now()) {}
  ~ThreadCredentials() {
    if (!switched_) return;
    // The user first: the capabilities a non-root fsuid took away come back with it.
    ::setfsuid(uid_);
    ::setfsgid(gid_);
    if (fsuid_now() != uid_ || fsgid_now() != gid_ || set_thread_groups(groups_) != 0) {
      // Going on with a stranger's rights, or theirs half undone, is worse than stopping.
      std::fputs("cannot restore the helper's own file-system credentials\n", stderr);
      std::abort();
    }
  }
  ThreadCredentials(const ThreadCredentials&) = delete;
  ThreadCredentials& operator=(const ThreadCredentials&) = delete;

  bool already(const Requester& r) const { return r.uid == uid_ && r.gid == gid_ && r.groups == groups_; }

  // Groups, then the group, then the user: once the user is no longer root the thread may no
  // longer change the others.
  std::expected<void, std::error_code> take(const Requester& r) {
    switched_ = true;
    if (set_thread_groups(r.groups) != 0) return std::unexpected(last_error());
    ::setfsgid(r.gid);
    if (fsgid_now() != r.gid) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    ::setfsuid(r.uid);
    if (fsuid_now() != r.uid) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    return {};
  }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  bool switched_ = false;
};

std::expected<std::vector<gid_t>, std::error_code> peer_groups(int socket_fd) {
  std::vector<gid_t> groups(16);
  for (;;) {
    auto len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    // ERANGE tells the length it needs.
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) return std::unexpected(last_error());
    groups.resize(len / sizeof(gid_t));
  }
}

}  // namespace

Requester invoking_user() { return Requester{::getuid(), ::getgid(), groups_now()}; }

std::expected<Requester, std::error_code> requester_of_peer(int socket_fd) {
  const auto cred = peer_credentials(socket_fd);
  if (!cred) return std::unexpected(cred.error());
  auto groups = peer_groups(socket_fd);
  if (!groups) return std::unexpected(groups.error());
  return Requester{cred->uid, cred->gid, std::move(*groups)};
}

ActingFor::ActingFor(Requester requester) : outer_(std::exchange(current, std::move(requester))) {}
ActingFor::~ActingFor() { current = std::move(outer_); }

const std::optional<Requester>& acting_for() { return current; }

std::expected<UniqueFd, std::error_code> open_as_requester(const char* path, int flags) {
  if (!current) return open_file(path, flags);
  ThreadCredentials credentials;
  if (credentials.already(*current)) return open_file(path, flags);
  if (auto taken = credentials.take(*current); !taken) return std::unexpected(taken.error());
  return open_file(path, flags);
}

}  // namespace kvib::linux
