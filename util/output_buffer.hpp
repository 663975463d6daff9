// The program's standard output as a stream buffer that remembers why a write
// failed. An ostream over the C library's stdout only learns that a write
// failed, and the bytes still buffered at exit are lost without a word; here
// the first failure's errno is kept for the caller to report, and nothing is
// written after it.
#pragma once

#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>

namespace util {

class DescriptorOutput final : public std::streambuf {
 public:
  // Writes to `fd`, which stays owned by the caller. `lineBuffered`: the
  // bytes leave at each line break (for a terminal), otherwise when the
  // buffer is full and on flush.
  DescriptorOutput(int fd, bool lineBuffered);
  ~DescriptorOutput() override;
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;

  // The errno of the first failed write; 0 while every write has succeeded.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Writes the buffer out; false once a write has failed.
  bool drain();
  // Writes `bytes` out, keeping the errno of a failure.
  bool writeOut(std::string_view bytes);

  int fd_;
  bool lineBuffered_;
  int error_ = 0;
  std::string pending_;
};

// The errno of the first failed write of `stream` after flushing it: the one
// DescriptorOutput kept, EIO for another kind of stream that went bad, 0 when
// everything written has left.
int flushError(std::ostream& stream);

}  // namespace util
