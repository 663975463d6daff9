/*
 * Checks when a stream buffer over a file descriptor really writes, by reading the file back
 * between steps, and that a failed write's errno survives until flushError.
 */
#include "util/output_buffer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

namespace {

// What has reached the file behind `fd` so far.
std::string written(int fd) {
  std::string text;
  char block[4096];
  for (off_t at = 0;;) {
    // pread leaves the descriptor's own position alone; a plain read would move it and misplace
    // the buffer's next write.
    const ssize_t n = ::pread(fd, block, sizeof block, at);
    if (n <= 0) return text;
    text.append(block, static_cast<std::size_t>(n));
    at += n;
  }
}

TEST(DescriptorOutput, PiecesLargerThanTheBufferLeaveInOrderAtOnce) {
  FILE* file = ::tmpfile();
  ASSERT_NE(file, nullptr);
  // The descriptor still belongs to `file`, whose fclose closes it, so everything must be flushed
  // before that.
  const int fd = ::fileno(file);
  util::DescriptorOutput buffer(fd, false);
  std::ostream out(&buffer);
  const std::string large(200 * 1024, 'x');
  out << "head\n";
  EXPECT_EQ(written(fd), "");  // small writes wait in the buffer
  out.write(large.data(), static_cast<std::streamsize>(large.size()));
  EXPECT_EQ(written(fd), "head\n" + large);  // not copied into the buffer first
  const std::string almostFull(60 * 1024, 'y');
  out << almostFull << almostFull << "tail\n";
  // The second 60 KiB piece does not fit beside the first, so the first leaves and the second
  // waits.
  EXPECT_EQ(written(fd), "head\n" + large + almostFull);
  EXPECT_EQ(util::flushError(out), 0);
  EXPECT_EQ(written(fd), "head\n" + large + almostFull + almostFull + "tail\n");
  ::fclose(file);
}

TEST(DescriptorOutput, KeepsTheErrnoOfAFailedLargeWrite) {
  // Opening succeeds, but writing to a read-only descriptor fails with EBADF.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  util::DescriptorOutput buffer(fd, false);
  std::ostream out(&buffer);
  const std::string large(100 * 1024, 'x');
  out.write(large.data(), static_cast<std::streamsize>(large.size()));
  EXPECT_EQ(util::flushError(out), EBADF);
  ::close(fd);
}

}  // namespace
