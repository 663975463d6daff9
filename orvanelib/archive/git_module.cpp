// The module's side of the boundary (see git_module.hpp): the history and
// the diff behind the module's table, and its one entry point.
#include "orvanelib/archive/git_module.hpp"

#include <git2.h>

#include <utility>

#include "orvanelib/archive/backup_git_parts.hpp"

namespace orvcli {

namespace {

// Passes each call with its arguments unchanged to the one BackupGit it owns; callers reach it
// through the virtual functions of GitHistory.
class LinkedHistory final : public GitHistory {
 public:
  explicit LinkedHistory(BackupGit git) : git_(std::move(git)) {}
  util::Result<void> useServer(const std::string& host, const std::string& serial) override {
    return git_.useServer(host, serial);
  }
  const std::string& directory() const override { return git_.directory(); }
  void expect(std::size_t devices) override { git_.expect(devices); }
  util::Result<void> stage(const std::string& adom, const std::string& device,
                           std::string_view content, const std::string& metadata) override {
    return git_.stage(adom, device, content, metadata);
  }
  std::optional<std::string> headConfig(const std::string& adom,
                                        const std::string& device) override {
    return git_.headConfig(adom, device);
  }
  util::Result<void> stage(const std::string& adom, const std::string& device,
                           std::string_view content, const std::string& metadata,
                           const BackupGit::BlobId& id) override {
    return git_.stage(adom, device, content, metadata, id);
  }
  util::Result<BackupGit::BlobId> blobIdOf(std::string_view content) override {
    return BackupGit::blobIdOf(content);
  }
  bool sameAsHead(const std::string& adom, const std::string& device,
                  const BackupGit::BlobId& id) override {
    return git_.sameAsHead(adom, device, id);
  }
  util::Result<BackupGit::CommitResult> commit(std::time_t when, std::size_t failed) override {
    return git_.commit(when, failed);
  }

 private:
  BackupGit git_;
};

// Appends each line of the patch below its file headers (written by the
// caller, named as the archive names the file, not as git would).
int appendLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line,
               void* payload) {
  auto& out = *static_cast<std::string*>(payload);
  switch (line->origin) {
    // Zero lets git_patch_print go on to the next line; another value would stop it and make
    // unifiedDiff report a failure.
    case GIT_DIFF_LINE_FILE_HDR:
      return 0;
    case GIT_DIFF_LINE_CONTEXT:
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION:
      // libgit2 keeps the mark apart from the content, and these three origins are the marks
      // themselves: an added line "x" comes out as "+x".
      out += line->origin;
      break;
    default:  // hunk headers and the "\ No newline at end of file" markers
      break;
  }
  out.append(line->content, line->content_len);
  return 0;
}

// Must run right after the call that failed: a later libgit2 call on the same thread may replace
// the last error. The message is copied into the returned string.
std::string gitError(std::string_view what) {
  const git_error* error = git_error_last();
  return std::string(what) + ": " + (error != nullptr ? error->message : "unknown error");
}

class LinkedDiffer final : public GitDiffer {
 public:
  util::Result<std::string> unifiedDiff(std::string_view path, std::string_view earlier,
                                        std::string_view current) override {
    // Without this, equal texts would give the two header lines with no hunk below them instead of
    // an empty string.
    if (earlier == current) return std::string();
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.context_lines = 3;
    // Contents with NUL bytes are compared line by line too; libgit2 would otherwise take them for
    // binary and give no lines.
    options.flags = GIT_DIFF_FORCE_TEXT;
    const std::string oldName = "a/" + std::string(path);
    const std::string newName = "b/" + std::string(path);
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, earlier.data(), earlier.size(), oldName.c_str(),
                               current.data(), current.size(), newName.c_str(), &options) != 0) {
      return util::errorf("%s", gitError("cannot compare " + std::string(path)));
    }
    // Owns the patch from here on, so both returns below free it.
    std::unique_ptr<git_patch, void (*)(git_patch*)> patch(raw, git_patch_free);
    std::string out = "--- " + oldName + "\n+++ " + newName + "\n";
    if (git_patch_print(patch.get(), appendLine, &out) != 0) {
      return util::errorf("%s", gitError("cannot compare " + std::string(path)));
    }
    return out;
  }

 private:
  // Not called by name: as a member it is built before the first unifiedDiff and destroyed after
  // the last.
  GitLibrary library_;
};

// The repository moves out of the result into the history, which the caller then owns; a failure
// to open is passed on as it came.
util::Result<std::unique_ptr<GitHistory>> openHistory(const std::string& dir) {
  auto opened = BackupGit::open(dir);
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<LinkedHistory>(std::move(*opened));
}

std::unique_ptr<GitDiffer> newDiffer() { return std::make_unique<LinkedDiffer>(); }

}  // namespace

// The table is built on the first call and kept from then on, so both this reference and the entry
// point's pointer lead to the same one. loadGitModuleFile compares its version text before handing
// it on.
const GitModule& linkedGitModule() {
  static const GitModule module{ZUVEDUR_VERSION_TEXT, openHistory, newDiffer};
  return module;
}

}  // namespace orvcli

// What the program's loader looks up: the module's table.
extern "C" __attribute__((visibility("default"))) const orvcli::GitModule* zuvedurGitModule() {
  return &orvcli::linkedGitModule();
}
