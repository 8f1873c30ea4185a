// Where the engine's servers are: host names and ports are settings in the product key
// (GetProductKeyPath()), string values "DataServerHost", "WebServerHost", "UpdateHost" and DWORD
// values "DataServerPort", "WebServerPort", "UpdatePort". A missing, empty or out-of-range value
// gives its default (hosts below the reserved ".example" domain, port 443). Read afresh at each
// call; any thread.
#pragma once

#include <string>

namespace zarn {

inline constexpr const char* kDefaultDataServerHost = "data.zarnbackup.example";
inline constexpr const char* kDefaultWebServerHost = "www.zarnbackup.example";
inline constexpr const char* kDefaultUpdateHost = "update.zarnbackup.example";
inline constexpr int kDefaultServerPort = 443;

struct ServerSettings {
  std::string data_host;
  int data_port = kDefaultServerPort;
  std::string web_host;
  int web_port = kDefaultServerPort;
  std::string update_host;
  int update_port = kDefaultServerPort;
};

ServerSettings ReadServerSettings();

}  // namespace zarn
