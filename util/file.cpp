#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace util {

namespace {

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::unexpected<Error> systemError(int error) { return fail(std::strerror(error)); }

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

FileDescriptor::~FileDescriptor() { (void)close(); }

Result<void> FileDescriptor::close() {
  if (fd_ < 0) return {};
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
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) return fail("file too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  auto file = openForReading(path);
  if (!file) return std::unexpected(file.error());
  return readAll(*file, maxBytes);
}

Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return systemError(errno);
  if (S_ISDIR(info.st_mode)) return systemError(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return readAll(*file, maxBytes);
}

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

mode_t umasked(mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

Result<PendingFile> PendingFile::createBeside(const std::string& target, std::string_view prefix) {
  if (target.empty()) return systemError(ENOENT);
  auto created = createIn(directoryOf(target), prefix);
  if (created) created->target_ = target;
  return created;
}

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
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      path[i] = kLetters[(seed >> 33) % kLetters.size()];
    }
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

Result<void> PendingFile::commitUnflushed(const std::string& target, mode_t mode) {
  if (::chmod(path_.c_str(), mode) != 0) return systemError(errno);
  if (::rename(path_.c_str(), target.c_str()) != 0) return systemError(errno);
  target_ = target;
  path_.clear();
  return {};
}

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

namespace {

// Starts writing a file's data to the disk without waiting.
void startWriteBack(const FileDescriptor& file) {
  (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

std::size_t DurableBatch::add(PendingFile file, std::string target) {
  startWriteBack(file.file_);
  file.target_ = std::move(target);
  files_.push_back(std::move(file));
  return files_.size() - 1;
}

Result<std::size_t> DurableBatch::addContent(const std::string& target, std::string_view bytes,
                                             mode_t mode) {
  if (target.empty()) return systemError(ENOENT);
  auto created = PendingFile::createOpen(directoryOf(target), ".tmp-", mode);
  if (!created) return std::unexpected(created.error());
  if (auto written = writeAll(created->file_, bytes); !written)
    return std::unexpected(written.error());
  return add(std::move(*created), target);
}

std::vector<Result<void>> DurableBatch::flush() {
  std::vector<Result<void>> results(files_.size());
  // All write-back started; each flush now mostly waits for it.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    FileDescriptor& file = files_[i].file_;
    results[i] = ::fdatasync(file.get()) == 0 ? file.close() : systemError(errno);
  }
  return results;
}

Result<void> DurableBatch::rename(std::size_t k) {
  PendingFile& pending = files_.at(k);
  if (pending.path_.empty()) return systemError(ENOENT);
  if (::rename(pending.path_.c_str(), pending.target_.c_str()) != 0) return systemError(errno);
  pending.path_.clear();
  std::string folder = directoryOf(pending.target_);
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

std::vector<Result<void>> DurableBatch::commit() {
  std::vector<Result<void>> results = flush();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (results[i]) results[i] = rename(i);
  }
  flushFolders();
  files_.clear();
  return results;
}

}  // namespace util
