// Whose rights a file is opened with when the root helper acts for a request. The requester's
// user, group and supplementary groups stand in for the helper's own, and the thread's effective
// capabilities are cleared, for the calling thread alone and only around the open, so the
// kernel's permission checks decide what the requester may read: the helper never reads a file
// on anyone's behalf that they could not read themselves, and no capability of its own (reading
// other processes' /proc entries, or one the kernel records in the open file) works for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/linux/fd.hpp"

#undef linux

namespace kvib::linux {

// A process as polkit names it: its pid with the start time that tells it from a later process
// given the same pid.
struct ProcessSubject {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // field 22 of /proc/PID/stat, in clock ticks since boot
  bool operator==(const ProcessSubject&) const = default;
};

struct Requester {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, in the kernel's order
  // The connected process, for a request that came from a service peer; absent for the helper's
  // own caller (standard input, the private socket), who is root or the helper's user already.
  std::optional<ProcessSubject> process;
  bool operator==(const Requester&) const = default;
};

// The user who started this process: its real user and group and its supplementary groups.
[[nodiscard]] Requester invoking_user();

// The peer of a connected Unix socket as the kernel recorded it when it connected (SO_PEERCRED
// and SO_PEERGROUPS).
[[nodiscard]] std::expected<Requester, std::error_code> requester_of_peer(int socket_fd);

// The start time of process `pid` as `<proc>/PID/stat` gives it.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> process_start_time(
    pid_t pid, const std::filesystem::path& proc = "/proc");

// The real and effective user ids of process `pid` ("Uid:" of `<proc>/PID/status`).
struct ProcessUsers {
  uid_t real = 0;
  uid_t effective = 0;
};
[[nodiscard]] std::expected<ProcessUsers, std::error_code> process_users(pid_t pid,
                                                                       const std::filesystem::path& proc = "/proc");

// Makes `requester` the one the calling thread acts for while the scope lives; the scope it
// replaced comes back when it ends.
class ActingFor {
 public:
  explicit ActingFor(Requester requester);
  ~ActingFor();
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;

 private:
  std::optional<Requester> outer_;
};

// The requester the calling thread acts for, if any.
[[nodiscard]] const std::optional<Requester>& acting_for();

// open_file with the file-system ids and groups of the thread's requester and no effective
// capability, or this process's own rights when it acts for nobody. A switch the kernel does not
// take fails with its errno (EPERM when this process may not take another user's ids); the file
// is then not opened. A switch that cannot be undone ends the process.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_as_requester(const char* path, int flags);

}  // namespace kvib::linux
