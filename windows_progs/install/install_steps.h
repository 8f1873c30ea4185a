// What installing the client on a machine sets up, below the system root: the configuration,
// data, Windows and private temporary folders with their modes, the settings key with ConfigPath
// and DataPath, the installation's key file, the trusted CA bundle and the server settings.
// Run as root by the installer (and by the demonstration and tests in a temporary root).
// Running it again keeps what exists: keys in particular are never replaced.
#pragma once

#include <optional>
#include <string>

namespace zarn {

struct InstallOptions {
  // PEM text of the certificate authorities the engine trusts besides its built-in bundle.
  std::optional<std::string> ca_bundle_pem;
  // Server endpoints; unset ones keep their stored or default values.
  std::optional<std::string> data_host, web_host, update_host;
  std::optional<int> data_port, web_port, update_port;
};

// True when every step succeeded; each failure is logged with what it concerned.
bool InstallSystem(const InstallOptions& options);

}  // namespace zarn
