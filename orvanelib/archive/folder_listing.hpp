// The metadata file names of the output folder as a run left them, saved in
// the folder (kListingName) with the folder's stamp (see folder_watch), so
// that the next run need not read a folder of a year of pairs when nothing
// has changed its entries since.
//
// The file is rewritten in place (a rename would change the folder after
// its stamp was taken) and trusted only whole, confirmed and of a folder
// that shows the same stamp: a run writes it unconfirmed, then confirms it
// with the body's checksum once it has seen that nothing changed the folder
// meanwhile. A torn, partly overwritten (two runs at once) or unconfirmed
// file counts as none: the folder is read, as it always was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanelib/archive/folder_watch.hpp"
#include "util/error.hpp"
#include "util/file.hpp"

namespace orvcli {

inline constexpr std::string_view kListingName = ".zuvedur-names";

// What a listing holds: per stem, the packed name times of its metadata
// files (as BackupHistory holds them), and the metadata names that are not
// of the tool's pattern.
struct ListingParts {
  std::function<void(std::string&& stem, std::vector<std::uint32_t>&& times)> stem;
  std::function<void(std::string&& name)> ignored;
};

// Hands the listing saved in the folder open as `folder` to `parts` and
// returns true when it is whole, confirmed and of a folder stamped as
// `now`; false otherwise, and then what was handed counts for nothing.
bool readListing(int folder, const FolderStamp& now, const ListingParts& parts);

class ListingWriter {
 public:
  // Opens the folder's listing for rewriting, creating it: before the
  // folder's last stamp is taken, as creating a file changes the folder.
  static util::Result<ListingWriter> open(int folder);

  // Starts the listing over (unconfirmed) for a folder stamped `stamp`.
  void begin(const FolderStamp& stamp);
  void stem(std::string_view stem, const std::vector<std::uint32_t>& times);
  void ignored(std::string_view name);
  // Writes what is left and ends the file there.
  util::Result<void> end();
  // The file given a later time, written again (its first word).
  util::Result<void> touch();
  // Marks the listing written as the folder's names.
  util::Result<void> confirm();
  int fd() const { return file_.get(); }

 private:
  void flushOut();
  void put(std::string_view bytes);

  util::FileDescriptor file_;
  std::string buffer_;
  std::uint64_t written_ = 0;  // where buffer_ goes
  // The body's checksum as it is written (see Sum in the .cpp).
  std::uint64_t sum_ = 0;
  std::uint64_t word_ = 0;
  unsigned fill_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t final_ = 0;  // the body's checksum once ended
  bool failed_ = false;
};

}  // namespace orvcli
