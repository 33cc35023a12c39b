// The write-backend interface behind the dispatcher, its progress values, the refusing backend,
// and the image checks every backend runs before it writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/job.hpp"
#include "core/linux/fd.hpp"

namespace kvib {

// A progress value of a write; its ordinal is the index of the alternative. Backends send only
// CheckingImage, Writing, Written, Verifying, Verified and Cancelled; Pending, ImageChecked and
// Failed complete the enumeration and are sent and read by nothing.
struct WritePhase {
  struct Pending {  // 0
    bool operator==(const Pending&) const = default;
  };
  struct CheckingImage {  // 1: the write starts; the image check follows
    bool operator==(const CheckingImage&) const = default;
  };
  struct ImageChecked {  // 2
    bool operator==(const ImageChecked&) const = default;
  };
  struct Writing {  // 3
    std::uint64_t bytes_done = 0;
    std::uint64_t total = 0;
    bool operator==(const Writing&) const = default;
  };
  struct Written {  // 4: all bytes written
    bool operator==(const Written&) const = default;
  };
  struct Verifying {  // 5: read-back starts
    bool operator==(const Verifying&) const = default;
  };
  struct Verified {  // 6: the read-back digest matched
    bool operator==(const Verified&) const = default;
  };
  struct Failed {  // 7
    bool operator==(const Failed&) const = default;
  };
  struct Cancelled {  // 8: the cancel flag was found set
    bool operator==(const Cancelled&) const = default;
  };
  std::variant<Pending, CheckingImage, ImageChecked, Writing, Written, Verifying, Verified, Failed,
               Cancelled>
      as;

  std::uint8_t ordinal() const { return static_cast<std::uint8_t>(as.index()); }
  bool operator==(const WritePhase&) const = default;
};

// Set to stop a write; false when a write starts. Backends read it with acquire ordering before
// each chunk and stop with WriteCancelled once it is set.
using CancelFlag = std::atomic<bool>;

// Takes each progress value a backend sends during a write, any number of times.
using ProgressSink = std::function<void(const WritePhase&)>;

// A write backend: what the dispatcher hands a re-validated job to. It calls only `kind` and
// `write_job`; `write_and_verify` is reached through the default `write_job`.
class WriteBackend {
 public:
  virtual ~WriteBackend() = default;

  // 0: a file sink; 2: a real device; 1: refused by the dispatcher before any write.
  virtual std::uint8_t kind() const = 0;

  // Writes the image bytes to the job's target and reads them back: the read-back SHA-256 as 64
  // lower-case hex digits, or the error that stopped it.
  [[nodiscard]] virtual std::expected<std::string, Error> write_and_verify(const WriteJob& job,
                                                             std::span<const std::byte> image,
                                                             const CancelFlag& cancel,
                                                             const ProgressSink& progress) = 0;

  // The whole write of a job. By default: the image loaded and checked against the job's digest
  // and size (its error returned unchanged), then `write_and_verify` with those bytes, which are
  // released when it returns.
  [[nodiscard]] virtual std::expected<std::string, Error> write_job(const WriteJob& job, const CancelFlag& cancel,
                                                      const ProgressSink& progress);
};

// The backend that stops every write before a device is opened: kind 2, and both write
// operations answer WriteStoppedBeforeDeviceOpen at once, reading no image, touching no disk
// and sending no progress value.
class RealDeviceBackend final : public WriteBackend {
 public:
  std::uint8_t kind() const override;
  [[nodiscard]] std::expected<std::string, Error> write_and_verify(const WriteJob& job,
                                                     std::span<const std::byte> image,
                                                     const CancelFlag& cancel,
                                                     const ProgressSink& progress) override;
  [[nodiscard]] std::expected<std::string, Error> write_job(const WriteJob& job, const CancelFlag& cancel,
                                              const ProgressSink& progress) override;
};


// The file sink: the write backend that writes into an ordinary file instead of a disk. Its
// folders are created and the file created or truncated, the image is written in 1 MiB slices,
// then the whole file is read back and must have the job's size and digest. Kind 0; it keeps the
// default `write_job`, so the image is loaded and checked before anything is written.
class MockFileBackend final : public WriteBackend {
 public:
  explicit MockFileBackend(std::filesystem::path sink) : sink(std::move(sink)) {}

  std::uint8_t kind() const override;
  [[nodiscard]] std::expected<std::string, Error> write_and_verify(const WriteJob& job,
                                                     std::span<const std::byte> image,
                                                     const CancelFlag& cancel,
                                                     const ProgressSink& progress) override;

  std::filesystem::path sink;  // the regular file that receives the image
};

}  // namespace kvib

namespace kvib::write {

// The backend kinds.
inline constexpr std::uint8_t file_sink_kind = 0;
inline constexpr std::uint8_t refused_kind = 1;
inline constexpr std::uint8_t real_device_kind = 2;

// Opens the image a job names, once, for everything a write reads of it: with the rights of the
// requester the thread acts for (linux::ActingFor), never waiting in the open (a FIFO nobody
// writes, a device), and only when it is a regular file. A refused open is the `Io` of its errno
// ("Permission denied"); a directory is `Io` "Is a directory", any other kind of file `Io` "not
// a regular file".
[[nodiscard]] std::expected<linux::UniqueFd, Error> open_image(const std::filesystem::path& path);

// Success when the image has the expected size and SHA-256; otherwise `SizeMismatch`,
// `ImageHashMismatch` {expected as given, actual} or the `Io` of opening or reading it. The open
// image is checked from its start whatever its position; at most `expected_size` + 1 bytes
// are read.
[[nodiscard]] std::expected<void, Error> check_image(int image, std::string_view expected_sha256,
                                                     std::uint64_t expected_size);
// `open_image`, then the check above.
[[nodiscard]] std::expected<void, Error> check_image(const std::filesystem::path& path,
                                                     std::string_view expected_sha256,
                                                     std::uint64_t expected_size);

// The image opened once, checked as by `check_image`, then read again from that same descriptor
// into memory: exactly `expected_size` bytes, a file that changed meanwhile being a
// `SizeMismatch`. Holds the entire image: gigabytes for real ones.
[[nodiscard]] std::expected<std::vector<std::byte>, Error> load_and_check_image(
    const std::filesystem::path& path, std::string_view expected_sha256,
    std::uint64_t expected_size);

// Writes all of `data` to a sink or device, retrying interrupted writes. A descriptor that takes
// no bytes is `Io` "failed to write whole buffer"; any other failure is the `Io` of its errno.
[[nodiscard]] std::expected<void, Error> write_all(int fd, std::span<const std::byte> data);

}  // namespace kvib::write
