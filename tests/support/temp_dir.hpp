// Test fixtures on real files: a temporary folder removed with everything in it, and whole-file
// reads and writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvib::fixture {

// A fresh folder under the system's temporary folder (or under `parent`), removed recursively on
// destruction. mkdtemp makes it 0700.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kvib");
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file of that name inside the folder and answers its path.
  std::filesystem::path file(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Where to make a folder whose content another user (a stranger played by uid 65534) is to run or
// open: the temporary folder when every folder on its path lets others search it, else /tmp. A
// clone in root's home (0700) puts the build's programs and a TMPDIR inside the checkout out of
// their reach, and so does libpam-tmpdir's TMPDIR (/tmp/user/0, 0700).
std::filesystem::path reachable_temp_parent();

// A copy of a file for another user to run or read, of `mode`, in a folder of its own that
// every user may enter, below reachable_temp_parent(); removed on destruction. For the build's
// programs, which lie in a checkout that may be root's alone.
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::filesystem::path& file, mode_t mode = 0755);

  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// A file laid out as the kernel writes /proc/PID/cmdline (every argument followed by a NUL),
// with a new name inside `dir` on each call.
std::filesystem::path cmdline_file(const TempDir& dir, const std::vector<std::string>& args);

// Replaces the file's content with `bytes`.
void write_file(const std::filesystem::path& file, std::string_view bytes);
// The whole content of a file, or `length` bytes from `offset`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file, std::uint64_t offset = 0, std::uint64_t length = ~0ULL);

}  // namespace kvib::fixture
