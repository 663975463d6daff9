/*
 * Wraps POSIX file calls so that failures come back as error values and descriptors close
 * themselves. The atomic writers put new content in a temporary file and rename it over the
 * target, so a reader sees the old file or the complete new one. PendingFile does this for one
 * file and removes the temporary if no rename took place. DurableBatch does it for many in stages
 * (make, flush, rename, flush folders), so that the flushes overlap or are shared. The remaining
 * functions read with a size limit, or check paths, owners and modes before a file is used.
 */
#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "util/flush_scope.hpp"

namespace util {

namespace {

// Works on the text alone, without looking at the disk: "a/b" gives "a", "/b" gives "/", and "b"
// gives ".", so the result can be opened as a folder.
std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::unexpected<Error> systemError(int error) { return fail(std::strerror(error)); }

// O_CLOEXEC keeps the descriptor from passing to a program started with exec. No mode is given to
// open, so `flags` must not hold O_CREAT.
Result<FileDescriptor> openFile(const std::string& path, int flags) {
  FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC));
  if (file.get() < 0) return systemError(errno);
  return file;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// An error of this close is lost; code that must learn of a late write error calls close() itself
// first.
FileDescriptor::~FileDescriptor() { (void)close(); }

Result<void> FileDescriptor::close() {
  if (fd_ < 0) return {};
  // Given up before the call, so that a failed close is not tried again: Linux frees the number
  // even then, and another thread may already have it for a new file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return systemError(errno);
  return {};
}

Result<FileDescriptor> openForReading(const std::string& path) { return openFile(path, O_RDONLY); }

Result<FileDescriptor> openForWriting(const std::string& path) {
  return openFile(path, O_WRONLY | O_TRUNC);
}

Result<void> writeAll(const FileDescriptor& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// pwrite takes the place from its argument and leaves the descriptor's own position alone. If 4 of
// 10 bytes go in at offset 100, the next call writes the other 6 at 104.
Result<void> writeAllAt(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> copyContent(const std::string& from, const std::string& to) {
  auto source = openForReading(from);
  if (!source) return std::unexpected(source.error());
  auto target = openForWriting(to);
  if (!target) return std::unexpected(target.error());
  std::string block(65536, '\0');
  for (;;) {
    ssize_t n = ::read(source->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError(errno);
    if (n == 0) break;
    if (auto written = writeAll(*target, {block.data(), static_cast<std::size_t>(n)}); !written) {
      return written;
    }
  }
  // Closed here rather than by the destructor, so that an error reported only at close reaches the
  // caller.
  return target->close();
}

Result<std::string> readAll(const FileDescriptor& file, std::size_t maxBytes) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError(errno);
    if (n == 0) return out;
    // `out` never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 100 and 60
    // bytes held, a read of 40 fits and one of 41 fails before anything is appended.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) return fail("file too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  auto file = openForReading(path);
  if (!file) return std::unexpected(file.error());
  return readAll(*file, maxBytes);
}

Result<RegularFile> openRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
  // checked, and O_NOCTTY keeps a terminal from becoming the process's controlling one.
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  RegularFile out{std::move(*file), {}};
  // Asked of the descriptor, not the path, so that the info describes the very file opened even if
  // the name changes meanwhile.
  if (::fstat(out.file.get(), &out.info) != 0) return systemError(errno);
  if (S_ISDIR(out.info.st_mode)) return systemError(EISDIR);
  if (!S_ISREG(out.info.st_mode)) return fail("not a regular file");
  // A regular file's reads never wait for a writer; the flag only mattered
  // for the open.
  const int flags = ::fcntl(out.file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemError(errno);
  }
  return out;
}

Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  auto opened = openRegularFile(path);
  if (!opened) return std::unexpected(opened.error());
  return readAll(opened->file, maxBytes);
}

namespace {

// A user's name for a chown command line, its number when it has none.
std::string userName(uid_t user) {
  std::string buffer(4096, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(user);
}

}  // namespace

Result<void> checkOwner(std::string_view what, const std::string& path, const struct stat& info,
                        uid_t user) {
  if (info.st_uid == user || info.st_uid == 0) return {};
  const std::string owners = user == 0 ? "root" : "root or " + userName(user);
  return errorf("%s %s is owned by %s; only %s may own it; run: chown %s %s", what, path,
                userName(info.st_uid), owners, userName(user), path);
}

Result<void> checkTrusted(std::string_view what, const std::string& path, const struct stat& info,
                          uid_t user) {
  if (auto owned = checkOwner(what, path, info, user); !owned) return owned;
  // Mode 0664 has the group's write bit, 0020, and is refused; 0644 and 0600 pass.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errorf("%s %s is writable by group or others (mode %04o); run: chmod go-w %s", what,
                  path, static_cast<unsigned>(info.st_mode & 07777), path);
  }
  return {};
}

