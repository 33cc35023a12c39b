/*
 * Tests file digests and image checks on files created in a temporary directory. Digests are
 * compared with known values for the empty text, "abc" and a million 'a's, and with a one-shot
 * digest of patterned content at sizes around read boundaries. Verification cases show that size
 * is judged first and that digest comparison is byte for byte. Unreadable paths yield Io with the
 * system's text and no path.
 */
#include "core/checksum.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "core/text.hpp"
#include "core/write.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib {
namespace {

// Known digests of the empty text and "abc", matching the file contents they are compared against
// below.
constexpr std::string_view empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view abc_sha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using fixture::one_shot_sha256;
using fixture::patterned;

// Each test gets its own temporary directory, and missing() names a file that is never created in
// it.
class ImageFiles : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, std::string_view content) { return dir_.file(name, content); }
  std::filesystem::path missing() const { return dir_.path() / "missing.iso"; }

  fixture::TempDir dir_{"kvib-checksum"};
};

TEST_F(ImageFiles, FileDigestsAgreeWithOneShotAcrossBufferBoundaries) {
  // Sizes straddle 64 KiB and the 1 MiB read chunk. 1 MiB + 1 needs a second read of one byte, and
  // 3 MiB + 12345 needs four reads.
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
  // The system's text alone, with no path. A directory also fails, with its own system text.
  EXPECT_EQ(checksum::sha256_file(missing()).error(), Error::Io("No such file or directory"));
  EXPECT_EQ(checksum::sha256_file(dir_.path()).error(), Error::Io("Is a directory"));
  EXPECT_EQ(checksum::verify_file(missing(), abc_sha256, 3).error(),
            Error::Io("No such file or directory"));
  // The image checks pass the same Io error through unchanged.
  EXPECT_EQ(write::check_image(missing(), abc_sha256, 3).error(),
            Error::Io("No such file or directory"));
  EXPECT_EQ(write::load_and_check_image(missing(), abc_sha256, 3).error(),
            Error::Io("No such file or directory"));
}

// The upper-case digest and the leading-space digest both fail because comparison is by bytes.
// With size 2, the size check reports SizeMismatch{2, 3} and the bad digest is never looked at.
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

// Both image checks give the same display text. A mismatch names the expected value as given and
// the actual lower-case digest.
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
  // 2 MiB + 7 bytes span three read chunks, and the loaded bytes must equal the file exactly.
  std::string content = patterned((std::size_t{2} << 20) + 7);
  auto loaded = write::load_and_check_image(file("big", content), one_shot_sha256(content),
                                            content.size());
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(loaded->data()), loaded->size()), content);
}

}  // namespace
}  // namespace kvib
