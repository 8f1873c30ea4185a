/*
 * Builds a Blowfish key schedule from one of three sources: the default key, the user's key file,
 * or a named file in the configuration folder. It also writes the user's key file. Key bytes held
 * in memory are wiped with OPENSSL_cleanse as soon as they have been used. Named files must pass
 * IsPlainKeyFileName before any path is built from them, so only files in the configuration folder
 * are reached.
 */
#include "core/data_keys.h"

#include <openssl/crypto.h>

#include <optional>
#include <vector>

#include "core/install_keys.h"
#include "core/install_paths.h"
#include "core/key_file_io.h"
#include "core/counted_log.h"
#include "core/log.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

// Sets the schedule from the first bytes of a Windows-form file path.
bool LoadKeyFromFile(const std::string& windows_path, BF_KEY* schedule) {
  std::optional<std::vector<uint8_t>> bytes = ReadKeyFilePrefix(windows_path, kMaxDataKeyBytes);
  // A missing or empty file is refused; at most kMaxDataKeyBytes are read, so a longer file uses
  // only its first 56 bytes.
  if (!bytes || bytes->empty()) return false;
  BF_set_key(schedule, static_cast<int>(bytes->size()), bytes->data());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return true;
}

// The configuration folder (Windows form), from the file path whose name is "\zarnkey.dat".
std::string ConfigFolder() {
  std::string path = GetConfigFilePath(1);
  return path.substr(0, path.rfind('\\'));
}

}  // namespace

bool IsPlainKeyFileName(const std::string& name) {
  // Any "..", even inside a name such as "a..b", is refused.
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  if (name.find_first_of("\\/:") != std::string::npos) return false;
  // The name must also have a POSIX form.
  return platform::ToPosixName(name).has_value();
}

bool SetDefaultDataKey(BF_KEY* schedule) {
  std::optional<std::vector<uint8_t>> key = LoadDefaultDataKey();
  // A default key of any length other than 56 bytes counts as unavailable.
  if (!key || key->size() != kMaxDataKeyBytes) {
    // Asked for by every restore request: a user may ask as often as they like.
    LogCounted(LOG_ERROR, "no default key",
               "The default data key is unavailable: the installation keys cannot be read");
    return false;
  }
  BF_set_key(schedule, static_cast<int>(key->size()), key->data());
  OPENSSL_cleanse(key->data(), key->size());
  return true;
}

bool LoadUserKeyFile(BF_KEY* schedule) { return LoadKeyFromFile(GetConfigFilePath(1), schedule); }

bool LoadDataKeyFile(const std::string& name, BF_KEY* schedule) {
  if (!IsPlainKeyFileName(name)) {
    LogWarning("Key file name refused: %s", name.c_str());
    return false;
  }
  std::string folder = ConfigFolder();
  if (folder.empty()) return false;
  return LoadKeyFromFile(folder + "\\" + name, schedule);
}

bool WriteUserKeyFile(const std::string& key_text) {
  std::vector<uint8_t> bytes = platform::EncodeUtf16Le(key_text);
  // Pairs the bytes back into units, low byte first; the halving would drop an odd trailing byte.
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  const bool written = WriteUserKeyFile(units);
  OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
  return written;
}

bool WriteUserKeyFile(const std::u16string& key_units) {
  std::string path = GetConfigFilePath(1);
  std::vector<uint8_t> bytes(key_units.size() * 2);
  for (size_t i = 0; i < key_units.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(key_units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(key_units[i] >> 8);
  }
  int error = WriteKeyFile(path, bytes, /*replace=*/true, KeyFileReaders::kGroupWriters);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // Only the path is logged; the key bytes were wiped just before.
  if (error) LogSysError(error, "Cannot write the key file %s", path.c_str());
  return error == 0;
}

}  // namespace zarn
