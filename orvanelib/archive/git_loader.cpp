// The program's side of the boundary (see git_module.hpp): finds, checks and
// loads the git module once.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "orvanelib/archive/git_module.hpp"
#include "util/file.hpp"

namespace orvcli {

namespace {

// Below the folder above the program's: lib/<multiarch>/zuvedur on Debian.
constexpr const char* kModuleFolder = ZUVEDUR_MODULE_DIR;
constexpr const char* kModuleName = "zuvedur-git.so";
constexpr const char* kEntry = "zuvedurGitModule";

// The module opened and checked as it is on disk, then loaded through the
// descriptor checked: a file swapped in after the check is never loaded.
util::Result<void*> openModule(const std::string& path, uid_t owner) {
  auto opened = util::openRegularFile(path);
  if (!opened) return util::errorf("cannot open the module %s: %s", path, opened.error());
  if (auto trusted = util::checkTrusted("the module", path, opened->info, owner); !trusted) {
    return std::unexpected(trusted.error());
  }
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(opened->file.get());
  void* handle = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return util::errorf("cannot load the module %s: %s", path, why != nullptr ? why : "unknown");
  }
  return handle;
}

}  // namespace

util::Result<std::string> gitModulePath() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::errorf("cannot find the program's own path: %s", ec.message());
  return (program.parent_path().parent_path() / kModuleFolder / kModuleName).string();
}

util::Result<const GitModule*> loadGitModuleFile(const std::string& path, uid_t owner) {
  auto handle = openModule(path, owner);
  if (!handle) return std::unexpected(handle.error());
  // The module stays loaded to the end of the process: what it made may
  // still be in use when its last user goes.
  using Entry = const GitModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(*handle, kEntry));
  if (entry == nullptr) return util::errorf("the module %s has no entry %s", path, kEntry);
  const GitModule* module = entry();
  if (module == nullptr || std::strcmp(module->build, ZUVEDUR_VERSION_TEXT) != 0) {
    return util::errorf("the module %s comes from another build (%s) than the program (%s)", path,
                        module != nullptr ? module->build : "none", ZUVEDUR_VERSION_TEXT);
  }
  return module;
}

util::Result<const GitModule*> loadGitModule() {
  static const util::Result<const GitModule*> loaded = []() -> util::Result<const GitModule*> {
    auto path = gitModulePath();
    if (!path) return std::unexpected(path.error());
    struct stat program {};
    if (::stat("/proc/self/exe", &program) != 0) {
      return util::errorf("cannot find the program's own owner: %s", std::strerror(errno));
    }
    return loadGitModuleFile(*path, program.st_uid);
  }();
  return loaded;
}

}  // namespace orvcli
