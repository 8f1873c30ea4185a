// zarnsvc: the service host. Loads the zarnbackup library that sits beside it and calls its
// entry with the host's arguments joined into one command line:
//   zarnsvc            run as the service (started by the service manager or a systemd unit)
//   zarnsvc /f         run the engine in the foreground until Ctrl-C
//   zarnsvc /backup    ask the running engine to start a backup
//   zarnsvc /cancel    ask it to stop the backup and the restore
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

using EntryFunction = int (*)(void*, void*, const char*, int);

std::string OwnFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  std::string text(path, static_cast<size_t>(length));
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  const std::string library = OwnFolder() + "/libzarnbackup.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "zarnsvc: cannot load %s: %s\n", library.c_str(), dlerror());
    return 2;
  }
  auto entry = reinterpret_cast<EntryFunction>(dlsym(handle, "DllWinMain"));
  if (!entry) {
    std::fprintf(stderr, "zarnsvc: %s has no DllWinMain\n", library.c_str());
    return 2;
  }
  const int result = entry(nullptr, handle, command_line.c_str(), 0);
  // The library stays loaded: its threads have all been joined, but unloading buys nothing.
  if (result < 0 || result > 255) {
    if (result > 0) std::fprintf(stderr, "zarnsvc: error %d\n", result);  // 1063: not a service
    return 1;
  }
  return result;
}
