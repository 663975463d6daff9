// Test support: a git repository read back with libgit2, as git itself
// would see it (for the tests of getConfigs -git).
#pragma once

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testgit {

class GitInspect {
 public:
  explicit GitInspect(const std::filesystem::path& dir) {
    git_libgit2_init();
    EXPECT_EQ(git_repository_open(&repo_, dir.c_str()), 0);
  }
  ~GitInspect() {
    git_repository_free(repo_);
    git_libgit2_shutdown();
  }
  GitInspect(const GitInspect&) = delete;
  GitInspect& operator=(const GitInspect&) = delete;

  // HEAD's commit id, empty while the branch is unborn.
  std::string head() const {
    git_oid id;
    if (git_reference_name_to_id(&id, repo_, "HEAD") != 0) return {};
    return git_oid_tostr_s(&id);
  }
  std::string headBranch() const {
    git_reference* ref = nullptr;
    git_reference_lookup(&ref, repo_, "HEAD");
    std::string name = git_reference_symbolic_target(ref);
    git_reference_free(ref);
    return name;
  }
  std::size_t commits() const {
    git_revwalk* walk = nullptr;
    git_revwalk_new(&walk, repo_);
    std::size_t n = 0;
    if (git_revwalk_push_head(walk) == 0) {
      git_oid id;
      while (git_revwalk_next(&id, walk) == 0) ++n;
    }
    git_revwalk_free(walk);
    return n;
  }
  std::string message() const {
    return field([](git_commit* c) { return git_commit_message(c); });
  }
  std::string author() const {
    return field([](git_commit* c) {
      const git_signature* a = git_commit_author(c);
      return std::string(a->name) + " <" + a->email + ">";
    });
  }
  // The bytes of `path` in the tree of `commit`; nullopt when absent.
  std::optional<std::string> fileAt(const std::string& commit, const std::string& path) const {
    git_object* object = nullptr;
    if (git_revparse_single(&object, repo_, (commit + ":" + path).c_str()) != 0) {
      return std::nullopt;
    }
    auto* blob = reinterpret_cast<git_blob*>(object);
    std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                      static_cast<std::size_t>(git_blob_rawsize(blob)));
    git_object_free(object);
    return bytes;
  }
  // What `git log -p -- path` shows: the contents `path` had in each commit
  // that changed it, newest first.
  std::vector<std::string> history(const std::string& path) const {
    std::vector<std::string> out;
    git_revwalk* walk = nullptr;
    git_revwalk_new(&walk, repo_);
    git_oid id;
    std::optional<std::string> later;
    if (git_revwalk_push_head(walk) == 0) {
      while (git_revwalk_next(&id, walk) == 0) {
        auto bytes = fileAt(git_oid_tostr_s(&id), path);
        if (later && bytes != later) out.push_back(*later);
        later = bytes;
      }
    }
    if (later) out.push_back(*later);
    git_revwalk_free(walk);
    return out;
  }
  std::optional<std::string> file(const std::string& path) const { return fileAt("HEAD", path); }
  // Paths whose working tree or index differ from HEAD (git status).
  std::vector<std::string> dirty() const {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
    git_status_list* list = nullptr;
    git_status_list_new(&list, repo_, &options);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < git_status_list_entrycount(list); ++i) {
      const git_status_entry* entry = git_status_byindex(list, i);
      const git_diff_delta* delta =
          entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;
      out.push_back(delta->new_file.path);
    }
    git_status_list_free(list);
    return out;
  }

 private:
  template <typename F>
  std::string field(F get) const {
    git_object* object = nullptr;
    if (git_revparse_single(&object, repo_, "HEAD") != 0) return {};
    std::string out = get(reinterpret_cast<git_commit*>(object));
    git_object_free(object);
    return out;
  }
  git_repository* repo_ = nullptr;
};

}  // namespace testgit
