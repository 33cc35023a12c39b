/*
 * Gives the test process its own mount namespace and covers folders there with tmpfs mounts while
 * the checkout and build folders stay visible. cover_keeping resolves the folder, gathers the
 * outermost kept folders below it and holds each open with O_PATH before mounting, then binds each
 * back over the new tmpfs from its /proc/self/fd entry. A TMPDIR that the tmpfs hides is made
 * again with its old mode and owner. cover_keeping_checkout and cover_tmp only fix the kept
 * folders and the mode.
 */
#include "tests/support/mount_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/linux/fd.hpp"
#include "tests/support/system_error.hpp"

namespace kvib::fixture {

namespace fs = std::filesystem;

namespace {

// True when `inner` lies strictly below `outer` (both absolute and normal).
bool is_below(const fs::path& inner, const fs::path& outer) {
  // Walks both paths element by element: outer /opt and inner /opt/src/kvib stop at the end of
  // outer with inner left over, giving true; equal paths leave nothing over and give false.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

// weakly_canonical resolves symbolic links in the part that exists; on error the lexically normal
// form still lets paths be compared.
fs::path real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// The kept folders strictly below `folder`, outermost only: a build inside the checkout comes
// back with it. An error when `folder` is a kept folder or lies inside one.
std::string kept_below(const fs::path& folder, const std::vector<fs::path>& keep, std::vector<fs::path>& kept) {
  for (const auto& wanted : keep) {
    const fs::path f = real_path(wanted);
    // Covering such a folder would hide the checkout or build with nothing left below it to bind
    // back.
    if (f == folder || is_below(folder, f))
      return "cannot cover " + folder.string() + ": the checkout or the build is " + f.string();
    if (is_below(f, folder)) kept.push_back(f);
  }
  // Path order puts a folder right before everything below it: /opt/a, /opt/a/build, /opt/b keep
  // only /opt/a and /opt/b, and the recursive bind brings /opt/a/build along.
  std::sort(kept.begin(), kept.end());
  std::vector<fs::path> outermost;
  for (const auto& f : kept)
    if (outermost.empty() || !is_below(f, outermost.back())) outermost.push_back(f);
  kept = std::move(outermost);
  return {};
}

}  // namespace

std::string enter_private_mount_namespace() {
  // Both steps are needed: unshare copies the parent's mounts as they are, and marking / private
  // recursively stops later mounts from propagating between namespaces.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no private mount namespace: ") + std::strerror(errno);
  return {};
}

std::vector<fs::path> checkout_folders() { return {real_path(KVIB_CHECKOUT_DIR), real_path(KVIB_BUILD_DIR)}; }

std::string cover_keeping(const fs::path& requested, mode_t mode, const std::vector<fs::path>& keep) {
  const fs::path folder = real_path(requested);
  std::vector<fs::path> kept;
  if (auto why = kept_below(folder, keep, kept); !why.empty()) return why;

  // Held before the cover: through these the folders as they are on the machine stay reachable.
  std::vector<linux::UniqueFd> held;
  for (const auto& f : kept) {
    // O_PATH is enough to name the folder; the descriptor keeps the machine's folder reachable
    // after the tmpfs hides its path.
    held.emplace_back(::open(f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.back()) return system_error("cannot hold " + f.string() + " open");
  }
  const char* tmpdir = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored.
  const fs::path own_tmp = tmpdir && fs::path(tmpdir).is_absolute() ? real_path(tmpdir) : fs::path();
  struct stat own_tmp_st{};
  // Only a TMPDIR that the tmpfs hides and no kept folder brings back is remade, and its stat is
  // taken now, before the cover.
  const bool remake_tmp = !own_tmp.empty() && is_below(own_tmp, folder) &&
                          std::none_of(kept.begin(), kept.end(), [&](const auto& f) { return own_tmp == f || is_below(own_tmp, f); }) &&
                          ::stat(own_tmp.c_str(), &own_tmp_st) == 0;

  char options[32];
  // The mode is written in octal: 01777 gives "mode=1777".
  std::snprintf(options, sizeof options, "mode=%o", static_cast<unsigned>(mode));
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options) != 0) return system_error("cannot cover " + folder.string() + " with a tmpfs");

  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::error_code ec;
    // Makes the mount point inside the fresh tmpfs; folders between it and the cover get default
    // permissions.
    fs::create_directories(kept[i], ec);
    if (ec) return "cannot make " + kept[i].string() + " in the tmpfs: " + ec.message();
    // The bind source is the held descriptor, so it shows the machine's folder and not the empty
    // one just made.
    const std::string source = "/proc/self/fd/" + std::to_string(held[i].get());
    if (::mount(source.c_str(), kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return system_error("cannot bind " + kept[i].string() + " back over the tmpfs");
  }
  if (remake_tmp) {
    std::error_code ec;
    fs::create_directories(own_tmp, ec);
    // The mask keeps the permission and special bits and drops the file type bits of st_mode.
    if (ec || ::chmod(own_tmp.c_str(), own_tmp_st.st_mode & 07777) != 0 ||
        ::chown(own_tmp.c_str(), own_tmp_st.st_uid, own_tmp_st.st_gid) != 0)
      return "cannot make TMPDIR " + own_tmp.string() + " again in the tmpfs";
  }
  return {};
}

std::string cover_keeping_checkout(const fs::path& folder, mode_t mode) {
  return cover_keeping(folder, mode, checkout_folders());
}

// Mode 01777 is world-writable with the sticky bit, as /tmp usually is.
std::string cover_tmp() { return cover_keeping_checkout("/tmp", 01777); }

}  // namespace kvib::fixture