// With the prefix ".tmp-" (5 characters), ".tmp-aB3xY9" has the needed 11 and goes on to the type
// and age tests; ".tmp-backup1" has 12 and is kept. Returns true only if this call removed the
// file.
bool removeIfStaleTemporary(int folder, const char* name, std::string_view prefix,
                            std::time_t limit) {
  const std::string_view text = name;
  // mkstemp's six characters are letters and digits.
  if (text.size() != prefix.size() + 6 || !text.starts_with(prefix)) return false;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The age counts from the last write, so a temporary still being written stays; one changed
  // exactly at the limit stays too.
  if (!S_ISREG(info.st_mode) || info.st_mtime >= limit) return false;
  return ::unlinkat(folder, name, 0) == 0;
}

std::size_t removeStaleTemporaries(const std::string& folder, std::string_view prefix,
                                   std::chrono::seconds age,
                                   std::chrono::system_clock::time_point now) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const auto limit = std::chrono::system_clock::to_time_t(now - age);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (removeIfStaleTemporary(::dirfd(dir), entry->d_name, prefix, limit)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// For chmod and fchmod, which set a mode as given, unlike open, which applies the mask itself:
// 0666 under a mask of 022 gives 0644.
mode_t umasked(mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

namespace {

// What a file that is not a regular one is, for the reason it is refused.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Result<std::string> absoluteOf(const std::string& path) {
  if (path.starts_with('/')) return path;
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return systemError(errno);
  std::string absolute = withoutTrailingSlashes(here) + "/" + path;
  ::free(here);
  return absolute;
}

// The name a chain of symbolic links from `path` ends at, when the last
// name does not exist (yet): the file to create.
Result<std::string> lastLinkTarget(std::string path) {
  // The kernel's own limit on links followed in one name.
  constexpr int kMaxLinks = 40;
  // Ends a cycle such as a -> b -> a: after 41 names that were all links, the result is ELOOP.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return systemError(errno);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return systemError(errno);
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: /a/link -> ../b/out becomes
    // /a/../b/out.
    path = target.starts_with('/') ? target : directoryOf(path) + "/" + target;
  }
  return systemError(ELOOP);
}

// The canonical path of an existing regular file.
Result<std::string> canonicalOf(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return systemError(errno);
  std::string out = resolved;
  ::free(resolved);
  return out;
}

}  // namespace

