// A configuration as it arrives in a proxy answer, kept out of memory: plain
// text (starting with "#") as it is, anything else Base64-decoded, hashed and
// written to a temporary file piece by piece. The file becomes a backup only
// when it is saved under its final name; otherwise it is removed. One that
// ends within its first block is held in memory instead, and written only
// when it is saved (or its file is asked for): a batch writes it where it
// makes its files durable. Given a BlockStage, the digest and the writes of a
// larger one are done on the stage's thread while the next blocks arrive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/base64.hpp"
#include "util/block_stage.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/sha1.hpp"

namespace orvlib {

class ReceivedConfig {
 public:
  // The temporary file goes into `folder`, where the backups are saved; with
  // `stage`, its blocks are hashed and written there.
  explicit ReceivedConfig(std::string folder = ".", std::shared_ptr<util::BlockStage> stage = {});
  // Waits for the work on its blocks still in progress.
  ~ReceivedConfig();
  ReceivedConfig(const ReceivedConfig&) = delete;
  ReceivedConfig& operator=(const ReceivedConfig&) = delete;

  // The text starts (again): a repeated member replaces the earlier text.
  void restart();
  void append(std::string_view piece);
  // Once a Base64 text has begun: takes the alphabet characters at the start
  // of `piece` (as append would) and returns how many; the rest of the piece
  // is the caller's (the end of the text, an escape, more text). Takes none
  // from a plain text or one not begun.
  std::size_t appendBase64Run(std::string_view piece);
  // The text is complete (also when it never started: an empty
  // configuration). Further calls do nothing.
  void end();
  // The answer's "response" holds something other than a text (replacing
  // any text before it).
  void notText();

  // After end(): the decoded size, the Base64 fault, the SHA-1 of the
  // decoded bytes (40 lowercase hex digits).
  std::uint64_t size() const { return size_; }
  const std::optional<util::Base64Fault>& fault() const { return fault_; }
  const util::Result<std::string>& sha1() const {
    settle();
    return sha1_;
  }
  // After end(): why this is no configuration worth keeping (no "response"
  // text, one that is not a text, a Base64 fault, nothing after decoding),
  // or nullopt.
  std::optional<std::string> damage() const;

  // Gives the content the name `target` in the folder, with `mode` as the
  // umask lets a new file have it. With `copy` the content stays here for
  // another name. Fails with the cause when the content could not be stored.
  util::Result<void> saveAs(const std::string& target, mode_t mode, bool copy);
  // The same through `batch`: the content becomes `target` when the batch is
  // committed (see util::DurableBatch). Returns its number in the batch.
  util::Result<std::size_t> stageInto(util::DurableBatch& batch, const std::string& target,
                                      mode_t mode, bool copy);

  // After end(): the content itself, from memory when it is held there (no
  // file is made for it), else read back from its temporary file.
  util::Result<std::string> content();

 private:
  enum class Kind { Undecided, Plain, Base64 };
  void store(std::string_view bytes);
  // Hands the pending bytes on to be hashed and written (the digest taken
  // after them when `last`).
  void flush(bool last = false);
  // The digest and the file of one block: on the stage's thread when there
  // is one, which alone touches hash_, file_, error_ and sha1_ until settle().
  void writeBlock(std::string_view bytes, bool last);
  // Every block handed over is hashed and written.
  void settle() const;
  void failWith(util::Error error);
  void writeHeld();
  // After end(), until it is saved under its name: the temporary file that
  // holds the content (written now when it is held in memory); empty when it
  // could not be stored.
  std::string storedPath();

  std::string folder_;
  std::shared_ptr<util::BlockStage> stage_;  // none: the work is done here
  util::BlockStage::Ticket handed_ = 0;      // the last block handed to it
  bool flushed_ = false;                     // a block was handed on (a file is made)
  Kind kind_ = Kind::Undecided;
  util::Base64StreamDecoder decoder_;
  util::Sha1Stream hash_;
  std::string pending_;                    // decoded bytes not yet written
  std::optional<util::PendingFile> file_;  // open for writing
  bool held_ = false;                      // the content is pending_, no file made
  std::uint64_t size_ = 0;
  bool ended_ = false;
  bool started_ = false;  // a "response" text began
  bool notText_ = false;
  std::optional<util::Error> error_;  // the first write failure
  std::optional<util::Base64Fault> fault_;
  util::Result<std::string> sha1_;
};

}  // namespace orvlib
