// The installation's secrets: the parameter cipher's key text and vector and the default data
// key. They are generated once per installation (CreateInstallKeys, run by the installer as root)
// into the key file "zarnkeys.dat" in the Windows folder, mode 0640, group "zarn", and read from
// there by every program; no key is compiled into a program.
//
// File format (ASCII, one "name=value" per line, any order, each name once):
//   param_key=<56 printable ASCII characters, no space>
//   param_iv=<8 decimal digits>
//   data_key=<112 lower-case hexadecimal digits: 56 bytes>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

struct InstallKeys {
  std::string param_key;          // only its first 16 bytes key the parameter cipher
  std::string param_iv;           // used as its 8 ASCII bytes
  std::vector<uint8_t> data_key;  // 56 bytes
};

// Windows-form path of the key file: "<Windows folder>\zarnkeys.dat".
std::string GetInstallKeyFilePath();

// Writes a key file with fresh random keys unless a valid one already exists (values stored
// with the old keys must stay readable after a reinstall). False, with an error logged, when the
// file cannot be written or an existing file is not a valid key file (it is left alone).
bool CreateInstallKeys();

// The keys from the key file, read once per process (and again when the file's location
// changes). nullopt when the file is missing, unreadable or malformed; that is logged as an error
// once per location, and nothing that needs the keys may then go on as if they were known.
std::optional<InstallKeys> LoadInstallKeys();

// The 56-character key text and the 8-character vector text; empty when the keys are unavailable.
std::string GetParamKey();
std::string GetParamIv();

// The file format (exposed for tests and the installer's checks).
std::string FormatInstallKeys(const InstallKeys& keys);
std::optional<InstallKeys> ParseInstallKeys(const std::string& text);

}  // namespace zarn
