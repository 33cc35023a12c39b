#include "helper/linux_read_back.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "core/checksum.hpp"
#include "core/linux/fd.hpp"

namespace kvib::linux_read_back {
namespace {

// Reading back a device is bound by the stick, not by system calls: 64 KiB pieces suffice.
constexpr std::size_t reader_chunk = std::size_t{64} << 10;
// How much of a read-back stays in the page cache before it is dropped behind the reader.
constexpr std::uint64_t drop_step = std::uint64_t{4} << 20;

// The pieces of a read-back on their way from the reading thread to the hashing thread: a few
// buffers of `reader_chunk` bytes, each either holding a piece to hash or free. The reader is
// woken only once half of them are free again: reads from a fast source then cost a wake-up
// per few pieces, not one each. The hasher is woken by every piece, as it waits only when the
// source is the slower of the two.
class PieceRing {
 public:
  PieceRing() : storage_(new std::byte[slots * reader_chunk]) {}

  // Reader: the next free buffer, once there is one.
  std::byte* free_slot() {
    std::unique_lock lock(mutex_);
    while (filled_ - released_ == slots) {
      reader_waits_ = true;
      space_.wait(lock);
    }
    return slot(filled_);
  }
  // Reader: hands the `size` bytes just read into that buffer to the hasher.
  void fill(std::size_t size) {
    std::unique_lock lock(mutex_);
    sizes_[filled_ % slots] = size;
    ++filled_;
    wake_hasher(lock);
  }
  // Reader: no more pieces; `error` says why when a read failed.
  void finish(std::error_code error) {
    std::unique_lock lock(mutex_);
    finished_ = true;
    error_ = error;
    wake_hasher(lock);
  }

  // Hasher: the oldest piece not yet hashed, once there is one; none after the last.
  std::optional<std::span<const std::byte>> next() {
    std::unique_lock lock(mutex_);
    while (released_ == filled_ && !finished_) {
      hasher_waits_ = true;
      data_.wait(lock);
    }
    if (released_ == filled_) return std::nullopt;
    return std::span<const std::byte>(slot(released_), sizes_[released_ % slots]);
  }
  // Hasher: that piece is hashed and its buffer free.
  void release() {
    std::unique_lock lock(mutex_);
    ++released_;
    if (!reader_waits_ || filled_ - released_ > slots / 2) return;
    reader_waits_ = false;
    lock.unlock();
    space_.notify_one();
  }

  // After the reader has finished: the read's failure, if any.
  std::error_code error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  static constexpr std::size_t slots = 8;

  std::byte* slot(std::uint64_t n) { return storage_.get() + (n % slots) * reader_chunk; }
  void wake_hasher(std::unique_lock<std::mutex>& lock) {
    if (!hasher_waits_) return;
    hasher_waits_ = false;
    lock.unlock();
    data_.notify_one();
  }

  std::unique_ptr<std::byte[]> storage_;
  mutable std::mutex mutex_;
  std::condition_variable space_, data_;
  std::size_t sizes_[slots] = {};
  std::uint64_t filled_ = 0, released_ = 0;  // pieces handed over, pieces hashed
  bool reader_waits_ = false, hasher_waits_ = false, finished_ = false;
  std::error_code error_;
};

// The reading thread of `sha256_of_first`: the first `length` bytes in pieces of at most
// `reader_chunk`, until the source ends or fails. Pieces already read are dropped from the page
// cache behind it, a few MiB at a time, so a read-back of gigabytes does not push everything
// else out of memory; a source without an offset (a pipe) has no cache to drop.
void read_pieces(int reader, std::uint64_t length, PieceRing& ring) {
  const off_t start = ::lseek(reader, 0, SEEK_CUR);
  std::uint64_t done = 0, dropped = 0;
  // Only a hint: a source it does not apply to loses nothing. A length of 0 means to the end.
  const auto drop = [&](std::uint64_t from, std::uint64_t count) {
    if (start >= 0) ::posix_fadvise(reader, start + static_cast<off_t>(from), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
  };
  while (done < length) {
    const std::size_t want = length - done < reader_chunk ? static_cast<std::size_t>(length - done) : reader_chunk;
    const auto got = linux::read_exact(reader, {ring.free_slot(), want});
    if (!got) {
      ring.finish(got.error());
      return;
    }
    ring.fill(*got);
    done += *got;
    if (*got < want) break;
    if (done - dropped >= drop_step) {
      drop(dropped, done - dropped);
      dropped = done;
    }
  }
  drop(dropped, 0);  // with what the kernel read ahead beyond the end
  ring.finish({});
}

}  // namespace

std::expected<std::string, Error> sha256_of_first(int reader, std::uint64_t length) {
  checksum::Sha256 digest;
  if (length == 0) return digest.finish();
  PieceRing ring;
  std::uint64_t hashed = 0;
  try {
    std::jthread reading([&] { read_pieces(reader, length, ring); });
    while (const auto piece = ring.next()) {
      digest.update(*piece);
      hashed += piece->size();
      ring.release();
    }
  } catch (const std::system_error& e) {  // no thread to be had
    return std::unexpected(io_from_error(e.code()));
  }
  if (ring.error()) return std::unexpected(io_from_error(ring.error()));
  if (hashed < length) return std::unexpected(Error::SizeMismatch(length, hashed));
  return digest.finish();
}

}  // namespace kvib::linux_read_back
