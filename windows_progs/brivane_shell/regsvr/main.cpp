// regsvr32.exe [/u] MODULE: registers an in-process server (or with /u removes its registration)
// by loading it and calling DllRegisterServer (DllUnregisterServer). The module path is a POSIX
// path; the exit status is 0 or the server's error code (1 when it cannot be loaded).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com_runtime.h"
#include "platform/windows_path.h"

int main(int argc, char** argv) {
  bool unregister = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: regsvr32.exe [/u] MODULE\n");
    return 2;
  }
  char resolved[4096];
  std::optional<std::string> windows =
      zarn::platform::ToWindowsPath(realpath(path.c_str(), resolved) ? resolved : path.c_str());
  if (!windows) {
    std::fprintf(stderr, "regsvr32.exe: %s: not a usable path\n", path.c_str());
    return 1;
  }
  std::string error;
  auto server = zarn::platform::InprocServer::Load(*windows, &error);
  if (!server) {
    std::fprintf(stderr, "regsvr32.exe: %s\n", error.c_str());
    return 1;
  }
  const zarn::com::HRESULT result = unregister ? server->UnregisterServer() : server->RegisterServer();
  // The process ends now: the module stays mapped, so its process-wide state (made to last until
  // the process ends) is not cut loose by an unload just before.
  server->DetachAndKeep();
  if (result != 0) {
    std::fprintf(stderr, "regsvr32.exe: %s of %s failed with %d\n",
                 unregister ? "unregistration" : "registration", path.c_str(), result);
  }
  return result == 0 ? 0 : (result > 0 && result < 256 ? result : 1);
}
