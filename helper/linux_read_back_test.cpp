#include "helper/linux_read_back.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib {
namespace {

using fixture::one_shot_sha256;
using fixture::patterned;

constexpr std::string_view empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ReadBack : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, std::string_view content) { return dir_.file(name, content); }

  fixture::TempDir dir_{"kvib-read-back"};
};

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

TEST_F(ReadBack, ReaderHashesExactlyTheFirstLengthBytes) {
  std::string content = patterned(200);
  Pipe pipe(content);
  EXPECT_EQ(linux_read_back::sha256_of_first(pipe.fds[0], 150), one_shot_sha256(content.substr(0, 150)));
  EXPECT_EQ(pipe.rest(), content.substr(150)) << "nothing beyond the limit is consumed";

  std::string big = patterned(300000);
  int fd = ::open(file("dev", big).c_str(), O_RDONLY);
  EXPECT_EQ(linux_read_back::sha256_of_first(fd, 200001), one_shot_sha256(big.substr(0, 200001)));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 200001) << "left open, just after the bytes it read";
  ::close(fd);
}

// The reading thread hands its pieces to the hashing thread through a few buffers: many times
// round them, and whichever side is the slower (a file read faster than it is hashed, a pipe fed
// a little at a time), the digest is that of the bytes in order, and an early end is counted
// exactly.
TEST_F(ReadBack, ReaderAgreesWithOneShotWhicheverSideIsSlower) {
  const std::string content = patterned((std::size_t{3} << 20) + 4097);
  const int fast = ::open(file("fast", content).c_str(), O_RDONLY);
  EXPECT_EQ(linux_read_back::sha256_of_first(fast, content.size()), one_shot_sha256(content));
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
    const auto digest = linux_read_back::sha256_of_first(fds[0], length);
    feeder.join();
    ::close(fds[0]);
    if (length == content.size())
      EXPECT_EQ(digest, one_shot_sha256(content));
    else
      EXPECT_EQ(digest, std::unexpected(Error::SizeMismatch(length, content.size())));
  }
}

TEST_F(ReadBack, ReaderFailures) {
  EXPECT_EQ(linux_read_back::sha256_of_first(-1, 0), std::string(empty_sha256)) << "length 0 reads nothing";
  Pipe short_source(patterned(100));
  EXPECT_EQ(linux_read_back::sha256_of_first(short_source.fds[0], 150).error(), Error::SizeMismatch(150, 100));
  EXPECT_EQ(linux_read_back::sha256_of_first(-1, 1).error(), Error::Io("Bad file descriptor"));
}

}  // namespace
}  // namespace kvib
