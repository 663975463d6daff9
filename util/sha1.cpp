/*
 * Feeds bytes piece by piece into an OpenSSL digest context and returns the result as hexadecimal
 * text. A failing update() reports nothing itself: it clears the ok flag, later pieces are
 * skipped, and hexDigest() returns the error.
 */
#include "util/sha1.hpp"

#include <openssl/evp.h>

#include <memory>

namespace util {

namespace {

std::string hexOf(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first, so the byte 0x3A gives "3a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

// A context that failed once (no memory, SHA-1 disabled) stays failed until
// the digest is asked for, which reports it.
struct Sha1Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;

  void restart() { ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1; }
};

Sha1Stream::Sha1Stream() : state_(new State) { state_->restart(); }

Sha1Stream::~Sha1Stream() { delete state_; }

void Sha1Stream::update(std::string_view bytes) {
  if (state_->ok && !bytes.empty()) {
    state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
  }
}

Result<std::string> Sha1Stream::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), digest, &size) == 1;
  // The outcome is already held in the local ok, since restarting overwrites the flag in the
  // state; it runs after a failure too.
  state_->restart();
  if (!ok) return fail("SHA-1 digest unavailable");
  return hexOf(digest, size);
}

}  // namespace util
