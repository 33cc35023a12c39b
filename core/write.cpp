#include "core/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/checksum.hpp"
#include "core/result.hpp"

namespace kvib::write {
namespace {

Error io_from_errno(int err) { return Error::Io(std::system_category().message(err)); }

Error error_of(VerifyOutcome::HashMismatch&& m) {
  return Error::ImageHashMismatch(std::move(m.expected), std::move(m.actual));
}
Error error_of(VerifyOutcome::SizeMismatch&& m) { return Error::SizeMismatch(m.expected, m.actual); }

// The whole content of a file, read to its end; the size from fstat only sizes the first
// allocation, so a file that grows meanwhile is still read to its end.
std::expected<std::vector<std::byte>, Error> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_from_errno(errno));
  auto result = [fd]() -> std::expected<std::vector<std::byte>, Error> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_from_errno(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::byte> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) bytes.resize(bytes.size() + (std::size_t{1} << 20));
      ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0) return std::unexpected(io_from_errno(errno));
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
  }();
  ::close(fd);
  return result;
}

}  // namespace
}  // namespace kvib::write

namespace kvib {

std::expected<std::string, Error> WriteBackend::write_job(const WriteJob& job,
                                                          const CancelFlag& cancel,
                                                          const ProgressSink& progress) {
  auto image = KVIB_TRY(
      write::load_and_check_image(job.image_path, job.expected_sha256, job.expected_size));
  return write_and_verify(job, image, cancel, progress);
}

std::uint8_t RealDeviceBackend::kind() const { return write::real_device_kind; }

std::expected<std::string, Error> RealDeviceBackend::write_and_verify(const WriteJob&,
                                                                      std::span<const std::byte>,
                                                                      const CancelFlag&,
                                                                      const ProgressSink&) {
  return std::unexpected(Error::WriteStoppedBeforeDeviceOpen());
}

std::expected<std::string, Error> RealDeviceBackend::write_job(const WriteJob&, const CancelFlag&,
                                                               const ProgressSink&) {
  return std::unexpected(Error::WriteStoppedBeforeDeviceOpen());
}

}  // namespace kvib

namespace kvib::write {

std::expected<void, Error> check_image(const std::filesystem::path& path,
                                       std::string_view expected_sha256,
                                       std::uint64_t expected_size) {
  auto outcome = KVIB_TRY(checksum::verify_file(path, expected_sha256, expected_size));
  return std::visit(
      [](auto&& o) -> std::expected<void, Error> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, VerifyOutcome::Match>) return {};
        else return std::unexpected(error_of(std::move(o)));
      },
      std::move(outcome.value));
}

std::expected<std::vector<std::byte>, Error> load_and_check_image(
    const std::filesystem::path& path, std::string_view expected_sha256,
    std::uint64_t expected_size) {
  KVIB_TRY(check_image(path, expected_sha256, expected_size));
  return read_whole_file(path);
}

}  // namespace kvib::write
