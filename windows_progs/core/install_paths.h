// Where the installation keeps things: the settings key, the configuration and data folders
// (registry values ConfigPath and DataPath, written at install) and the fixed names of the shared
// files inside them. Every call reads the registry afresh. Results are Windows-form paths; when
// the key or value is missing the folder part is empty and the bare "\name" is returned.
#pragma once

#include <string>

namespace zarn {

std::string GetProductKeyPath();        // "HKLM\Software\Zarn"
std::string GetConfigPathValueName();   // "ConfigPath"
std::string GetDataPathValueName();     // "DataPath"
std::string GetParamsPath();            // "HKLM\Software\Zarn\params"

// 0 "\zarnconf.dat" (ConfigurationStore), 1 "\zarnkey.dat" (UserKeyFile); other: "".
std::string GetConfigFilePath(int index);
// 0 "\zarnstate.dat", 1 "\zarn.log", 2 "\zarnlog.dat", 3 "\changes.dat", 4 "\filter_raw.log",
// 5 "\zarncache.dat", 6 "\zarnmap.dat", 7 the data folder itself; other: "".
std::string GetDataFilePath(int index);
// 0 Windows folder + "\zarn.flt", 1 the Windows folder itself; other: "".
std::string GetFilterListPath(int index);

}  // namespace zarn
