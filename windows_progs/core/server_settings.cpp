/*
 * Reads where the data, web and update servers are from the product key. Each host and port is
 * read and defaulted on its own, so one bad value only changes its own field.
 */
#include "core/server_settings.h"

#include "core/install_paths.h"
#include "core/log.h"
#include "platform/registry.h"

namespace zarn {
namespace {

std::string Host(const char* name, const char* fallback) {
  ScopedLogSuppressor quiet;
  std::string value =
      platform::ReadRegString(GetProductKeyPath(), name).value_or(std::string());
  return value.empty() ? fallback : value;
}

int Port(const char* name) {
  ScopedLogSuppressor quiet;
  uint32_t value = platform::ReadRegDword(GetProductKeyPath(), name).value_or(0);
  // A missing value and a stored zero both give 0 here, so either one gives the default port, as
  // does anything above 65535, such as 70000.
  return value == 0 || value > 65535 ? kDefaultServerPort : static_cast<int>(value);
}

}  // namespace

ServerSettings ReadServerSettings() {
  ServerSettings s;
  s.data_host = Host("DataServerHost", kDefaultDataServerHost);
  s.data_port = Port("DataServerPort");
  s.web_host = Host("WebServerHost", kDefaultWebServerHost);
  s.web_port = Port("WebServerPort");
  s.update_host = Host("UpdateHost", kDefaultUpdateHost);
  s.update_port = Port("UpdatePort");
  return s;
}

}  // namespace zarn
