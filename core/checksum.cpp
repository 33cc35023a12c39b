/*
 * Computes SHA-256 with OpenSSL's EVP interface, hashing files with pread in 1 MiB chunks, and
 * compares a file with an expected size and digest. Sha256 keeps a sticky ok_ flag: after any
 * failed OpenSSL step, later updates are skipped and finish returns Io. hash_from_start feeds
 * Sha256 from file offset 0 up to a byte limit. sha256_file uses it without a bound;
 * verify_open_file caps it at expected_size + 1 so it can detect a file that grew.
 */
#include "core/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/linux/fd.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace kvib::checksum {

// Owns the EVP context; the deleter frees it with EVP_MD_CTX_free when the Sha256 is destroyed.
struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};
};

// ok_ stays false if allocation returned null or init failed, and the context is then never passed
// to OpenSSL again.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  ok_ = context_->evp && EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
  // The short-circuit skips OpenSSL once ok_ is false, so a failure at any step surfaces only from
  // finish.
  ok_ = ok_ && EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) == 1;
}

std::expected<std::string, Error> Sha256::finish() {
  // Sized for the largest EVP digest. For SHA-256, md_size comes back as 32, which hex_lower turns
  // into 64 characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_size = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(context_->evp.get(), md, &md_size) == 1;
  if (!ok_) return std::unexpected(Error::Io("SHA-256 digest failed"));
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_size));
}

namespace {

// From a warm page cache each read is a memory copy plus a system call; 1 MiB requests keep the
// calls' share negligible beside the SHA instructions.
constexpr std::size_t file_chunk = std::size_t{1} << 20;

// The bytes are left uninitialised; only the bytes a read fills are hashed.
std::unique_ptr<std::byte[]> buffer_of(std::size_t size) {
  return std::unique_ptr<std::byte[]>(new std::byte[size]);
}

// The digest of the file's bytes from its start, at most `limit` of them, and how many there
// were. pread leaves the descriptor's position alone.
struct Prefix {
  std::string sha256;
  std::uint64_t count = 0;
};

// Each round asks for the smaller of the chunk and what remains of the limit; with limit 1000 that
// is a single 1000-byte request. A short read just advances the offset. An interrupted call is
// retried, and 0 bytes means end of file, so the count can fall short of the limit.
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
    digest.update({buffer.get(), static_cast<std::size_t>(got)});
    count += static_cast<std::uint64_t>(got);
  }
  return Prefix{KVIB_TRY(digest.finish()), count};
}

// The size comes from metadata, not from counting bytes.
std::expected<std::uint64_t, Error> size_of(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return std::unexpected(io_from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// The maximum limit means reading until end of file. The reported size is the fstat value taken
// before hashing.
std::expected<FileDigest, Error> sha256_file(const std::filesystem::path& path) {
  const auto file = KVIB_TRY(map_error(linux::open_file(path.c_str(), O_RDONLY), io_from_error));
  const auto size = KVIB_TRY(size_of(file.get()));
  auto prefix = KVIB_TRY(hash_from_start(file.get(), std::numeric_limits<std::uint64_t>::max()));
  return FileDigest{std::move(prefix.sha256), size};
}

std::expected<VerifyOutcome, Error> verify_file(const std::filesystem::path& path,
                                                std::string_view expected_sha256,
                                                std::uint64_t expected_size) {
  // The whole file is hashed before the size is compared.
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
  // Reading one byte past the expected size exposes growth. Example: expected 3, file now 10
  // bytes, so 4 bytes are read, count is 4, and the result is SizeMismatch{3, 4}. At the u64
  // maximum the +1 would wrap to 0, so the limit stays at the maximum.
  const auto limit = expected_size == std::numeric_limits<std::uint64_t>::max() ? expected_size : expected_size + 1;
  auto prefix = KVIB_TRY(hash_from_start(file, limit));
  // A file that shrank or grew after fstat shows up here as bytes found, not the metadata size.
  if (prefix.count != expected_size)
    return VerifyOutcome{VerifyOutcome::SizeMismatch{expected_size, prefix.count}};
  if (prefix.sha256 != expected_sha256)
    return VerifyOutcome{VerifyOutcome::HashMismatch{std::string(expected_sha256), std::move(prefix.sha256), size}};
  return VerifyOutcome{VerifyOutcome::Match{std::move(prefix.sha256), size}};
}

// A one-shot digest of a single span.
std::expected<std::string, Error> sha256_bytes(std::span<const std::byte> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace kvib::checksum
