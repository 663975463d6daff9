#include "orvanelib/backup/received_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/gofmt.hpp"

namespace orvlib {

namespace {

// Decoded bytes are written in blocks of this size.
constexpr std::size_t kBlockBytes = 64 * 1024;
// Room for a block and what one received piece (16 KiB at most from the
// transport) decodes to beyond it, reserved once per text: the block then
// never moves while it fills.
constexpr std::size_t kBlockRoom = kBlockBytes + 16 * 1024;
// The mode a configuration file is created with (less the umask).
constexpr mode_t kFileMode = 0644;

}  // namespace

ReceivedConfig::ReceivedConfig(std::string folder, std::shared_ptr<util::BlockStage> stage)
    : folder_(std::move(folder)), stage_(std::move(stage)), sha1_(util::fail("not received")) {}

ReceivedConfig::~ReceivedConfig() { settle(); }

void ReceivedConfig::settle() const {
  if (stage_) stage_->wait(handed_);
}

void ReceivedConfig::failWith(util::Error error) {
  if (!error_) error_ = std::move(error);
  std::string().swap(pending_);  // gives the block back (clearing would keep it)
}

void ReceivedConfig::restart() {
  settle();
  flushed_ = false;
  started_ = true;
  notText_ = false;
  kind_ = Kind::Undecided;
  decoder_.reset();
  (void)hash_.hexDigest();  // starts the digest over
  pending_.clear();
  held_ = false;
  size_ = 0;
  ended_ = false;
  fault_.reset();
  error_.reset();
  file_.reset();  // the earlier text's file goes
}

void ReceivedConfig::notText() {
  restart();
  started_ = false;
  notText_ = true;
}

std::optional<std::string> ReceivedConfig::damage() const {
  if (notText_) return "its \"response\" is not a text";
  if (!started_) return "the answer holds no \"response\" text";
  if (fault_) return util::goSprintf("its Base64 text is damaged: %s", fault_->text());
  if (size_ == 0) return "it is empty after decoding";
  return std::nullopt;
}

void ReceivedConfig::append(std::string_view piece) {
  if (piece.empty() || ended_) return;
  if (kind_ == Kind::Undecided) {
    kind_ = piece.front() == '#' ? Kind::Plain : Kind::Base64;
    pending_.reserve(kBlockRoom);
  }
  if (kind_ == Kind::Plain) {
    store(piece);
    return;
  }
  decoder_.feed(piece, pending_);
  if (pending_.size() >= kBlockBytes) flush();
}

std::size_t ReceivedConfig::appendBase64Run(std::string_view piece) {
  if (ended_ || kind_ != Kind::Base64) return 0;
  const std::size_t used = decoder_.feedRun(piece, pending_);
  if (pending_.size() >= kBlockBytes) flush();
  return used;
}

void ReceivedConfig::store(std::string_view bytes) {
  if (pending_.size() + bytes.size() < kBlockBytes) {
    pending_.append(bytes);
    return;
  }
  flush();
  pending_.append(bytes);
  if (pending_.size() >= kBlockBytes) flush();
}

void ReceivedConfig::flush(bool last) {
  size_ += pending_.size();
  flushed_ = true;
  if (!stage_) {
    writeBlock(pending_, last);
    pending_.clear();
    return;
  }
  std::string block = std::move(pending_);
  pending_ = last ? std::string() : stage_->spare();
  if (!last) pending_.reserve(kBlockRoom);
  handed_ =
      stage_->hand(std::move(block), [this, last](std::string& bytes) { writeBlock(bytes, last); });
}

// The digest and the file, created on the first write. After a write failure
// the bytes are still hashed, so the digest logged stays the configuration's.
void ReceivedConfig::writeBlock(std::string_view bytes, bool last) {
  hash_.update(bytes);
  if (!error_ && !file_) {
    auto created = util::PendingFile::createOpen(folder_, ".tmp-", kFileMode);
    if (created) {
      file_.emplace(std::move(*created));
    } else {
      error_ = created.error();
    }
  }
  if (!error_ && !bytes.empty()) {
    if (auto written = util::writeAll(file_->file(), bytes); !written) error_ = written.error();
  }
  if (last) sha1_ = hash_.hexDigest();
}

void ReceivedConfig::end() {
  if (ended_) return;
  ended_ = true;
  if (kind_ != Kind::Plain) fault_ = decoder_.finish();
  if (!flushed_) {
    // All of it within the first block: held until it is saved.
    size_ += pending_.size();
    hash_.update(pending_);
    pending_.shrink_to_fit();
    held_ = true;
    sha1_ = hash_.hexDigest();
    return;
  }
  flush(true);
  std::string().swap(pending_);  // gives the block back (clearing would keep it)
}

void ReceivedConfig::writeHeld() {
  if (!held_) return;
  held_ = false;
  auto created = util::PendingFile::createOpen(folder_, ".tmp-", kFileMode);
  if (!created) return failWith(created.error());
  file_.emplace(std::move(*created));
  if (auto written = util::writeAll(file_->file(), pending_); !written) failWith(written.error());
  std::string().swap(pending_);
}

std::string ReceivedConfig::storedPath() {
  settle();
  writeHeld();
  return error_ || !file_ ? std::string() : file_->path();
}

util::Result<std::string> ReceivedConfig::content() {
  if (held_) return pending_;
  const std::string stored = storedPath();
  if (stored.empty()) return util::fail("the configuration could not be stored as it arrived");
  return util::readFile(stored);
}

util::Result<void> ReceivedConfig::saveAs(const std::string& target, mode_t mode, bool copy) {
  end();
  settle();
  writeHeld();
  if (error_) return std::unexpected(*error_);
  if (!file_) return util::fail("configuration not stored");
  const std::string path = folder_ + "/" + target;
  if (!copy) {
    auto committed = file_->commitAs(path, util::umasked(mode));
    file_.reset();  // saved, or removed after a failed rename
    return committed;
  }
  auto duplicate = util::PendingFile::createIn(folder_, ".tmp-");
  if (!duplicate) return std::unexpected(duplicate.error());
  if (auto copied = util::copyContent(file_->path(), duplicate->path()); !copied) return copied;
  return duplicate->commitAs(path, util::umasked(mode));
}

util::Result<std::size_t> ReceivedConfig::stageInto(util::DurableBatch& batch,
                                                    const std::string& target, mode_t mode,
                                                    bool copy) {
  end();
  settle();
  if (error_) return std::unexpected(*error_);
  const std::string path = folder_ + "/" + target;
  if (held_) {
    // Written where the batch makes its files durable.
    if (copy) return batch.addContent(path, pending_, mode);
    held_ = false;
    return batch.addContent(path, std::exchange(pending_, std::string()), mode);
  }
  if (!file_) return util::fail("configuration not stored");
  if (!copy) {
    if (mode != kFileMode && ::fchmod(file_->file().get(), util::umasked(mode)) != 0) {
      return util::fail(std::strerror(errno));
    }
    const std::size_t number = batch.add(std::move(*file_), path);
    file_.reset();
    return number;
  }
  // A copy for another name, block by block (configurations can be large).
  auto duplicate = util::PendingFile::createOpen(folder_, ".tmp-", mode);
  if (!duplicate) return std::unexpected(duplicate.error());
  auto source = util::openForReading(file_->path());
  if (!source) return std::unexpected(source.error());
  std::string block(kBlockBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(source->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(std::strerror(errno));
    if (n == 0) break;
    auto written = util::writeAll(duplicate->file(), {block.data(), static_cast<std::size_t>(n)});
    if (!written) return std::unexpected(written.error());
  }
  return batch.add(std::move(*duplicate), path);
}

}  // namespace orvlib
