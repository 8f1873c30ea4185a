// The installation's secrets: the parameter cipher's key text and vector and the default data
// key. They are generated once per installation (CreateInstallKeys, run by the installer as
// root), never compiled into a program, and kept in two files of the Windows folder, each
// readable only by the programs that need it:
//   "zarnkeys.dat", mode 0640, group "zarn": the parameter cipher's key and vector, with which
//     every program, the members' configuration and status programs included, reads and writes
//     the account's enciphered settings (its user name and password);
//   "zarndatakey.dat", mode 0600, root's alone: the default data key, with which only the engine
//     enciphers and deciphers file contents.
//
// File format (ASCII, one "name=value" per line, any order, each name once):
//   zarnkeys.dat:     param_key=<56 printable ASCII characters, no space>
//                     param_iv=<8 decimal digits>
//   zarndatakey.dat:  data_key=<112 lower-case hexadecimal digits: 56 bytes>
// An installation made before the data key had a file of its own holds the data_key line in
// "zarnkeys.dat" too; CreateInstallKeys moves it, unchanged, to "zarndatakey.dat".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

struct InstallKeys {
  std::string param_key;  // only its first 16 bytes key the parameter cipher
  std::string param_iv;   // used as its 8 ASCII bytes
};

// Windows-form paths of the key files: "<Windows folder>\zarnkeys.dat" and
// "<Windows folder>\zarndatakey.dat".
std::string GetInstallKeyFilePath();
std::string GetDataKeyFilePath();

// Makes both key files as described above: fresh random keys where there are none, the data key
// of an older "zarnkeys.dat" moved to its own file (and that line removed), existing keys kept
// (values stored with them must stay readable after a reinstall). A missing data key file beside
// an existing "zarnkeys.dat" gets a fresh key, with the warning "The data key file %s was
// missing; files backed up with the old key cannot be restored". False, with an error logged,
// when a file cannot be written, an existing file is not a valid key file (it is left alone), or
// the two files hold different data keys (both are left alone).
bool CreateInstallKeys();

// The parameter cipher's keys from "zarnkeys.dat", read once per process (and again when the
// file's location changes). nullopt when the file is missing, unreadable or malformed; that is
// logged as an error once per location, and nothing that needs the keys may then go on as if
// they were known.
std::optional<InstallKeys> LoadInstallKeys();

// The 56-byte default data key from "zarndatakey.dat" (the engine's; other accounts cannot read
// it). nullopt, not logged, when the file is missing, unreadable or malformed. Read at each call.
std::optional<std::vector<uint8_t>> LoadDefaultDataKey();

// The 56-character key text and the 8-character vector text; empty when the keys are unavailable.
std::string GetParamKey();
std::string GetParamIv();

// The file formats (exposed for tests and the installer's checks). ParseInstallKeys also takes an
// older file's data_key line (checked, then dropped).
std::string FormatInstallKeys(const InstallKeys& keys);
std::optional<InstallKeys> ParseInstallKeys(const std::string& text);
std::string FormatDataKey(const std::vector<uint8_t>& data_key);
std::optional<std::vector<uint8_t>> ParseDataKey(const std::string& text);

}  // namespace zarn
