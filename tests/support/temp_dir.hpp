// Test fixtures on real files: a temporary folder removed with everything in it, and whole-file
// reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvib::fixture {

// A fresh folder under the system's temporary folder, removed recursively on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kvib");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file of that name inside the folder and answers its path.
  std::filesystem::path file(std::string_view name, std::string_view content) const;

 private:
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