// Gives the canonical folder plus the name, with links settled, so that a later rename replaces
// the file itself and not a link to it. From /srv/app, "out.txt" becomes "/srv/app/out.txt" if no
// links are involved. "-" passes through unchanged.
Result<std::string> resolveOutputPath(const std::string& path) {
  if (path == "-") return path;
  if (path.empty() || path.find('\0') != std::string::npos) return systemError(EINVAL);
  auto absolute = absoluteOf(path);
  if (!absolute) return absolute;
  struct stat info {};
  if (::stat(absolute->c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      return errorf("%s is %s, not a regular file", path, kindOf(info.st_mode));
    }
  } else if (errno != ENOENT) {
    return errorf("%s: %s", path, std::strerror(errno));
  }
  // After ENOENT, info still holds its zeros, which do not count as a regular file: the name is
  // then new, or a link to something that does not exist.
  auto last = S_ISREG(info.st_mode) ? canonicalOf(*absolute) : lastLinkTarget(*absolute);
  if (!last) return errorf("%s: %s", path, last.error());
  const auto slash = last->find_last_of('/');
  const std::string name = last->substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return errorf("%s names a folder", path);
  const std::string folder = slash == 0 ? "/" : last->substr(0, slash);
  auto realFolder = canonicalOf(folder);
  if (!realFolder) return errorf("%s: folder %s: %s", path, folder, realFolder.error());
  if (::stat(realFolder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return errorf("%s: %s is not a folder", path, folder);
  }
  // Creating a temporary beside the file and renaming it need write and search rights on the
  // folder, whatever the rights on the file itself.
  if (::access(realFolder->c_str(), W_OK | X_OK) != 0) {
    return errorf("%s: folder %s: %s", path, *realFolder, std::strerror(errno));
  }
  return (*realFolder == "/" ? "" : *realFolder) + "/" + name;
}

// The temporary goes in the target's own folder because rename cannot move a file across file
// systems.
Result<PendingFile> PendingFile::createBeside(const std::string& target, std::string_view prefix) {
  if (target.empty()) return systemError(ENOENT);
  auto created = createIn(directoryOf(target), prefix);
  if (created) created->target_ = target;
  return created;
}

// mkstemp writes the chosen name into `pattern`, hence the mutable string. The descriptor is
// closed at once, as replaceContent and commit open the file again by path. target_ stays empty,
// so unless createBeside fills it, the file is finished through commitAs or commitUnflushed.
Result<PendingFile> PendingFile::createIn(const std::string& folder, std::string_view prefix) {
  std::string pattern = folder + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return systemError(errno);
  ::close(fd);
  return PendingFile(std::move(pattern), std::string());
}

Result<PendingFile> PendingFile::createOpen(const std::string& folder, std::string_view prefix,
                                            mode_t mode) {
  // mkstemp's names, with the mode given at creation.
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t seed =
      static_cast<std::uint64_t>(::getpid()) << 32 ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string path = folder + "/" + std::string(prefix) + "XXXXXX";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = path.size() - 6; i < path.size(); ++i) {
      // The high bits of this generator vary better than the low ones, hence the shift. A
      // remainder of 28 picks 'c'. The seed runs on between attempts, so a taken name is followed
      // by a different one.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      path[i] = kLetters[(seed >> 33) % kLetters.size()];
    }
    // O_EXCL makes an existing name fail with EEXIST, the one error that leads to another attempt.
    // The kernel takes the umask off `mode`.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      PendingFile created(std::move(path), std::string());
      created.file_ = FileDescriptor(fd);
      return created;
    }
    if (errno != EEXIST) return systemError(errno);
  }
  return systemError(EEXIST);
}

Result<void> PendingFile::commitAs(const std::string& target, mode_t mode) {
  target_ = target;
  return commit(mode);
}

// Neither the file nor its folder is flushed, so the change is atomic for readers but may be lost
// in a crash. The mode is set before the rename, so that the target does not appear with the
// temporary's mode.
Result<void> PendingFile::commitUnflushed(const std::string& target, mode_t mode) {
  if (::chmod(path_.c_str(), mode) != 0) return systemError(errno);
  if (::rename(path_.c_str(), target.c_str()) != 0) return systemError(errno);
  target_ = target;
  path_.clear();
  return {};
}

// A moved string's content is unspecified, so path_ is emptied explicitly: otherwise the old
// object's destructor could remove the file the new one owns.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      target_(std::move(other.target_)),
      file_(std::move(other.file_)) {}

PendingFile::~PendingFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> PendingFile::replaceContent(std::string_view bytes) {
  auto file = openForWriting(path_);
  if (!file) return std::unexpected(file.error());
  if (auto written = writeAll(*file, bytes); !written) return written;
  return file->close();
}

