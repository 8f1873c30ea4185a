// Shared libraries loaded at run time, and the paths of the running program and of a loaded
// module. Paths are Windows-form. Any thread; one LoadedModule is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zarn::platform {

class LoadedModule {
 public:
  // Loads the library at path with every symbol resolved now and none shared with other
  // modules. Null with *error (the loader's text) when it cannot be loaded.
  static std::unique_ptr<LoadedModule> Load(const std::string& path, std::string* error);
  // Unloads (the system keeps it while something else still holds it), unless kept.
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // The exported function of that name, or null.
  void* Find(const char* name) const;
  // What the module is told it is (its handle).
  void* handle() const { return handle_; }
  const std::string& path() const { return path_; }
  // The module stays loaded for the rest of the process: this object no longer unloads it.
  void KeepLoaded() { keep_ = true; }

 private:
  LoadedModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
  bool keep_ = false;
};

// An exported function of any library the process has loaded already, or null.
void* FindLoadedFunction(const char* name);

// The full path of the running program's file (what the process image was started from).
std::optional<std::string> ProgramPath();
// The full path of the loaded file that holds the code or data at address.
std::optional<std::string> ModulePathOf(const void* address);

}  // namespace zarn::platform
