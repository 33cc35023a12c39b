/*
 * Tests the descriptor helpers on real pipes and temporary files. `TestPipe` wraps both ends in
 * `UniqueFd`, so each test closes what it made. `is_open` checks whether a number is still open,
 * which shows when ownership has closed a descriptor. Tests where one side would block on a full
 * pipe run the other side on a thread.
 */
#include "core/linux/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace kvib::linux {
namespace {

struct TestPipe {
  UniqueFd read, write;
  // `flags` is added to O_CLOEXEC: O_DIRECT gives packet mode, O_NONBLOCK a pipe that refuses
  // writes when full.
  explicit TestPipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// F_GETFD fails (EBADF) only when the number is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsOnDropResetAndMoveAssignment) {
  TestPipe p;
  const int r = p.read.get(), w = p.write.get();
  {
    // Moving empties the source, and `moved` closes `r` at the end of the block.
    UniqueFd moved(std::move(p.read));
    EXPECT_FALSE(p.read);
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r));
  UniqueFd other;
  other = std::move(p.write);
  TestPipe q;
  const int q_read = q.read.get();
  // Move assignment closes the earlier descriptor `w` and then holds `q_read`.
  other = std::move(q.read);  // the earlier descriptor is closed, the new one held
  EXPECT_FALSE(is_open(w));
  EXPECT_EQ(other.get(), q_read);
  // After release nothing owns the number, hence the manual close below.
  const int released = other.release();
  EXPECT_FALSE(other);
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

TEST(OpenFile, IsCloseOnExecAndAnswersTheErrno) {
  fixture::TempDir dir;
  const auto file = dir.file("f", "x");
  auto fd = open_file(file.c_str(), O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  const auto missing = open_file((dir.path() / "missing").c_str(), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
  // `read_file` hands on `open_file`'s errno unchanged.
  EXPECT_EQ(read_file((dir.path() / "missing").c_str()).error().value(), ENOENT);
}

// A pipe in packet mode hands out one write per read, so every read_exact below is made of
// short reads.
TEST(ReadExact, FillsTheBufferAcrossShortReadsAndIsShortOnlyAtTheEnd) {
  TestPipe p(O_DIRECT);
  for (std::string_view piece : {"ab", "cd", "ef"}) ASSERT_TRUE(write_all(p.write.get(), piece));
  // With the write end closed, the read after "ef" returns 0 instead of blocking.
  p.write.reset();
  std::string buf(4, '\0');
  // Packet mode yields "ab" and then "cd", two reads of 2 that fill 4 bytes.
  auto got = read_exact(p.read.get(), std::as_writable_bytes(std::span(buf)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(buf, "abcd");
  got = read_exact(p.read.get(), std::as_writable_bytes(std::span(buf)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2u);
  EXPECT_EQ(buf.substr(0, 2), "ef");
}

TEST(ReadExact, AReadErrorIsTheErrno) {
  TestPipe p;
  std::string buf(1, '\0');
  // Reading a pipe's write end fails with EBADF.
  const auto got = read_exact(p.write.get(), std::as_writable_bytes(std::span(buf)));  // the write end
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().value(), EBADF);
}

TEST(ReadToEnd, ReadsMoreThanOneBufferAndHoldsTheLimit) {
  // Larger than the pipe and than the reader's own buffer, in odd pieces.
  std::string data;
  // "0,1,2,…" up to at least 300000 bytes, so lengths vary.
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ',';
  struct Case {
    std::size_t limit;
    bool fits;
  };
  // A limit equal to the size fits, one byte less gives EFBIG, and SIZE_MAX is the default.
  for (const Case c : {Case{data.size(), true}, Case{data.size() - 1, false}, Case{SIZE_MAX, true}}) {
    TestPipe p;
    std::thread writer([&] {
      // 7777-byte writes do not line up with the reader's 65536-byte buffer.
      for (std::size_t at = 0; at < data.size(); at += 7777)
        if (!write_all(p.write.get(), std::string_view(data).substr(at, 7777))) break;
      // Closing here is what lets the reader reach the end.
      p.write.reset();
    });
    const auto got = read_to_end(p.read.get(), c.limit);
    // After EFBIG the writer may be blocked on a full pipe, so reading on without a limit lets
    // `join` return.
    if (!got) (void)read_to_end(p.read.get());  // lets the writer finish
    writer.join();
    if (c.fits) {
      ASSERT_TRUE(got) << c.limit;
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got) << c.limit;
      EXPECT_EQ(got.error(), std::errc::file_too_large);
    }
  }
}

TEST(WriteAll, AFullNonBlockingPipeIsAnErrorNotAShortWrite) {
  TestPipe p(O_NONBLOCK);
  // A 1 MiB write: part fits, and then write(2) reports EAGAIN.
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  const auto put = write_all(p.write.get(), big);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().value(), EAGAIN);
  // EAGAIN comes from the system and must not be mistaken for the generic EIO of a zero-byte
  // write.
  EXPECT_NE(put.error(), no_bytes_written());
}

TEST(WriteAll, WritesEverythingThroughABlockingPipe) {
  TestPipe p;
  const std::string big(3 << 20, 'y');
  std::string back;
  // `value_or` turns a read error into a visible mismatch.
  std::thread reader([&] { back = read_to_end(p.read.get()).value_or("read failed"); });
  EXPECT_TRUE(write_all(p.write.get(), big));
  // Must come before `join`: otherwise the reader never sees the end of the pipe.
  p.write.reset();
  reader.join();
  EXPECT_EQ(back.size(), big.size());
  EXPECT_EQ(back, big);
}

TEST(ProcField, TheValueOfTheLineThatStartsWithTheKey) {
  const std::string_view status = "Name:\tapp\nNSpid:\t7\t1\nPid:\t42\nUid:\t1000\t1000\t0\t0\nEmpty:\t\n";
  struct Case {
    std::string_view key;
    std::optional<std::string_view> value;
  } cases[] = {
      {"Pid", "42"},  // not the end of "NSpid:"
      {"Uid", "1000\t1000\t0\t0"},
      {"Name", "app"},
      {"Empty", std::nullopt},
      {"Gid", std::nullopt},
      {"Pi", std::nullopt},
  };
  // The streamed key names the failing case.
  for (const auto& c : cases) EXPECT_EQ(proc_field(status, c.key), c.value) << c.key;
}

}  // namespace
}  // namespace kvib::linux
