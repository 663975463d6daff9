// Files read and written whole, in one place. A written file appears complete
// or not at all: the bytes go to a temporary file in the same folder, which is
// flushed to disk and renamed over the target; the folder is flushed too, so
// the rename survives a crash. Error texts are the system's cause (strerror).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace util {

// Owns one open file descriptor and closes it on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Closes now; a failed close is where a late write error shows.
  Result<void> close();

 private:
  int fd_ = -1;
};

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

Result<FileDescriptor> openForReading(const std::string& path);

// A regular file open for reading, and what fstat said of it.
struct RegularFile {
  FileDescriptor file;
  struct stat info;
};
// Opens `path` for reading so that the open itself cannot block (a FIFO
// without a writer, a device) nor make a terminal the controlling one, then
// checks what was opened before a byte is read: a folder fails with EISDIR's
// text, anything else but a regular file with "not a regular file". Reads
// from the result then behave as usual.
Result<RegularFile> openRegularFile(const std::string& path);

// The rest of the file. More than `maxBytes` fails with "file too large".
Result<std::string> readAll(const FileDescriptor& file, std::size_t maxBytes = kNoSizeLimit);
// Opens and reads a whole file byte for byte.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kNoSizeLimit);
// readFile for a path that must name a regular file, opened by
// openRegularFile (with its refusals).
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes = kNoSizeLimit);

// Whether a file (or folder) that decides what a run does can be trusted, as
// OpenSSH judges its own files: owned by `user` or root, and writable by
// neither group nor others. Otherwise the reason, naming `path` as `what`
// and giving the chmod or chown that mends it.
Result<void> checkTrusted(std::string_view what, const std::string& path, const struct stat& info,
                          uid_t user);
// checkOwner alone: the owner is `user` or root.
Result<void> checkOwner(std::string_view what, const std::string& path, const struct stat& info,
                        uid_t user);

// Opens an existing file for writing, emptied.
Result<FileDescriptor> openForWriting(const std::string& path);
// Writes all of `bytes` at the file's position.
Result<void> writeAll(const FileDescriptor& file, std::string_view bytes);
// Writes all of `bytes` at `offset` of the file open as `fd` (its position
// unchanged).
Result<void> writeAllAt(int fd, std::string_view bytes, std::uint64_t offset);
// Replaces the content of the existing file `to` with that of `from`.
Result<void> copyContent(const std::string& from, const std::string& to);

// Removes, in `folder`, the regular files named `prefix` followed by the six
// characters PendingFile adds, last changed more than `age` before `now`:
// what an earlier run left when it was killed. Younger ones may belong to a
// run in progress. Returns how many were removed; one that cannot be
// removed is passed over.
std::size_t removeStaleTemporaries(const std::string& folder, std::string_view prefix,
                                   std::chrono::seconds age,
                                   std::chrono::system_clock::time_point now);

// removeStaleTemporaries for one entry of the folder open as `folder`, for a
// caller that reads the folder anyway: true when `name` was such a file and
// is removed. `limit`: files changed at or after it are kept.
bool removeIfStaleTemporary(int folder, const char* name, std::string_view prefix,
                            std::time_t limit);

// `mode` as the umask lets a new file have it.
mode_t umasked(mode_t mode);

// Where a run writes an output file named `path` (a report, metrics, a
// workbook, a plan), checked before the run's work starts: the absolute
// path of the final target of its symbolic links, which is then replaced
// whole in its own folder, so that a link stays a link. "-" (standard output)
// comes back as it is. Refused, with a reason that names what is wrong: a
// target that exists and is not a regular file (a device, a FIFO, a socket, a
// folder; "/dev/stdout" is one of these), a folder that is missing, is not a
// folder or cannot be written to, a loop of links.
Result<std::string> resolveOutputPath(const std::string& path);

