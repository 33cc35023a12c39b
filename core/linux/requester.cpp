#include "core/linux/requester.hpp"

#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/text.hpp"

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

// The calling thread's capability sets. The raw system calls act on the calling thread alone
// (pid 0), which is what a switch for one open needs.
struct Capabilities {
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  bool operator==(const Capabilities& o) const { return std::memcmp(sets, o.sets, sizeof sets) == 0; }
};

bool read_capabilities(Capabilities& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, caps.sets) == 0;
}

bool write_capabilities(const Capabilities& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, caps.sets) == 0;
}

// The same sets with nothing effective; the permitted set stays, so they can come back.
Capabilities without_effective(Capabilities caps) {
  for (auto& set : caps.sets) set.effective = 0;
  return caps;
}

[[noreturn]] void cannot_restore() {
  // Going on with a stranger's rights, or theirs half undone, is worse than stopping.
  std::fputs("cannot restore the helper's own file-system credentials\n", stderr);
  std::abort();
}

// The calling thread's file-system ids, groups and effective capabilities, switched to a
// requester's while it lives.
class ThreadCredentials {
 public:
  ThreadCredentials() : uid_(fsuid_now()), gid_(fsgid_now()), groups_(groups_now()) {
    if (!read_capabilities(caps_)) cannot_restore();
  }
  ~ThreadCredentials() {
    if (!switched_) return;
    // The capabilities first: without CAP_SETGID the groups could not come back. The user last:
    // the kernel raises the file-system capabilities again when the fsuid returns to root, so
    // the sets are put back once more to be exactly what they were.
    if (!write_capabilities(caps_) || set_thread_groups(groups_) != 0) cannot_restore();
    ::setfsgid(gid_);
    ::setfsuid(uid_);
    Capabilities now;
    if (fsuid_now() != uid_ || fsgid_now() != gid_ || !write_capabilities(caps_) || !read_capabilities(now) ||
        !(now == caps_))
      cannot_restore();
  }
  ThreadCredentials(const ThreadCredentials&) = delete;
  ThreadCredentials& operator=(const ThreadCredentials&) = delete;

  bool already(const Requester& r) const { return r.uid == uid_ && r.gid == gid_ && r.groups == groups_; }

  // Groups, then the group, then the user: once the user is no longer root the thread may no
  // longer change the others. Then no capability at all for what the thread opens meanwhile.
  std::expected<void, std::error_code> take(const Requester& r) {
    switched_ = true;
    if (set_thread_groups(r.groups) != 0) return std::unexpected(last_error());
    ::setfsgid(r.gid);
    if (fsgid_now() != r.gid) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    ::setfsuid(r.uid);
    if (fsuid_now() != r.uid) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    if (!write_capabilities(without_effective(caps_))) return std::unexpected(last_error());
    return {};
  }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  Capabilities caps_;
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

Requester invoking_user() { return Requester{::getuid(), ::getgid(), groups_now(), std::nullopt}; }

std::expected<Requester, std::error_code> requester_of_peer(int socket_fd) {
  const auto cred = peer_credentials(socket_fd);
  if (!cred) return std::unexpected(cred.error());
  auto groups = peer_groups(socket_fd);
  if (!groups) return std::unexpected(groups.error());
  return Requester{cred->uid, cred->gid, std::move(*groups), std::nullopt};
}

std::expected<std::uint64_t, std::error_code> process_start_time(pid_t pid, const std::filesystem::path& proc) {
  const auto stat = read_file((proc / std::to_string(pid) / "stat").c_str(), 4096);
  if (!stat) return std::unexpected(stat.error());
  // The command name in field 2 may hold blanks and parentheses: the fields after it start after
  // the last ")". The start time is the 20th of them (field 22).
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::unexpected(std::make_error_code(std::errc::bad_message));
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    if (field == 22)
      if (const auto value = text::parse_decimal<std::uint64_t>(rest.substr(0, end))) return *value;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::unexpected(std::make_error_code(std::errc::bad_message));
}

std::expected<ProcessUsers, std::error_code> process_users(pid_t pid, const std::filesystem::path& proc) {
  const auto status = read_file((proc / std::to_string(pid) / "status").c_str(), 16384);
  if (!status) return std::unexpected(status.error());
  // "Uid:" then the real, effective, saved and file-system ids, separated by tabs.
  const auto field = proc_field(*status, "Uid");
  if (!field) return std::unexpected(std::make_error_code(std::errc::bad_message));
  std::string_view rest = *field;
  uid_t ids[2];
  for (auto& id : ids) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::bad_message));
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const auto value = text::parse_decimal<uid_t>(rest.substr(0, end));
    if (!value) return std::unexpected(std::make_error_code(std::errc::bad_message));
    id = *value;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return ProcessUsers{ids[0], ids[1]};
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
