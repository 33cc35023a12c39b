/*
 * Makes and removes temporary folders, copies programs to places other users can reach, and reads
 * and writes whole files. ReachableCopy builds on TempDir and reachable_temp_parent, and
 * TempDir::file builds on write_file.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvib::fixture {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  // mkdtemp replaces the six X in place, so it is given the string's own writable buffer; prefix
  // kvib under /tmp gives /tmp/kvib-XXXXXX, then six random characters.
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

fs::path TempDir::file(std::string_view name, std::string_view content) const {
  fs::path p = path_ / name;
  write_file(p, content);
  return p;
}

namespace {

// True when every folder from / down to `folder` lets others search it (o+x).
bool others_may_reach(const fs::path& folder) {
  std::error_code ec;
  // canonical resolves symlinks first, so the search bits checked are those of the real folders.
  fs::path at = fs::canonical(folder, ec);
  if (ec) return false;
  // Walks up by parent_path until the root, which is its own parent; /tmp/x checks /tmp/x, /tmp,
  // then /.
  for (;; at = at.parent_path()) {
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH)) return false;
    if (at == at.root_path()) return true;
  }
}

}  // namespace

fs::path reachable_temp_parent() {
  const fs::path temp = fs::temp_directory_path();
  if (others_may_reach(temp)) return temp;
  if (others_may_reach("/tmp")) return "/tmp";
  throw std::runtime_error("neither " + temp.string() + " nor /tmp lets other users search it");
}

ReachableCopy::ReachableCopy(const fs::path& file, mode_t mode)
    : dir_("kvib-reachable", reachable_temp_parent()), path_(dir_.path() / file.filename()) {
  std::error_code ec;
  if (!fs::copy_file(file, path_, ec)) throw std::runtime_error("cannot copy " + file.string() + ": " + ec.message());
  // mkdtemp made the folder 0700, so it is opened to 0755 for other users to enter.
  if (::chmod(dir_.path().c_str(), 0755) != 0 || ::chmod(path_.c_str(), mode) != 0)
    throw std::runtime_error("cannot open " + path_.string() + " to other users");
}

fs::path cmdline_file(const TempDir& dir, const std::vector<std::string>& args) {
  // The counter is shared by every call in the program, so the names run cmdline-0, cmdline-1, and
  // so on across all folders.
  static int counter = 0;
  std::string content;
  for (const auto& arg : args) content += arg + '\0';
  return dir.file("cmdline-" + std::to_string(counter++), content);
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out;
  char buf[1 << 16];
  // Stops once length is used up or a read hits the end of the file; reading beyond the end adds
  // nothing.
  while (length > 0 && in) {
    in.read(buf, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof buf, length)));
    const auto n = static_cast<std::uint64_t>(in.gcount());
    out.append(buf, n);
    length -= n;
  }
  return out;
}

}  // namespace kvib::fixture
