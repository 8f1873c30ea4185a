// The system root: ZARN_ROOT (default "/") relocates every piece of system state, so tests and
// the demonstration run in a temporary folder. All results are POSIX paths without a trailing
// slash, computed afresh from the environment at each call. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::platform {

std::string SystemRoot();
// The POSIX path of a location below the root ("var/lib/zarn" -> "<root>/var/lib/zarn").
std::string UnderRoot(const std::string& relative);

std::string RegistryFolder();       // var/lib/zarn/registry
std::string WindowsFolder();        // var/lib/zarn/system (what the Windows folder stands for)
std::string DefaultConfigFolder();  // var/lib/zarn/config (what the installer puts in ConfigPath)
std::string DefaultDataFolder();    // var/lib/zarn/data (what the installer puts in DataPath)
std::string PrivateTempFolder();    // var/lib/zarn/tmp, the engine's own (mode 0700)
std::string EngineRecordFolder();   // var/lib/zarn/engine, records only the engine may write (0700)
std::string PipeFolder();           // run/zarn/pipe: the sockets of root's pipes (the engine's)
// run/user/<uid>/zarn: the sockets of the pipes a user's own programs serve; run/user/<uid> is
// the user's runtime folder, which the login manager makes for the user alone.
std::string UserPipeFolder(uint32_t uid);
std::string FilterDevicePath();     // run/zarn/device/ZarnFilter
std::string ServiceStateFolder();   // run/zarn/service

}  // namespace zarn::platform
