// Descriptors and the read/write loops around them: the one place that retries EINTR and
// closes what it opened, shared by the core, the helper and the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#undef linux

namespace kvib::linux {

// Owns one file descriptor and closes it when dropped. Move-only; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The calling thread's errno as an error code.
[[nodiscard]] std::error_code last_error();

// write_all's error for a write(2) that took no bytes: EIO of the generic category, so that it
// compares equal to itself and never to an EIO the system reported.
[[nodiscard]] std::error_code no_bytes_written();

// Opens `path` with `flags` (O_CLOEXEC is always added) and `mode` for a new file.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_file(const char* path, int flags, unsigned mode = 0);

// Reads until `buf` is full or the end of the file; the count is short only at the end.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_exact(int fd, std::span<std::byte> buf);

// Writes every byte of `data`. A descriptor that refuses bytes (a full non-blocking socket)
// is an error, never a silent short write; one that takes none of a non-empty write is
// `no_bytes_written()`.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> data);
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view data);

// Reads to the end of the file. More than `limit` bytes is the error EFBIG, so a reader of
// outside input chooses how much it holds in memory.
[[nodiscard]] std::expected<std::string, std::error_code> read_to_end(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The size stat(2) gives for `path`, following links: a regular file's length, and whatever the
// kernel reports for anything else (a folder's own size, 0 for a FIFO or a device). Opens nothing.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> stat_size(const char* path);

// The device number, as major and minor, of the block device node that `path` names, following
// links as stat(2) does. None when the path is missing or names anything but a block device.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> block_device_number(const char* path);

// read_to_end of the file at `path`.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const char* path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The value on the first "KEY:" line of a /proc text such as status or fdinfo: the rest of that
// line with the blanks after the colon skipped. None when no line starts with it or the value is
// empty.
[[nodiscard]] std::optional<std::string_view> proc_field(std::string_view text, std::string_view key);

}  // namespace kvib::linux