// A temporary file beside a target, for content that must replace the target
// whole. Removed on destruction unless committed.
class PendingFile {
 public:
  // Creates "<folder of target>/<prefix>XXXXXX" (mode 0600).
  static Result<PendingFile> createBeside(const std::string& target, std::string_view prefix);
  // Creates "<folder>/<prefix>XXXXXX" (mode 0600) for a target named later.
  static Result<PendingFile> createIn(const std::string& folder, std::string_view prefix);
  // The same, open for writing (file()) and created with `mode` as the umask
  // lets a new file have it: the mode it keeps, with no change afterwards.
  static Result<PendingFile> createOpen(const std::string& folder, std::string_view prefix,
                                        mode_t mode);
  // The descriptor createOpen keeps (closed by a DurableBatch), else none.
  const FileDescriptor& file() const { return file_; }
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Where writers that open files by name (a library) put the content.
  const std::string& path() const { return path_; }
  // Replaces what the file holds.
  Result<void> replaceContent(std::string_view bytes);
  // Gives the file exactly `mode`, flushes it, renames it over the target
  // and flushes the folder.
  Result<void> commit(mode_t mode);
  // The same for a target in the same folder chosen now.
  Result<void> commitAs(const std::string& target, mode_t mode);
  // Gives the file `mode` and renames it over `target` without flushing
  // anything: for content that can be made again (a cache), whole or absent
  // to readers, maybe lost in a crash.
  Result<void> commitUnflushed(const std::string& target, mode_t mode);

 private:
  PendingFile(std::string path, std::string target)
      : path_(std::move(path)), target_(std::move(target)) {}
  friend class DurableBatch;
  std::string path_;  // empty once committed or moved from
  std::string target_;
  FileDescriptor file_;
};

// Files that become durable together: commit() writes the files given as
// content, starts the write-back of all of them, waits for each one's data,
// then flushes them: on a file system whose journal commits all earlier
// changes with a flush (a journalled ext4, xfs: see flush_scope) with one
// flush for the batch, of a file made after the waits, as git's batch mode
// does; elsewhere each file; then renames each over its target and flushes
// each folder once. A file not committed is removed; a rename that fails
// leaves its target as it was.
class DurableBatch {
 public:
  // Adds a complete file made by PendingFile::createOpen, to become
  // `target`; returns its number in the batch.
  std::size_t add(PendingFile file, std::string target);
  // Adds a file of content `bytes` to become `target`: written by commit()
  // to a new file beside it (see createOpen), where a failure to write it is
  // its result.
  Result<std::size_t> addContent(const std::string& target, std::string bytes, mode_t mode);
  // File k (added after `first`) is renamed by commit() only once `first`
  // was; otherwise its result is `first`'s failure. A file that must never
  // appear without another (metadata without its configuration) waits so.
  void renameAfter(std::size_t k, std::size_t first);
  // Makes the files durable and renames them; each file's result by number.
  // Touches nothing but the batch's own files: another thread may run it
  // while the files of the next batch are being written.
  std::vector<Result<void>> commit();
  std::size_t size() const { return files_.size(); }

 private:
  static constexpr std::size_t kFirst = std::numeric_limits<std::size_t>::max();
  struct Entry {
    std::optional<PendingFile> file;  // none until its content is written
    std::string target;
    std::string content;  // for a file not yet written
    mode_t mode = 0;
    std::size_t after = kFirst;  // renamed only after this one
  };
  Result<void> make(Entry& entry);
  void flushAll(std::vector<Result<void>>& results);
  Result<void> rename(Entry& entry);
  void flushFolders();

  std::vector<Entry> files_;
  std::vector<std::string> folders_;  // of the files renamed
};

// Writes `bytes` as the entire content of `path`. A new file gets `mode`
// reduced by the umask; an existing one is replaced whole and gets it too.
// On failure nothing is left behind and the target is unchanged.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// The folder `name` directly inside the open folder `parent`, opened without
// following a symbolic link; with `create`, made (mode 0777 less the umask)
// when missing. A symbolic link fails with "NAME is a symbolic link, not
// followed", anything else than a folder with "NAME is not a folder".
Result<FileDescriptor> openFolderAt(int parent, const std::string& name, bool create);

// writeFileAtomic for the entry `name` of the open folder `folder`, through
// the temporary file `temporary` of the same folder: no symbolic link is
// followed (one at `name` is replaced). Neither the file (unless `flush`)
// nor the folder is flushed: a caller writing many files flushes them
// together. `written`, when given, receives the new file's status.
Result<void> writeFileAtomicAt(int folder, const std::string& name, std::string_view bytes,
                               mode_t mode, const std::string& temporary, bool flush,
                               struct stat* written = nullptr);

}  // namespace util
