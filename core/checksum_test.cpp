#include "core/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "core/write.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib {
namespace {

constexpr std::string_view empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view abc_sha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Digest by one call over the whole text: the reference every chunked pass must agree with.
std::string one_shot_sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr), 1);
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), size));
}

// Bytes that differ from position to position, so a chunk dropped or repeated changes the digest.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class ImageFiles : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, std::string_view content) { return dir_.file(name, content); }
  std::filesystem::path missing() const { return dir_.path() / "missing.iso"; }

  fixture::TempDir dir_{"kvib-checksum"};
};

TEST_F(ImageFiles, FileDigestsAgreeWithOneShotAcrossBufferBoundaries) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                           (std::size_t{3} << 20) + 12345}) {
    std::string content = patterned(size);
    auto got = checksum::sha256_file(file("image", content));
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->sha256, one_shot_sha256(content)) << size;
    EXPECT_EQ(got->size, size);
  }
}

TEST_F(ImageFiles, FileDigestsOfKnownTexts) {
  EXPECT_EQ(checksum::sha256_file(file("empty", "")), (checksum::FileDigest{std::string(empty_sha256), 0}));
  EXPECT_EQ(checksum::sha256_file(file("abc", "abc")), (checksum::FileDigest{std::string(abc_sha256), 3}));
  EXPECT_EQ(checksum::sha256_file(file("a", std::string(1000000, 'a')))->sha256,
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(ImageFiles, UnreadableFilesAreIoWithTheSystemsText) {
  EXPECT_EQ(checksum::sha256_file(missing()).error(), Error::Io("No such file or directory"));
  EXPECT_EQ(checksum::sha256_file(dir_.path()).error(), Error::Io("Is a directory"));
  EXPECT_EQ(checksum::verify_file(missing(), abc_sha256, 3).error(),
            Error::Io("No such file or directory"));
  EXPECT_EQ(write::check_image(missing(), abc_sha256, 3).error(),
            Error::Io("No such file or directory"));
  EXPECT_EQ(write::load_and_check_image(missing(), abc_sha256, 3).error(),
            Error::Io("No such file or directory"));
}

TEST_F(ImageFiles, VerifyComparesSizeFirstThenDigestByteForByte) {
  std::string upper(abc_sha256);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto abc = file("abc", "abc");
  auto empty = file("empty", "");
  struct Case {
    std::filesystem::path path;
    std::string expected_sha256;
    std::uint64_t expected_size;
    VerifyOutcome outcome;
  } cases[] = {
      {empty, std::string(empty_sha256), 0, {VerifyOutcome::Match{std::string(empty_sha256), 0}}},
      {abc, std::string(abc_sha256), 3, {VerifyOutcome::Match{std::string(abc_sha256), 3}}},
      {abc, upper, 3, {VerifyOutcome::HashMismatch{upper, std::string(abc_sha256), 3}}},
      {abc, " " + std::string(abc_sha256), 3,
       {VerifyOutcome::HashMismatch{" " + std::string(abc_sha256), std::string(abc_sha256), 3}}},
      {abc, std::string(abc_sha256), 4, {VerifyOutcome::SizeMismatch{4, 3}}},
      {abc, upper, 2, {VerifyOutcome::SizeMismatch{2, 3}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checksum::verify_file(c.path, c.expected_sha256, c.expected_size), c.outcome)
        << c.expected_sha256 << " " << c.expected_size;
}

TEST_F(ImageFiles, ImageChecksAnswerWithTheErrorTexts) {
  std::string upper(abc_sha256);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto abc = file("abc", "abc");
  struct Case {
    std::string expected_sha256;
    std::uint64_t expected_size;
    std::string display;  // empty: the image passes
  } cases[] = {
      {std::string(abc_sha256), 3, ""},
      {upper, 3, "image hash mismatch: expected " + upper + ", actual " + std::string(abc_sha256)},
      {std::string(abc_sha256), 4, "size mismatch: expected 4, actual 3"},
  };
  for (const auto& c : cases) {
    auto checked = write::check_image(abc, c.expected_sha256, c.expected_size);
    auto loaded = write::load_and_check_image(abc, c.expected_sha256, c.expected_size);
    if (c.display.empty()) {
      EXPECT_TRUE(checked);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->data()), loaded->size()), "abc");
    } else {
      EXPECT_EQ(checked.error().display(), c.display);
      EXPECT_EQ(loaded.error().display(), c.display);
    }
  }
}

TEST_F(ImageFiles, LoadedImageIsTheWholeFile) {
  std::string content = patterned((std::size_t{2} << 20) + 7);
  auto loaded = write::load_and_check_image(file("big", content), one_shot_sha256(content),
                                            content.size());
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(loaded->data()), loaded->size()), content);
}

