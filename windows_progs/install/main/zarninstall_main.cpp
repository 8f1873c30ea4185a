// zarninstall: sets up the client's system state below the system root (ZARN_ROOT, default "/").
//   zarninstall [--ca-bundle FILE] [--data-server HOST:PORT] [--web-server HOST:PORT]
//               [--update-host HOST:PORT] [--service-host PATH [--service-unit UNIT]]
//               [--config-application PATH]
//   zarninstall --remove-service      removes the backup service's registration
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "install/install_steps.h"

namespace {

// Splits at the last colon, so "h:1:443" gives host "h:1" and port 443. An empty host, a tail that
// is not all digits, or a port outside 1..65535 fails and leaves both outputs untouched.
bool SplitHostPort(const std::string& text, std::optional<std::string>* host, std::optional<int>* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  // An empty tail leaves end on the terminator with value 0, which the range check then rejects.
  long value = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<int>(value);
  return true;
}

// Status 2 marks misuse, apart from 1 for a failed step.
int Usage() {
  std::fprintf(stderr,
               "usage: zarninstall [--ca-bundle FILE] [--data-server HOST:PORT] "
               "[--web-server HOST:PORT] [--update-host HOST:PORT]\n"
               "                   [--service-host PATH [--service-unit UNIT]] "
               "[--config-application PATH]\n"
               "       zarninstall --remove-service\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // This option counts only as the sole argument. Among others it reaches the loop, which does not
  // know it, and ends in Usage.
  if (argc == 2 && std::string(argv[1]) == "--remove-service")
    return zarn::UninstallService() ? 0 : 1;
  zarn::InstallOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so a last option without one is misuse.
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--ca-bundle") {
      std::ifstream in(value, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "zarninstall: cannot read %s\n", value.c_str());
        return 1;
      }
      std::ostringstream text;
      // The whole file is read in binary; its content is not checked here.
      text << in.rdbuf();
      options.ca_bundle_pem = text.str();
    } else if (arg == "--data-server") {
      if (!SplitHostPort(value, &options.data_host, &options.data_port)) return Usage();
    } else if (arg == "--web-server") {
      if (!SplitHostPort(value, &options.web_host, &options.web_port)) return Usage();
    } else if (arg == "--update-host") {
      if (!SplitHostPort(value, &options.update_host, &options.update_port)) return Usage();
    } else if (arg == "--service-host") {
      // A repeated option overwrites its earlier value.
      options.service_host = value;
    } else if (arg == "--service-unit") {
      options.service_unit = value;
    } else if (arg == "--config-application") {
      options.config_application = value;
    } else {
      return Usage();
    }
  }
  // A unit alone has no service host to register with, so it is rejected only after every argument
  // was read.
  if (options.service_unit && !options.service_host) return Usage();
  return zarn::InstallSystem(options) ? 0 : 1;
}
