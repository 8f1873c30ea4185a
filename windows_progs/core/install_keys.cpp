#include "core/install_keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <mutex>

#include "core/key_file_io.h"
#include "core/log.h"
#include "platform/file_system.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr size_t kParamKeyLength = 56;
constexpr size_t kParamIvLength = 8;
constexpr size_t kDataKeyLength = 56;
constexpr size_t kMaxKeyFileSize = 4096;

bool IsKeyChar(char c) { return c >= 0x21 && c <= 0x7e; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// n characters drawn uniformly from [first, first + range) by rejection sampling.
bool RandomText(size_t n, char first, int range, std::string* out) {
  const int limit = 256 - 256 % range;
  out->clear();
  while (out->size() < n) {
    unsigned char buffer[64];
    if (RAND_bytes(buffer, sizeof buffer) != 1) return false;
    for (unsigned char b : buffer) {
      if (b >= limit) continue;
      out->push_back(static_cast<char>(first + b % range));
      if (out->size() == n) break;
    }
  }
  return true;
}

// The keys in a file, or nullopt; the text is wiped after parsing.
std::optional<InstallKeys> ReadKeys(const std::string& path, bool* readable) {
  std::optional<std::vector<uint8_t>> bytes = ReadKeyFilePrefix(path, kMaxKeyFileSize);
  *readable = bytes.has_value();
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  std::optional<InstallKeys> keys = ParseInstallKeys(text);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return keys;
}

struct KeyCache {
  std::mutex lock;
  std::string path;                 // location the keys were read from
  std::optional<InstallKeys> keys;  // valid when path is the current location
  std::string reported_path;        // location whose failure was already logged
};

KeyCache& Cache() {
  static KeyCache* cache = new KeyCache;  // never destroyed: used from late-running threads
  return *cache;
}

}  // namespace

std::string GetInstallKeyFilePath() {
  std::string windows = platform::ToWindowsPath(platform::WindowsFolder()).value_or(std::string());
  while (!windows.empty() && windows.back() == '\\') windows.pop_back();
  return windows + "\\zarnkeys.dat";
}

std::string FormatInstallKeys(const InstallKeys& keys) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "param_key=" + keys.param_key + "\nparam_iv=" + keys.param_iv + "\ndata_key=";
  for (uint8_t b : keys.data_key) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  text += "\n";
  return text;
}

std::optional<InstallKeys> ParseInstallKeys(const std::string& text) {
  InstallKeys keys;
  bool have_key = false, have_iv = false, have_data = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "param_key" && !have_key) {
      if (value.size() != kParamKeyLength) return std::nullopt;
      for (char c : value)
        if (!IsKeyChar(c)) return std::nullopt;
      keys.param_key = value;
      have_key = true;
    } else if (name == "param_iv" && !have_iv) {
      if (value.size() != kParamIvLength) return std::nullopt;
      for (char c : value)
        if (!IsDigit(c)) return std::nullopt;
      keys.param_iv = value;
      have_iv = true;
    } else if (name == "data_key" && !have_data) {
      if (value.size() != 2 * kDataKeyLength) return std::nullopt;
      for (size_t i = 0; i < value.size(); i += 2) {
        int hi = HexValue(value[i]), lo = HexValue(value[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        keys.data_key.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      have_data = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_key || !have_iv || !have_data) return std::nullopt;
  return keys;
}

bool CreateInstallKeys() {
  const std::string path = GetInstallKeyFilePath();
  bool readable = false;
  if (ReadKeys(path, &readable)) return true;
  if (readable) {
    LogError("The key file %s is not valid; it was left as it is", path.c_str());
    return false;
  }

  std::string folder = path.substr(0, path.rfind('\\'));
  platform::CurrentFileSystem().CreateFolders(folder, 0755);
  InstallKeys keys;
  keys.data_key.resize(kDataKeyLength);
  if (!RandomText(kParamKeyLength, 0x21, 94, &keys.param_key) ||
      !RandomText(kParamIvLength, '0', 10, &keys.param_iv) ||
      RAND_bytes(keys.data_key.data(), static_cast<int>(keys.data_key.size())) != 1) {
    LogError("Cannot generate the installation keys");
    return false;
  }
  std::string text = FormatInstallKeys(keys);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  int error = WriteKeyFile(path, bytes, /*replace=*/false);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  OPENSSL_cleanse(keys.param_key.data(), keys.param_key.size());
  OPENSSL_cleanse(keys.data_key.data(), keys.data_key.size());
  // Another installer may have written it a moment ago.
  if (error == EEXIST && ReadKeys(path, &readable)) return true;
  if (error) {
    LogSysError(error, "Cannot write the key file %s", path.c_str());
    return false;
  }
  return true;
}

std::optional<InstallKeys> LoadInstallKeys() {
  const std::string path = GetInstallKeyFilePath();
  KeyCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.keys && cache.path == path) return cache.keys;

  bool readable = false;
  std::optional<InstallKeys> keys = ReadKeys(path, &readable);
  if (!keys) {
    if (cache.reported_path != path) {
      cache.reported_path = path;
      LogError(readable ? "The key file %s is not valid; enciphered settings cannot be used"
                        : "Cannot read the key file %s; enciphered settings cannot be used",
               path.c_str());
    }
    return std::nullopt;
  }
  cache.path = path;
  cache.keys = keys;
  cache.reported_path.clear();
  return keys;
}

std::string GetParamKey() {
  std::optional<InstallKeys> keys = LoadInstallKeys();
  return keys ? keys->param_key : std::string();
}

std::string GetParamIv() {
  std::optional<InstallKeys> keys = LoadInstallKeys();
  return keys ? keys->param_iv : std::string();
}

}  // namespace zarn
