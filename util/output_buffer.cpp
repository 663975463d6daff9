#include "util/output_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace util {

namespace {

// Large enough that a listing leaves in few writes.
constexpr std::size_t kCapacity = 64 * 1024;

}  // namespace

DescriptorOutput::DescriptorOutput(int fd, bool lineBuffered)
    : fd_(fd), lineBuffered_(lineBuffered) {
  // No put area: every write comes through xsputn or overflow, where line
  // breaks are seen.
  pending_.reserve(kCapacity);
}

DescriptorOutput::~DescriptorOutput() { (void)drain(); }

bool DescriptorOutput::writeOut(std::string_view left) {
  while (!left.empty()) {
    const ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool DescriptorOutput::drain() {
  const bool written = error_ == 0 && writeOut(pending_);
  pending_.clear();
  return written;
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
  // With eof there is no byte to store, only a flush; 0 differs from eof and means success, while
  // c is eof itself and means failure.
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : c;
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize DescriptorOutput::xsputn(const char* s, std::streamsize n) {
  if (error_ != 0) return 0;
  const std::string_view bytes(s, static_cast<std::size_t>(n));
  // The buffer never grows past its size: what would not fit leaves after
  // what is buffered, and a piece as large as the buffer leaves from where
  // it is.
  if (pending_.size() + bytes.size() > kCapacity) {
    if (!drain()) return 0;
    if (bytes.size() >= kCapacity) return writeOut(bytes) ? n : 0;
  }
  pending_.append(bytes);
  const bool lineDone = lineBuffered_ && bytes.find('\n') != std::string_view::npos;
  if ((lineDone || pending_.size() >= kCapacity) && !drain()) return 0;
  return n;
}

int DescriptorOutput::sync() { return drain() ? 0 : -1; }

int flushError(std::ostream& stream) {
  stream.flush();
  if (const auto* own = dynamic_cast<const DescriptorOutput*>(stream.rdbuf())) {
    if (own->error() != 0) return own->error();
  }
  return stream.bad() ? EIO : 0;
}

}  // namespace util
