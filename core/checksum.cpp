#include "core/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "core/linux/fd.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace kvib::checksum {
namespace {

// From a warm page cache each read is a memory copy plus a system call; 1 MiB requests keep the
// calls' share negligible beside the SHA instructions.
constexpr std::size_t file_chunk = std::size_t{1} << 20;
// Reading back a device is bound by the stick, not by system calls: 64 KiB pieces suffice.
constexpr std::size_t reader_chunk = std::size_t{64} << 10;
// How much of a read-back stays in the page cache before it is dropped behind the reader.
constexpr std::uint64_t drop_step = std::uint64_t{4} << 20;


// An EVP SHA-256 context; OpenSSL picks the CPU's SHA instructions where there are any.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void* data, std::size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  std::expected<std::string, Error> finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_size = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), md, &md_size) == 1;
    if (!ok_) return std::unexpected(Error::Io("SHA-256 digest failed"));
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_size));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

std::unique_ptr<std::byte[]> buffer_of(std::size_t size) {
  return std::unique_ptr<std::byte[]>(new std::byte[size]);
}

// The digest of the file's bytes from its start, at most `limit` of them, and how many there
// were. pread leaves the descriptor's position alone.
struct Prefix {
  std::string sha256;
  std::uint64_t count = 0;
};

std::expected<Prefix, Error> hash_from_start(int file, std::uint64_t limit) {
  // Only a hint for the read-ahead; a file system that ignores it changes nothing.
  ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = buffer_of(file_chunk);
  Sha256 digest;
  std::uint64_t count = 0;
  while (count < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_chunk, limit - count));
    const ssize_t got = ::pread(file, buffer.get(), want, static_cast<off_t>(count));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(io_from_errno(errno));
    if (got == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(got));
    count += static_cast<std::uint64_t>(got);
  }
  return Prefix{KVIB_TRY(digest.finish()), count};
}

// The pieces of a read-back on their way from the reading thread to the hashing thread: a few
// buffers of `reader_chunk` bytes, each either holding a piece to hash or free. The reader is
// woken only once half of them are free again: reads from a fast source then cost a wake-up
// per few pieces, not one each. The hasher is woken by every piece, as it waits only when the
// source is the slower of the two.
class PieceRing {
 public:
  PieceRing() : storage_(buffer_of(slots * reader_chunk)) {}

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

// The reading thread of `sha256_reader`: the first `length` bytes in pieces of at most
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

std::expected<std::uint64_t, Error> size_of(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return std::unexpected(io_from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<FileDigest, Error> sha256_file(const std::filesystem::path& path) {
  const auto file = KVIB_TRY(map_error(linux::open_file(path.c_str(), O_RDONLY), io_from_error));
  const auto size = KVIB_TRY(size_of(file.get()));
  auto prefix = KVIB_TRY(hash_from_start(file.get(), std::numeric_limits<std::uint64_t>::max()));
  return FileDigest{std::move(prefix.sha256), size};
}

std::expected<VerifyOutcome, Error> verify_file(const std::filesystem::path& path,
                                                std::string_view expected_sha256,
                                                std::uint64_t expected_size) {
  auto file = KVIB_TRY(sha256_file(path));
  if (file.size != expected_size)
    return VerifyOutcome{VerifyOutcome::SizeMismatch{expected_size, file.size}};
  if (file.sha256 != expected_sha256)
    return VerifyOutcome{VerifyOutcome::HashMismatch{std::string(expected_sha256),
                                                     std::move(file.sha256), file.size}};
  return VerifyOutcome{VerifyOutcome::Match{std::move(file.sha256), file.size}};
}

std::expected<VerifyOutcome, Error> verify_open_file(int file, std::string_view expected_sha256,
                                                     std::uint64_t expected_size) {
  const auto size = KVIB_TRY(size_of(file));
  if (size != expected_size) return VerifyOutcome{VerifyOutcome::SizeMismatch{expected_size, size}};
  const auto limit = expected_size == std::numeric_limits<std::uint64_t>::max() ? expected_size : expected_size + 1;
  auto prefix = KVIB_TRY(hash_from_start(file, limit));
  if (prefix.count != expected_size)
    return VerifyOutcome{VerifyOutcome::SizeMismatch{expected_size, prefix.count}};
  if (prefix.sha256 != expected_sha256)
    return VerifyOutcome{VerifyOutcome::HashMismatch{std::string(expected_sha256), std::move(prefix.sha256), size}};
  return VerifyOutcome{VerifyOutcome::Match{std::move(prefix.sha256), size}};
}

std::expected<std::string, Error> sha256_reader(int reader, std::uint64_t length) {
  Sha256 digest;
  if (length == 0) return digest.finish();
  PieceRing ring;
  std::uint64_t hashed = 0;
  try {
    std::jthread reading([&] { read_pieces(reader, length, ring); });
    while (const auto piece = ring.next()) {
      digest.update(piece->data(), piece->size());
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

std::expected<std::string, Error> sha256_bytes(std::span<const std::byte> bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

}  // namespace kvib::checksum
