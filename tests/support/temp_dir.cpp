#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvib::fixture {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::file(std::string_view name, std::string_view content) const {
  fs::path p = path_ / name;
  write_file(p, content);
  return p;
}

fs::path cmdline_file(const TempDir& dir, const std::vector<std::string>& args) {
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
  while (length > 0 && in) {
    in.read(buf, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof buf, length)));
    const auto n = static_cast<std::uint64_t>(in.gcount());
    out.append(buf, n);
    length -= n;
  }
  return out;
}

}  // namespace kvib::fixture
