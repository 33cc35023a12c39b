#include "core/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/checksum.hpp"
#include "core/linux/fd.hpp"
#include "core/linux/requester.hpp"
#include "core/result.hpp"

namespace kvib::write {
namespace {

Error error_of(VerifyOutcome::HashMismatch&& m) {
  return Error::ImageHashMismatch(std::move(m.expected), std::move(m.actual));
}
Error error_of(VerifyOutcome::SizeMismatch&& m) { return Error::SizeMismatch(m.expected, m.actual); }

// The rest of an open file, read to its end; the size from fstat only sizes the first
// allocation, so a file that grows meanwhile is still read to its end.
std::expected<std::vector<std::byte>, Error> read_to_end(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_from_errno(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::byte> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + (std::size_t{1} << 20));
    filled += KVIB_TRY(map_error(linux::read_exact(fd, std::span(bytes).subspan(filled)), io_from_error));
    if (filled < bytes.size()) break;
  }
  bytes.resize(filled);
  return bytes;
}

// bad_alloc, or length_error past the vector's limit: an image larger than memory must come back
// as an error, not end the helper.
template <class Read>
std::expected<std::vector<std::byte>, Error> in_memory(Read&& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return std::unexpected(Error::Io("cannot hold the whole image in memory"));
  }
}

// `size` bytes from the file's position, plus a probe for one more: a file that is shorter or
// longer now than when it was checked is a `SizeMismatch` {size, what was found}.
std::expected<std::vector<std::byte>, Error> read_exactly(int fd, std::uint64_t size) {
  return in_memory([&]() -> std::expected<std::vector<std::byte>, Error> {
    std::vector<std::byte> bytes(static_cast<std::size_t>(size) + 1);
    const auto got = KVIB_TRY(map_error(linux::read_exact(fd, bytes), io_from_error));
    if (got != size) return std::unexpected(Error::SizeMismatch(size, got));
    bytes.resize(got);
    return bytes;
  });
}

std::expected<std::vector<std::byte>, Error> read_whole_file(const std::filesystem::path& path) {
  const auto file = KVIB_TRY(map_error(linux::open_file(path.c_str(), O_RDONLY), io_from_error));
  return in_memory([&] { return read_to_end(file.get()); });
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

namespace {

constexpr std::size_t sink_chunk = std::size_t{1} << 20;

using write::read_whole_file;

// Writes the image into the open sink slice by slice, checking the cancel flag before each.
std::expected<void, Error> write_slices(int fd, std::span<const std::byte> image,
                                        const CancelFlag& cancel, const ProgressSink& progress) {
  for (std::size_t done = 0; done < image.size();) {
    if (cancel.load(std::memory_order_acquire)) {
      progress(WritePhase{WritePhase::Cancelled{}});
      return std::unexpected(Error::WriteCancelled());
    }
    auto n = std::min(sink_chunk, image.size() - done);
    KVIB_TRY(write::write_all(fd, image.subspan(done, n)));
    done += n;
    progress(WritePhase{WritePhase::Writing{done, image.size()}});
  }
  return {};
}

}  // namespace

std::uint8_t MockFileBackend::kind() const { return write::file_sink_kind; }

std::expected<std::string, Error> MockFileBackend::write_and_verify(
    const WriteJob& job, std::span<const std::byte> image, const CancelFlag& cancel,
    const ProgressSink& progress) {
  if (auto folder = sink.parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // 0777, less the umask
    if (ec) return std::unexpected(Error::Io(ec.message()));
  }
  auto fd = KVIB_TRY(map_error(linux::open_file(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), io_from_error));
  auto written = write_slices(fd.get(), image, cancel, progress);
  if (written) progress(WritePhase{WritePhase::Written{}});
  fd.reset();
  if (!written) return std::unexpected(std::move(written).error());
  progress(WritePhase{WritePhase::Verifying{}});

  auto back = KVIB_TRY(read_whole_file(sink));
  if (back.size() != job.expected_size)
    return std::unexpected(Error::SizeMismatch(job.expected_size, back.size()));
  auto digest = checksum::sha256_bytes(back);
  if (digest && *digest != job.expected_sha256)
    return std::unexpected(Error::VerifyMismatch(job.expected_sha256, std::move(*digest)));
  if (digest) progress(WritePhase{WritePhase::Verified{}});
  return digest;
}

}  // namespace kvib

namespace kvib::write {

std::expected<linux::UniqueFd, Error> open_image(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for anyone; O_NOCTTY: a terminal named
  // as image never becomes the helper's.
  auto image = KVIB_TRY(
      map_error(linux::open_as_requester(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY), io_from_error));
  struct stat st {};
  if (::fstat(image.get(), &st) != 0) return std::unexpected(io_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::Io("not a regular file"));
  const int flags = ::fcntl(image.get(), F_GETFL);
  if (flags < 0 || ::fcntl(image.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(io_from_errno(errno));
  return image;
}

std::expected<void, Error> check_image(int image, std::string_view expected_sha256,
                                       std::uint64_t expected_size) {
  auto outcome = KVIB_TRY(checksum::verify_open_file(image, expected_sha256, expected_size));
  return std::visit(
      [](auto&& o) -> std::expected<void, Error> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, VerifyOutcome::Match>) return {};
        else return std::unexpected(error_of(std::move(o)));
      },
      std::move(outcome.value));
}

std::expected<void, Error> check_image(const std::filesystem::path& path,
                                       std::string_view expected_sha256,
                                       std::uint64_t expected_size) {
  const auto image = KVIB_TRY(open_image(path));
  return check_image(image.get(), expected_sha256, expected_size);
}

std::expected<void, Error> write_all(int fd, std::span<const std::byte> data) {
  return map_error(linux::write_all(fd, data), [](std::error_code ec) {
    return ec == linux::no_bytes_written() ? Error::Io("failed to write whole buffer") : io_from_error(ec);
  });
}

std::expected<std::vector<std::byte>, Error> load_and_check_image(
    const std::filesystem::path& path, std::string_view expected_sha256,
    std::uint64_t expected_size) {
  const auto image = KVIB_TRY(open_image(path));
  KVIB_TRY(check_image(image.get(), expected_sha256, expected_size));
  if (::lseek(image.get(), 0, SEEK_SET) < 0) return std::unexpected(io_from_errno(errno));
  return read_exactly(image.get(), expected_size);
}

}  // namespace kvib::write