// The order is mode, flush, rename: renaming first could leave the target's name on incomplete
// data after a crash. A failure up to the rename keeps path_, so the destructor removes the
// temporary and the old target stays.
Result<void> PendingFile::commit(mode_t mode) {
  {
    auto file = openFile(path_, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    if (::fchmod(file->get(), mode) != 0 || ::fsync(file->get()) != 0) return systemError(errno);
    if (auto closed = file->close(); !closed) return closed;
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) return systemError(errno);
  path_.clear();
  // The rename is durable once the folder is; a folder that cannot be
  // flushed (some file systems refuse) still holds the complete file.
  if (auto folder = openFile(directoryOf(target_), O_RDONLY | O_DIRECTORY)) {
    (void)::fsync(folder->get());
  }
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto pending = PendingFile::createBeside(path, ".tmp-");
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->replaceContent(bytes); !written) return written;
  return pending->commit(umasked(mode));
}

// O_NOFOLLOW covers only the last part of a path, so `name` should be a single one; a deeper path
// is opened one folder at a time.
Result<FileDescriptor> openFolderAt(int parent, const std::string& name, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor folder(::openat(parent, name.c_str(), flags));
  if (folder.get() < 0 && errno == ENOENT && create) {
    // EEXIST means that something else made the name in between; the second open checks it as
    // strictly as the first.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return systemError(errno);
    folder = FileDescriptor(::openat(parent, name.c_str(), flags));
  }
  if (folder.get() >= 0) return folder;
  // Saved because the fstatat below, which only serves to find a clearer reason, may overwrite
  // errno.
  const int cause = errno;
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return errorf("%s is a symbolic link, not followed", name);
    if (!S_ISDIR(info.st_mode)) return errorf("%s is not a folder", name);
  }
  return systemError(cause);
}

// Both names are looked up in the open folder, even if its path is renamed meanwhile. If
// `temporary` already exists, the open fails and that file is left alone; once created here, it is
// removed on an error before or at the rename.
Result<void> writeFileAtomicAt(int folder, const std::string& name, std::string_view bytes,
                               mode_t mode, const std::string& temporary, bool flush,
                               struct stat* written) {
  FileDescriptor file(::openat(folder, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return systemError(errno);
  auto fail = [&](int cause) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return systemError(cause);
  };
  if (auto all = writeAll(file, bytes); !all) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return all;
  }
  if (::fchmod(file.get(), umasked(mode)) != 0 || (flush && ::fsync(file.get()) != 0)) {
    return fail(errno);
  }
  if (auto closed = file.close(); !closed) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return closed;
  }
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return fail(errno);
  // After the rename, which changes the file's change time.
  if (written != nullptr && ::fstatat(folder, name.c_str(), written, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError(errno);
  }
  return {};
}

