// What earlier runs verified of the backup folder, so that a pair whose files
// have not changed since is known intact without reading them again.
//
// One file in the folder (kIndexName) holds, per stem, the pairs found intact:
// the metadata's content that matters (owner, Downloaded, SHA-1) and the stat
// data of both files (size, modification and change times with nanoseconds,
// inode, device) as one digest each. A record is only ever used for a pair
// whose two files still show the recorded stat data: a file rewritten, even
// with its modification time put back, has another change time.
//
// The file is a cache: written whole (temporary file, rename) and not
// flushed; one that is missing, damaged or of another format counts as empty,
// and a section whose checksum fails counts as absent. Sections are read one
// stem at a time, so a run never holds the whole archive in memory.
//
// A night changes a few records per stem, so it does not rewrite the file: it
// appends what changed to a journal (kJournalName), each entry checksummed,
// the journal bound to the file it amends (inode, size, times, table
// checksum). A journal of another file is ignored; a torn or damaged entry
// ends the journal there (cut off at the next append). Once the journal has
// grown past an eighth of the file, the next night writes the file whole
// again and the journal goes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/file.hpp"

namespace orvcli {

inline constexpr std::string_view kIndexName = ".zuvedur-index";
inline constexpr std::string_view kJournalName = ".zuvedur-journal";

// One number for a file's stat data; 0 never comes out (it means "unknown").
std::uint64_t statDigest(const struct stat& info);
// statDigest of the file at `path` (not following a final symlink), or 0;
// a relative path is taken from the folder open as `folder`.
std::uint64_t statDigestOf(const std::string& path, int folder = AT_FDCWD);

class BackupIndex {
 public:
  struct Record {
    std::uint64_t time = 0;  // the name's time (orvlib::stampTime)
    long long downloaded = 0;
    // 40 hexadecimal digits, held in place: a run holds a batch's records.
    std::array<char, 40> sha1{};
    std::string_view sha1Text() const { return {sha1.data(), sha1.size()}; }
    std::string adom;
    std::string device;
    std::uint64_t metaStat = 0;
    std::uint64_t confStat = 0;
  };

  // A stem's records as read from the file, held as its bytes and decoded
  // one at a time: a run mostly needs a device's newest, and writes the
  // others back as they were.
  class Stored {
   public:
    bool contains(std::uint64_t time) const { return place(time) != nullptr; }
    bool empty() const { return places_.empty(); }
    std::optional<Record> find(std::uint64_t time) const;
    // The record's bytes as encode() wrote them; empty when there is none.
    std::string_view bytes(std::uint64_t time) const;
    // The times of the records held, oldest first.
    std::vector<std::uint64_t> times() const;
    // Gives the memory back.
    void drop() {
      std::string().swap(bytes_);
      std::vector<Place>().swap(places_);
    }

   private:
    friend class BackupIndex;
    struct Place {
      std::uint64_t time;
      std::uint32_t offset;
      std::uint32_t size;
    };
    const Place* place(std::uint64_t time) const;
    std::string bytes_;
    std::vector<Place> places_;  // by time
  };

  // The index of `folder`, or an empty one.
  static BackupIndex open(const std::string& folder);

  bool present() const { return file_.get() >= 0; }
  // About how many records the file holds for `stem` (exact when they are
  // all its owner's), from the size of its section: what to make room for.
  std::size_t recordsOf(std::string_view stem) const;
  // The records kept for `stem`, read from the file (none when damaged).
  Stored take(std::string_view stem);
  // Appends `record` as a section holds it.
  static void encode(std::string& out, const Record& record);
  // Sets what the new index holds for `stem`: `count` records encoded one
  // after another, by time (the first word for a stem wins). `before` is
  // what take() gave for it this run: the journal holds the difference.
  void put(std::string_view stem, std::size_t count, std::string_view records,
           const Stored* before = nullptr);
  // Whether this run's changes are appended to the journal (decided on first
  // use, as put() decides it).
  bool journaling();
  // When journaling, instead of put(): the stem's changes against what take()
  // gave this run, `count` records encoded one after another in `records`
  // (set, each replacing its time's) and the times in `dropped` gone.
  void amend(std::string_view stem, std::size_t count, std::string_view records,
             const std::vector<std::uint64_t>& dropped);
  // Writes the new index: the sections put, and the earlier sections of the
  // stems not put (when the file is written whole, only those `keep` holds
  // still there). Nothing put: the files stay as they are.
  util::Result<void> save(const std::function<bool(std::string_view)>& keep = {});

 private:
  struct Section {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  struct Written {
    std::string stem;
    Section where;
  };
  enum class Mode { Undecided, Journal, Whole };
  util::Result<void> append(std::string_view bytes);
  util::Result<void> flushOut();
  util::Result<void> startWriting();
  void putSection(std::string_view stem, std::size_t count, std::string_view records);
  util::Result<void> copyUntouched(const std::function<bool(std::string_view)>& keep);
  util::Result<void> saveWhole(const std::function<bool(std::string_view)>& keep);
  // The journal's side (backup_index_journal.cpp).
  void openJournal(const struct stat& base, std::uint64_t tableSum);
  void journalEntry(std::string_view stem, std::size_t count, std::string_view records,
                    const Stored* before);
  util::Result<void> saveJournal();
  void appendEntry(bool all, std::string_view stem, std::uint32_t changed, std::string_view sets,
                   std::uint32_t dropped, std::string_view drops);
  static bool applyEntry(Stored& stored, std::string_view body, std::string_view stem);
  bool stemKnown(const std::string& stem) const {
    return sections_.contains(stem) || journaled_.contains(stem);
  }

  std::string folder_;
  util::FileDescriptor file_;
  std::unordered_map<std::string, Section> sections_;
  // The journal: its entries per stem (in order), the end of its whole
  // entries (0: none usable), the head a journal of this file starts with.
  std::unordered_map<std::string, std::vector<Section>> journaled_;
  util::FileDescriptor journal_;
  std::uint64_t journalEnd_ = 0;
  std::uint64_t baseSize_ = 0;
  std::string binding_;
  std::string entries_;  // this run's, appended at save()
  Mode mode_ = Mode::Undecided;
  // The new index, written as it goes.
  std::unique_ptr<util::PendingFile> pending_;
  util::FileDescriptor out_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::vector<Written> table_;
  std::unordered_set<std::string> stemsPut_;
  bool failed_ = false;
};

}  // namespace orvcli