// A pipe holding `content` with its writing end closed: a source that ends after those bytes.
struct Pipe {
  explicit Pipe(std::string_view content) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], content.data(), content.size()), ssize_t(content.size()));
    ::close(fds[1]);
  }
  ~Pipe() { ::close(fds[0]); }
  std::string rest() const {
    std::string out(4096, '\0');
    ssize_t got = ::read(fds[0], out.data(), out.size());
    out.resize(got > 0 ? std::size_t(got) : 0);
    return out;
  }
  int fds[2];
};

TEST_F(ImageFiles, ReaderHashesExactlyTheFirstLengthBytes) {
  std::string content = patterned(200);
  Pipe pipe(content);
  EXPECT_EQ(checksum::sha256_reader(pipe.fds[0], 150), one_shot_sha256(content.substr(0, 150)));
  EXPECT_EQ(pipe.rest(), content.substr(150)) << "nothing beyond the limit is consumed";

  std::string big = patterned(300000);
  int fd = ::open(file("dev", big).c_str(), O_RDONLY);
  EXPECT_EQ(checksum::sha256_reader(fd, 200001), one_shot_sha256(big.substr(0, 200001)));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 200001) << "left open, just after the bytes it read";
  ::close(fd);
}

// The reading thread hands its pieces to the hashing thread through a few buffers: many times
// round them, and whichever side is the slower (a file read faster than it is hashed, a pipe fed
// a little at a time), the digest is that of the bytes in order, and an early end is counted
// exactly.
TEST_F(ImageFiles, ReaderAgreesWithOneShotWhicheverSideIsSlower) {
  const std::string content = patterned((std::size_t{3} << 20) + 4097);
  const int fast = ::open(file("fast", content).c_str(), O_RDONLY);
  EXPECT_EQ(checksum::sha256_reader(fast, content.size()), one_shot_sha256(content));
  ::close(fast);

  for (const std::uint64_t length : {std::uint64_t{content.size()}, std::uint64_t{content.size() + 10}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder([&] {
      for (std::size_t at = 0; at < content.size(); at += 1000) {
        const auto n = std::min<std::size_t>(1000, content.size() - at);
        EXPECT_EQ(::write(fds[1], content.data() + at, n), static_cast<ssize_t>(n));
        if (at % (std::size_t{256} << 10) < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::close(fds[1]);
    });
    const auto digest = checksum::sha256_reader(fds[0], length);
    feeder.join();
    ::close(fds[0]);
    if (length == content.size())
      EXPECT_EQ(digest, one_shot_sha256(content));
    else
      EXPECT_EQ(digest, std::unexpected(Error::SizeMismatch(length, content.size())));
  }
}

TEST_F(ImageFiles, ReaderFailures) {
  EXPECT_EQ(checksum::sha256_reader(-1, 0), std::string(empty_sha256)) << "length 0 reads nothing";
  Pipe short_source(patterned(100));
  EXPECT_EQ(checksum::sha256_reader(short_source.fds[0], 150).error(), Error::SizeMismatch(150, 100));
  EXPECT_EQ(checksum::sha256_reader(-1, 1).error(), Error::Io("Bad file descriptor"));
}

}  // namespace
}  // namespace kvib
