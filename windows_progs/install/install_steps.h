// What installing the client on a machine sets up, below the system root: the configuration,
// data, Windows and private temporary folders with their modes, the settings key with ConfigPath
// and DataPath, the parameters' key (which members of group zarn write), the installation's key
// file, the trusted CA bundle, the server settings and the registration of the backup service.
// Run as root by the installer (and by the demonstration and tests in a temporary root).
// Running it again keeps what exists: keys in particular are never replaced.
#pragma once

#include <optional>
#include <string>

namespace zarn {

// The name the engine runs under as a service.
inline constexpr char kInstalledServiceName[] = "ZarnBackup";

struct InstallOptions {
  // PEM text of the certificate authorities the engine trusts besides its built-in bundle.
  std::optional<std::string> ca_bundle_pem;
  // Server endpoints; unset ones keep their stored or default values.
  std::optional<std::string> data_host, web_host, update_host;
  std::optional<int> data_port, web_port, update_port;
  // The service host (a POSIX path) to register the backup service with, and the systemd unit
  // that runs the same host. A new registration starts automatically; an existing one keeps its
  // start type, which the installer's own calls decide.
  std::optional<std::string> service_host;
  std::optional<std::string> service_unit;
  // The configuration program (a POSIX path) that the status program opens.
  std::optional<std::string> config_application;
};

// True when every step succeeded; each failure is logged with what it concerned.
bool InstallSystem(const InstallOptions& options);

// Removes the backup service's registration (and the start of its unit at boot); true also
// when it was not registered. Stop the service first: a running host goes on.
bool UninstallService();

}  // namespace zarn
