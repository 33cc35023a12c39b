// Whose rights a file is opened with when the root helper acts for a request. The requester's
// user, group and supplementary groups stand in for the helper's own, for the calling thread
// alone and only around the open, so the kernel's permission checks decide what the requester
// may read: the helper never reads a file on anyone's behalf that they could not read
// themselves.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <system_error>
#include <vector>

#include "core/linux/fd.hpp"

#undef linux

namespace kvib::linux {

struct Requester {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, in the kernel's order
  bool operator==(const Requester&) const = default;
};

// The user who started this process: its real user and group and its supplementary groups.
[[nodiscard]] Requester invoking_user();

// The peer of a connected Unix socket as the kernel recorded it when it connected (SO_PEERCRED
// and SO_PEERGROUPS).
[[nodiscard]] std::expected<Requester, std::error_code> requester_of_peer(int socket_fd);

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

// open_file with the file-system ids and groups of the thread's requester, or this process's own
// rights when it acts for nobody. A switch the kernel does not take fails with its errno (EPERM
// when this process may not take another user's ids); the file is then not opened.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_as_requester(const char* path, int flags);

}  // namespace kvib::linux
