#include "orvanelib/archive/backup_diff.hpp"

#include <git2.h>

#include <memory>

#include "orvanelib/archive/backup_git_parts.hpp"
#include "orvanelib/backup/config_secrets.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace orvcli {

namespace {

// Appends each line of the patch below its file headers (written by the
// caller, named as the archive names the file, not as git would).
int appendLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line,
               void* payload) {
  auto& out = *static_cast<std::string*>(payload);
  switch (line->origin) {
    case GIT_DIFF_LINE_FILE_HDR:
      return 0;
    case GIT_DIFF_LINE_CONTEXT:
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION:
      out += line->origin;
      break;
    default:  // hunk headers and the "\ No newline at end of file" markers
      break;
  }
  out.append(line->content, line->content_len);
  return 0;
}

std::string gitError(std::string_view what) {
  const git_error* error = git_error_last();
  return std::string(what) + ": " + (error != nullptr ? error->message : "unknown error");
}

// The diff of `earlier` and `current` (taken as they are) under the name
// `path`: empty when they are equal. Made by libgit2's patch of two buffers.
util::Result<std::string> unifiedDiff(std::string_view path, std::string_view earlier,
                                      std::string_view current) {
  if (earlier == current) return std::string();
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  options.context_lines = 3;
  options.flags = GIT_DIFF_FORCE_TEXT;
  const std::string oldName = "a/" + std::string(path);
  const std::string newName = "b/" + std::string(path);
  git_patch* raw = nullptr;
  if (git_patch_from_buffers(&raw, earlier.data(), earlier.size(), oldName.c_str(), current.data(),
                             current.size(), newName.c_str(), &options) != 0) {
    return util::errorf("%s", gitError("cannot compare " + std::string(path)));
  }
  std::unique_ptr<git_patch, void (*)(git_patch*)> patch(raw, git_patch_free);
  std::string out = "--- " + oldName + "\n+++ " + newName + "\n";
  if (git_patch_print(patch.get(), appendLine, &out) != 0) {
    return util::errorf("%s", gitError("cannot compare " + std::string(path)));
  }
  return out;
}

}  // namespace

BackupDiff::BackupDiff() : library_(std::make_unique<GitLibrary>()) {}

BackupDiff::~BackupDiff() = default;

void BackupDiff::changed(const std::string& adom, const std::string& device,
                         std::string_view earlier, std::string_view current) {
  const std::string path = adom + "/" + device + ".conf";
  auto diff = unifiedDiff(path, orvlib::redactSecrets(earlier), orvlib::redactSecrets(current));
  if (!diff) {
    // The backup itself is sound; only tonight's summary lacks this device.
    orvlib::log().warning("%s", diff.error());
    return;
  }
  text_ += *diff;
}

void BackupDiff::first(const std::string& adom, const std::string& device) {
  text_ += "new device: " + adom + "/" + device + "\n";
}

void BackupDiff::withoutBasis(const std::string& adom, const std::string& device) {
  text_ += "no intact earlier copy: " + adom + "/" + device + "\n";
}

}  // namespace orvcli
