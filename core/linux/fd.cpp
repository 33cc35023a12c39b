/*
 * Opens, reads, writes and stats files through raw system calls, and returns each failure as a
 * `std::expected` error built from errno. Every loop retries EINTR itself, so callers never see
 * it. `UniqueFd` owns each descriptor that is opened here, and `reset` is the only place that
 * closes one. `read_file` chains `open_file` and `read_to_end`, and the descriptor closes as it
 * returns. `proc_field` returns a view into the caller's text, so that text must outlive the
 * result.
 */
#include "core/linux/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvib::linux {

void UniqueFd::reset(int fd) {
  // close(2) releases the descriptor even when it reports EINTR: never retry it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Valid only straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code no_bytes_written() { return std::make_error_code(std::errc::io_error); }

std::expected<UniqueFd, std::error_code> open_file(const char* path, int flags, unsigned mode) {
  int fd;
  // O_CLOEXEC is forced so that no program a child process execs inherits this descriptor; `mode`
  // matters only when `flags` create a file.
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // From here the descriptor belongs to the returned `UniqueFd`, and the caller closes nothing by
  // hand.
  return UniqueFd(fd);
}

std::expected<std::size_t, std::error_code> read_exact(int fd, std::span<std::byte> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    const ssize_t got = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    // End of file: the count returned is short, e.g. 2 for a 4-byte buffer when only "ef" is left.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(last_error());
    // Without this, a descriptor that keeps taking zero bytes would spin here forever.
    if (put == 0) return std::unexpected(no_bytes_written());
    // Drops what was taken: with 10 bytes and 6 written, the next write starts at the 7th.
    data = data.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  return write_all(fd, std::as_bytes(std::span(data.data(), data.size())));
}

std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) return out;
    // Written as a subtraction so `out.size() + got` cannot overflow near SIZE_MAX. Each append
    // keeps `out.size() <= limit`, so this never wraps. With limit 10, 8 held and 3 read, 3 > 2
    // gives EFBIG. The descriptor is left part-read.
    if (static_cast<std::size_t>(got) > limit - out.size())
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    out.append(buf, static_cast<std::size_t>(got));
  }
}

std::expected<std::uint64_t, std::error_code> stat_size(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> block_device_number(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(major(st.st_rdev)), static_cast<std::uint32_t>(minor(st.st_rdev))};
}

std::expected<std::string, std::error_code> read_file(const char* path, std::size_t limit) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // `fd` is still alive during this call and closes on return.
  return read_to_end(fd->get(), limit);
}

std::optional<std::string_view> proc_field(std::string_view text, std::string_view key) {
  for (std::size_t line = 0; line < text.size();) {
    // The last line may have no '\n'; then find gives npos, which is clamped to the text's end.
    const std::size_t end = std::min(text.find('\n', line), text.size());
    const std::string_view here = text.substr(line, end - line);
    // The key must start the line and be followed at once by ':', so "Pi" misses "Pid:" and "Pid"
    // misses "NSpid:". The size check keeps `here[key.size()]` in range.
    if (here.size() > key.size() && here.starts_with(key) && here[key.size()] == ':') {
      std::string_view value = here.substr(key.size() + 1);
      const std::size_t first = value.find_first_not_of(" \t");
      // A blank value ends the search without looking at later lines.
      if (first == std::string_view::npos) return std::nullopt;
      return value.substr(first);
    }
    // Past the last '\n' this is `text.size() + 1` or `text.size()`, and either ends the loop.
    line = end + 1;
  }
  return std::nullopt;
}

}  // namespace kvib::linux
