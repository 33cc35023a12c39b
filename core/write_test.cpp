/*
 * Tests the file-sink backend through a fixture that writes an image file into a temporary folder
 * and records its size and SHA-256 in a job. Every progress value the backend sends is rendered to
 * a string and appended to `phases`. Each test calls `image` first, because that is what fills the
 * job. It then calls `write_job` or `write_and_verify` and checks the returned digest or error,
 * the sink's bytes or size, and the phases recorded.
 */
#include "core/write.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/checksum.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_phases.hpp"

namespace kvib {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::render_phase;
using fixture::TempDir;
using fixture::write_file;
constexpr std::size_t MiB = std::size_t{1} << 20;

// Each byte depends on its index and also shifts by one every 4096 bytes: i = 0 gives 0, and i =
// 4096 gives (536576 + 1) & 0xff = 1.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// An image file, a job for it and a sink inside a temporary folder, with the phases recorded.
class MockSink : public ::testing::Test {
 protected:
  // Sets the job's path, size and digest from the bytes actually written, so a test that wants a
  // mismatch must change the job after this call.
  void image(const std::string& bytes) {
    image_bytes = bytes;
    job.image_path = dir.path() / "image.img";
    write_file(job.image_path, bytes);
    job.expected_size = bytes.size();
    job.expected_sha256 = checksum::sha256_file(job.image_path).value().sha256;
  }
  std::expected<std::string, Error> write_job() {
    return backend.write_job(job, cancel, [this](const WritePhase& p) { phases.push_back(render_phase(p)); });
  }

  TempDir dir;
  // The two folders below the temporary directory do not exist, so a write must create them; `dir`
  // is declared first so its path exists when this member is initialised.
  MockFileBackend backend{dir.path() / "new" / "folders" / "sink.img"};
  WriteJob job;
  std::string image_bytes;
  CancelFlag cancel{false};
  std::vector<std::string> phases;
};

TEST_F(MockSink, WritesTheImageIntoNewFoldersAndVerifiesIt) {
  image(pattern(2 * MiB + MiB / 2));

  auto digest = write_job();

  ASSERT_TRUE(digest) << digest.error().debug();
  EXPECT_EQ(*digest, job.expected_sha256);
  EXPECT_TRUE(read_file(backend.sink) == image_bytes);
  // 2.5 MiB is 2621440 bytes: two full 1 MiB slices and one of 524288, each reported with the
  // running total.
  EXPECT_EQ(phases, (std::vector<std::string>{"Writing 1048576/2621440", "Writing 2097152/2621440",
                                               "Writing 2621440/2621440", "Written", "Verifying", "Verified"}));
  EXPECT_EQ(backend.kind(), 0);
}

TEST_F(MockSink, TruncatesALongerSinkFirst) {
  image(pattern(1000));
  fs::create_directories(backend.sink.parent_path());
  write_file(backend.sink, std::string(5000, 'x'));

  ASSERT_TRUE(write_job());
  EXPECT_EQ(fs::file_size(backend.sink), 1000u);
}

TEST_F(MockSink, EmptyImageGivesAnEmptySink) {
  image("");

  ASSERT_TRUE(write_job());
  EXPECT_EQ(fs::file_size(backend.sink), 0u);
  // Zero bytes send no Writing value at all.
  EXPECT_EQ(phases, (std::vector<std::string>{"Written", "Verifying", "Verified"}));
}

TEST_F(MockSink, CancelBeforeTheFirstSliceLeavesAnEmptySink) {
  image(pattern(MiB + 1));
  // The flag is set before the call, yet the sink exists with size 0, so it was created or
  // truncated before the first slice checked the flag.
  cancel.store(true);

  EXPECT_EQ(write_job(), std::unexpected(Error::WriteCancelled()));
  EXPECT_EQ(fs::file_size(backend.sink), 0u);
  EXPECT_EQ(phases, (std::vector<std::string>{"Cancelled"}));
}

TEST_F(MockSink, ImageCheckRefusesBeforeTheSinkIsTouched) {
  image(pattern(4096));
  // One byte more than the file holds; the error gives the expected size first, then the actual
  // one.
  job.expected_size += 1;

  EXPECT_EQ(write_job(), std::unexpected(Error::SizeMismatch(4097, 4096)));
  EXPECT_FALSE(fs::exists(backend.sink.parent_path()));
  EXPECT_TRUE(phases.empty());
}

// The read-back judges what the file holds against the job, whatever bytes were handed in.
TEST_F(MockSink, ReadBackMustMatchTheJob) {
  image(pattern(3000));
  // Also 3000 bytes, but each one comes from the next index, so the digests differ.
  auto other = pattern(3001).substr(1);  // same length, other bytes
  auto other_digest = [&] {
    write_file(dir.path() / "other", other);
    return checksum::sha256_file(dir.path() / "other").value().sha256;
  }();
  auto as_bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::byte*>(s.data()), s.size()); };
  auto discard = [](const WritePhase&) {};

  EXPECT_EQ(backend.write_and_verify(job, as_bytes(other), cancel, discard),
            std::unexpected(Error::VerifyMismatch(job.expected_sha256, other_digest)));
  // 2999 bytes are written, and the read-back reports the job's size against the file's.
  EXPECT_EQ(backend.write_and_verify(job, as_bytes(image_bytes.substr(0, 2999)), cancel, discard),
            std::unexpected(Error::SizeMismatch(3000, 2999)));
  EXPECT_TRUE(read_file(backend.sink) == image_bytes.substr(0, 2999)) << "the sink keeps what was written";
}

TEST_F(MockSink, SinkThatCannotBeMadeIsIo) {
  image(pattern(10));
  // A regular file used as a folder makes the sink's folders impossible to create.
  write_file(dir.path() / "plain", "");
  struct Case {
    fs::path sink;
    std::string message;
  } cases[] = {
      {dir.path() / "plain" / "sink.img", "I/O error: Not a directory"},
      {dir.path(), "I/O error: Is a directory"},
  };
  for (const auto& c : cases) {
    MockFileBackend sink{c.sink};
    auto digest = sink.write_job(job, cancel, [](const WritePhase&) {});
    ASSERT_FALSE(digest) << c.sink;
    EXPECT_EQ(digest.error().display(), c.message) << c.sink;
  }
}

}  // namespace
}  // namespace kvib
