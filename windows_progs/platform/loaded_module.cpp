/*
 * Wraps dlopen handles for libraries named by Windows-form paths. Each path is converted to POSIX
 * form before loading, and the paths reported back are converted to Windows form.
 */
#include "platform/loaded_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "platform/windows_path.h"

namespace zarn::platform {

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, std::string* error) {
  std::optional<std::string> posix = ToPosixPath(path);
  // A path with no POSIX form fails before the loader is asked.
  if (!posix) {
    if (error) *error = "not a path: " + path;
    return nullptr;
  }
  void* handle = dlopen(posix->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    // dlerror can return null; then the error text names the path instead.
    if (error) *error = text ? text : "cannot load " + path;
    return nullptr;
  }
  return std::unique_ptr<LoadedModule>(new LoadedModule(handle, path));
}

LoadedModule::~LoadedModule() {
  if (!keep_) dlclose(handle_);
}

void* LoadedModule::Find(const char* name) const { return dlsym(handle_, name); }

// Searches the global scope only, so libraries opened by Load with RTLD_LOCAL are not found here.
// Use Find on those.
void* FindLoadedFunction(const char* name) { return dlsym(RTLD_DEFAULT, name); }

std::optional<std::string> ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink writes no terminator, so the length n bounds the string.
  if (n <= 0) return std::nullopt;
  return ToWindowsPath(std::string_view(buffer, static_cast<size_t>(n)));
}

std::optional<std::string> ModulePathOf(const void* address) {
  Dl_info info{};
  // A relative or missing file name yields nullopt. realpath then resolves links and dot entries
  // before the conversion.
  if (dladdr(address, &info) == 0 || !info.dli_fname || info.dli_fname[0] != '/')
    return std::nullopt;
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return std::nullopt;
  return ToWindowsPath(resolved);
}

}  // namespace zarn::platform