namespace {

// Starts writing a file's data to the disk without waiting.
void startWriteBack(const FileDescriptor& file) {
  (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

// The file must still hold its open descriptor, as one from createOpen does, since flushAll
// flushes and closes through it. The number returned is the file's slot in commit's results.
std::size_t DurableBatch::add(PendingFile file, std::string target) {
  files_.push_back({std::move(file), std::move(target), {}, 0, kFirst});
  return files_.size() - 1;
}

// Only an earlier file can be waited for; a request for a later one is ignored. commit renames by
// rising number, so results[first] is settled when file k is reached.
void DurableBatch::renameAfter(std::size_t k, std::size_t first) {
  if (first < k) files_.at(k).after = first;
}

Result<std::size_t> DurableBatch::addContent(const std::string& target, std::string bytes,
                                             mode_t mode) {
  if (target.empty()) return systemError(ENOENT);
  files_.push_back({std::nullopt, target, std::move(bytes), mode, kFirst});
  return files_.size() - 1;
}

Result<void> DurableBatch::make(Entry& entry) {
  auto created = PendingFile::createOpen(directoryOf(entry.target), ".tmp-", entry.mode);
  if (!created) return std::unexpected(created.error());
  // Stored before the write, so that after a failed write the temporary is still removed along
  // with the entry.
  entry.file.emplace(std::move(*created));
  auto written = writeAll(entry.file->file_, entry.content);
  // The swap gives the memory back, where clear() might keep it, so that content already written
  // does not pile up during a large batch.
  std::string().swap(entry.content);
  return written;
}

Result<void> DurableBatch::rename(Entry& entry) {
  PendingFile& pending = *entry.file;
  if (::rename(pending.path_.c_str(), entry.target.c_str()) != 0) return systemError(errno);
  pending.path_.clear();
  std::string folder = directoryOf(entry.target);
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
    folders_.push_back(std::move(folder));
  }
  return {};
}

void DurableBatch::flushFolders() {
  // The renames are durable once their folder is; see PendingFile::commit.
  for (const std::string& folder : folders_) {
    if (auto opened = openFile(folder, O_RDONLY | O_DIRECTORY)) (void)::fsync(opened->get());
  }
  folders_.clear();
}

namespace {

// The mount table is read once per file system a run writes to, not for
// every batch.
bool coveredByOneFlush(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // Holds only the last device asked about, one copy per thread, so it needs no lock.
  thread_local std::optional<std::pair<dev_t, bool>> known;
  if (!known || known->first != info.st_dev) {
    known.emplace(info.st_dev, util::oneFlushCoversAll(info.st_dev));
  }
  return known->second;
}

}  // namespace

// Starts write-back for all files, then flushes them one by one or, when they share a device that
// oneFlushCoversAll accepts, with a single fsync. Files whose result is already an error are
// skipped; the others are closed once flushed.
void DurableBatch::flushAll(std::vector<Result<void>>& results) {
  // All write-back started at once; the waits below then mostly overlap.
  std::optional<dev_t> device;
  bool oneDevice = true;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!results[i]) continue;
    const int fd = files_[i].file->file_.get();
    startWriteBack(files_[i].file->file_);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (device && *device != info.st_dev)) oneDevice = false;
    device = info.st_dev;
  }
  std::size_t last = files_.size();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (results[i]) last = i;
  }
  if (last == files_.size()) return;
  auto flushEach = [&] {
    // Each file's result is its own slot: the flushes may run at once.
    flushAtOnce(files_.size(), [&](std::size_t i) {
      if (!results[i]) return;
      FileDescriptor& file = files_[i].file->file_;
      results[i] = ::fdatasync(file.get()) == 0 ? file.close() : systemError(errno);
    });
  };
  if (!oneDevice || !coveredByOneFlush(files_[last].file->file_.get())) return flushEach();
  // Each file's data written (its own write errors are its own), then one
  // flush commits them all with their metadata.
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!results[i]) continue;
    if (::sync_file_range(files_[i].file->file_.get(), 0, 0, kWriteAndWait) != 0) {
      results[i] = systemError(errno);
    }
  }
  // The flush is that of a file made after every wait above, so that the
  // journal's commit it waits for holds every change made before it (one of
  // the batch's own files may be in an older commit than another's
  // completion). Without one, each file is flushed.
  auto marker = PendingFile::createOpen(directoryOf(files_[last].target), ".tmp-", 0600);
  if (!marker) return flushEach();
  const Result<void> flushed =
      ::fsync(marker->file_.get()) == 0 ? Result<void>{} : systemError(errno);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!results[i]) continue;
    // If the shared flush failed, no file is known to be durable, so its error goes to each one
    // that has none of its own.
    results[i] = flushed ? files_[i].file->file_.close() : flushed;
  }
}

// Goes stage by stage over the whole batch. A file that fails in one stage is skipped in the later
// ones, while files that do not depend on it go on.
std::vector<Result<void>> DurableBatch::commit() {
  std::vector<Result<void>> results(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i].file) results[i] = make(files_[i]);
  }
  flushAll(results);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!results[i]) continue;
    const std::size_t first = files_[i].after;
    // If file 2 is to follow file 0 and file 0 failed, file 2 is not renamed and reports file 0's
    // error, so the later file does not appear without the earlier one.
    results[i] = first != kFirst && !results[first] ? results[first] : rename(files_[i]);
  }
  flushFolders();
  // Destroys the entries: a renamed file has an empty path_ and stays, while the temporaries of
  // failed ones are removed here.
  files_.clear();
  return results;
}

}  // namespace util
