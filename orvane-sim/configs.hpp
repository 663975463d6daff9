// Device configurations as the backup answers carry them: Base64, line
// wrapping, and deterministic generated configurations of any size.
//
// A generated configuration is a short head naming the device and holding its
// encrypted secrets, followed by a body common to every device (the same
// lines, cut to length). The body and
// its Base64 are built once and shared, so answering a batch of large
// configurations costs no generation and no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

std::string base64Encode(std::string_view in);
// Lenient: skips characters outside the alphabet, stops at padding.
std::string base64Decode(std::string_view in);

// Inserts a line break after every `width` characters (0: never), counting
// across calls, never after the last character. Copies whole runs.
class LineWrapper {
 public:
  LineWrapper(std::size_t width, std::string_view lineBreak)
      : width_(width), lineBreak_(lineBreak) {}
  void append(std::string& out, std::string_view text);
  void restart() { column_ = 0; }

 private:
  std::size_t width_;
  std::string_view lineBreak_;
  std::size_t column_ = 0;
};

// The common body, at least some length long; its length is a multiple of
// 3, so that its Base64 is the Base64 of any 3-aligned prefix, cut.
struct CommonBody {
  std::string text;
  std::string base64;
};

class GeneratedConfig {
 public:
  // Exactly `size` bytes for the device `name` of platform `platform`, its
  // encrypted secrets drawn for `seed` (see reencryptSecrets).
  GeneratedConfig(std::string_view name, std::string_view platform, std::size_t size,
                  std::uint64_t seed = 0);

  std::string text() const;

  // The configuration's Base64 in pieces; each piece stays valid until the
  // next call and while the reader lives.
  class Base64Reader {
   public:
    explicit Base64Reader(const GeneratedConfig& config);
    // Empty once everything was read.
    std::string_view next();

   private:
    enum class Stage { Head, Body, Tail, Done };
    std::shared_ptr<const CommonBody> body_;
    std::string head_;         // the head's Base64
    std::string tail_;         // the Base64 of the body's last (unaligned) bytes
    std::size_t bodyEnd_ = 0;  // Base64 characters of the body's aligned part
    std::size_t offset_ = 0;
    Stage stage_ = Stage::Head;
  };

 private:
  std::string head_;  // a multiple of 3 bytes unless cut to `size`
  std::size_t size_;
};

}  // namespace sim
