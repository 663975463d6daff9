// A device-list answer parsed into a tree that keeps, of each device record,
// only the members its reader uses: a fleet's list costs what is read of it,
// not every member of every record (install history, meta fields, VDOMs).
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <span>
#include <string_view>

namespace orvlib {

// Parses the answer piece by piece, as boost::json's parser does (the same
// syntax, options and errors), into the same tree but for the members of
// the records ("result"[i]."data"[j], when objects) whose keys are not in
// `members`: those are left out. Records that are not objects stay as they
// are, and so does everything outside the records.
class FilteredListParser {
 public:
  // `members` must outlive the parser.
  explicit FilteredListParser(std::span<const std::string_view> members);
  ~FilteredListParser();
  FilteredListParser(const FilteredListParser&) = delete;
  FilteredListParser& operator=(const FilteredListParser&) = delete;

  // A new document (the tree in a few big blocks: read once, freed whole).
  void reset();
  // False once the text is not JSON; later pieces are ignored.
  bool write(std::string_view piece);
  // The tree; null when the text is not JSON or incomplete.
  boost::json::value finish();

 private:
  struct Parse;
  std::unique_ptr<Parse> parse_;
};

}  // namespace orvlib
