/*
 * Creates, parses and loads the two key files. ParseLines validates every line into KeyLines,
 * ReadLines reads a bounded prefix of a file into it, and WriteText writes through WriteKeyFile;
 * buffers that held key text are wiped with OPENSSL_cleanse. CreateInstallKeys settles the data
 * key file, through EnsureDataKeyFile, before it writes the installation key file. LoadInstallKeys
 * caches the parameter keys per path under a mutex. On both creation paths EEXIST is taken to mean
 * another writer won, and the file is read again.
 */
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
// Reads stop at this many bytes, so a file's lines must fit within them to be parsed whole.
constexpr size_t kMaxKeyFileSize = 4096;

// Printable ASCII without space gives 94 characters, the range RandomText draws param_key from
// (first 0x21, range 94).
bool IsKeyChar(char c) { return c >= 0x21 && c <= 0x7e; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case hexadecimal is rejected; FormatDataKey writes lower case only.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// n characters drawn uniformly from [first, first + range) by rejection sampling.
bool RandomText(size_t n, char first, int range, std::string* out) {
  // Bytes at or above limit are discarded so that every value in the range has equal odds. For
  // range 94 the limit is 256 - 68 = 188; for range 10 it is 250.
  const int limit = 256 - 256 % range;
  out->clear();
  while (out->size() < n) {
    unsigned char buffer[64];
    if (RAND_bytes(buffer, sizeof buffer) != 1) return false;
    for (unsigned char b : buffer) {
      if (b >= limit) continue;
      out->push_back(static_cast<char>(first + b % range));
      // The rest of the current random buffer is left unused once n characters are drawn.
      if (out->size() == n) break;
    }
  }
  return true;
}

// Every line of a key file: known names, each at most once, with valid values.
struct KeyLines {
  std::optional<std::string> param_key;
  std::optional<std::string> param_iv;
  std::optional<std::vector<uint8_t>> data_key;
  ~KeyLines() {
    if (param_key) OPENSSL_cleanse(param_key->data(), param_key->size());
    if (data_key) OPENSSL_cleanse(data_key->data(), data_key->size());
  }
};

// Blank lines and a trailing CR are ignored. Any line without '=', with an unknown name or with a
// repeated name falls through to the final else and fails the whole parse, as does a value of the
// wrong length or characters.
bool ParseLines(const std::string& text, KeyLines* out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // On the last line end + 1 can pass text.size(), which ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "param_key" && !out->param_key) {
      if (value.size() != kParamKeyLength) return false;
      for (char c : value)
        if (!IsKeyChar(c)) return false;
      out->param_key = value;
    } else if (name == "param_iv" && !out->param_iv) {
      if (value.size() != kParamIvLength) return false;
      for (char c : value)
        if (!IsDigit(c)) return false;
      out->param_iv = value;
    } else if (name == "data_key" && !out->data_key) {
      // Two hex digits make one byte, decoded as hi * 16 + lo; for example "3f" gives 63.
      if (value.size() != 2 * kDataKeyLength) return false;
      std::vector<uint8_t> key;
      for (size_t i = 0; i < value.size(); i += 2) {
        int hi = HexValue(value[i]), lo = HexValue(value[i + 1]);
        if (hi < 0 || lo < 0) return false;
        key.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      out->data_key = std::move(key);
    } else {
      return false;
    }
    // The line and value hold secret text and are wiped before the next line is read.
    OPENSSL_cleanse(line.data(), line.size());
    OPENSSL_cleanse(value.data(), value.size());
  }
  return true;
}

// The lines of a key file, or false; *readable tells whether the file could be read at all.
// The text is wiped after parsing.
bool ReadLines(const std::string& path, KeyLines* out, bool* readable) {
  std::optional<std::vector<uint8_t>> bytes = ReadKeyFilePrefix(path, kMaxKeyFileSize);
  *readable = bytes.has_value();
  if (!bytes) return false;
  std::string text(bytes->begin(), bytes->end());
  const bool parsed = ParseLines(text, out);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return parsed;
}

// Both parameter values make an installation key file, even when an older data_key line is present
// too.
bool IsInstallKeyFile(const KeyLines& lines) { return lines.param_key && lines.param_iv; }
// A data key file holds a data_key line and nothing else.
bool IsDataKeyFile(const KeyLines& lines) {
  return lines.data_key && !lines.param_key && !lines.param_iv;
}

// The text is taken by value so that this copy can be wiped here once written.
int WriteText(const std::string& path, std::string text, bool replace, KeyFileReaders readers) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  int error = WriteKeyFile(path, bytes, replace, readers);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return error;
}

// One per process and shared by all threads; every field is read and written only under lock.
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

// The key of the data key file, which is first written with key_if_none when there is none
// (*written then true). nullopt, logged, when it cannot be written or is not a valid key file.
std::optional<std::vector<uint8_t>> EnsureDataKeyFile(const std::string& path,
                                                      const std::vector<uint8_t>& key_if_none,
                                                      bool* written) {
  *written = false;
  // At most two passes. The second runs only after a write failed with EEXIST, to read the file
  // another writer just made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    KeyLines there;
    bool readable = false;
    if (ReadLines(path, &there, &readable) && IsDataKeyFile(there)) return there.data_key;
    // A file that exists but is not a pure data key file is never overwritten.
    if (readable) {
      LogError("The key file %s is not valid; it was left as it is", path.c_str());
      return std::nullopt;
    }
    if (attempt > 0) break;
    // With replace false, a file that appeared in the meantime is not overwritten; the code
    // expects EEXIST in that case.
    const int error = WriteText(path, FormatDataKey(key_if_none), false, KeyFileReaders::kOwnerOnly);
    if (error == 0) {
      *written = true;
      return key_if_none;
    }
    if (error != EEXIST) {
      LogSysError(error, "Cannot write the key file %s", path.c_str());
      return std::nullopt;
    }
    // Another installer may have written it a moment ago.
  }
  // Reached only when the write found a file that the second pass still could not read.
  LogSysError(EEXIST, "Cannot write the key file %s", path.c_str());
  return std::nullopt;
}

}  // namespace

std::string GetInstallKeyFilePath() {
  // Trailing backslashes are stripped so that the file name is joined with exactly one. With no
  // Windows folder known, the result is "\zarnkeys.dat".
  std::string windows = platform::ToWindowsPath(platform::WindowsFolder()).value_or(std::string());
  while (!windows.empty() && windows.back() == '\\') windows.pop_back();
  return windows + "\\zarnkeys.dat";
}

std::string GetDataKeyFilePath() {
  std::string path = GetInstallKeyFilePath();
  // Replaces what follows the last backslash, so both key files share one folder.
  return path.substr(0, path.rfind('\\') + 1) + "zarndatakey.dat";
}

std::string FormatInstallKeys(const InstallKeys& keys) {
  return "param_key=" + keys.param_key + "\nparam_iv=" + keys.param_iv + "\n";
}

std::optional<InstallKeys> ParseInstallKeys(const std::string& text) {
  KeyLines lines;
  if (!ParseLines(text, &lines) || !IsInstallKeyFile(lines)) return std::nullopt;
  return InstallKeys{*lines.param_key, *lines.param_iv};
}

std::string FormatDataKey(const std::vector<uint8_t>& data_key) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "data_key=";
  for (uint8_t b : data_key) {
    // The high nibble comes first: byte 0xa5 gives "a5".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  text += "\n";
  return text;
}

std::optional<std::vector<uint8_t>> ParseDataKey(const std::string& text) {
  KeyLines lines;
  if (!ParseLines(text, &lines) || !IsDataKeyFile(lines)) return std::nullopt;
  return lines.data_key;
}

bool CreateInstallKeys() {
  const std::string path = GetInstallKeyFilePath();
  KeyLines found;
  bool readable = false;
  // A missing or unreadable file leads to fresh keys. A readable but invalid file is left
  // untouched and fails the call.
  const bool valid = ReadLines(path, &found, &readable) && IsInstallKeyFile(found);
  if (!valid && readable) {
    LogError("The key file %s is not valid; it was left as it is", path.c_str());
    return false;
  }

  std::string folder = path.substr(0, path.rfind('\\'));
  platform::CurrentFileSystem().CreateFolders(folder, 0755);
  // The data key: the one of its own file, else an older installation's, else a new one. Its own
  // file comes first: the older file loses its line only once the key is safe elsewhere.
  const std::vector<uint8_t>* older = valid && found.data_key ? &*found.data_key : nullptr;
  std::vector<uint8_t> fresh(kDataKeyLength);
  // Random bytes are drawn only when no older data key exists to move.
  if (!older && RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    LogError("Cannot generate the installation keys");
    return false;
  }
  bool written = false;
  std::optional<std::vector<uint8_t>> data_key =
      EnsureDataKeyFile(GetDataKeyFilePath(), older ? *older : fresh, &written);
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!data_key) return false;
  // The keys differ when a data key file already existed holding another key than the older
  // line's.
  const bool differ = older && *data_key != *older;
  OPENSSL_cleanse(data_key->data(), data_key->size());
  if (differ) {
    LogError("The key files %s and %s hold different data keys; they were left as they are",
             path.c_str(), GetDataKeyFilePath().c_str());
    return false;
  }
  // A valid file without a data_key line needs no rewrite, so the keys stored with it stay
  // readable.
  if (valid && !older) {
    if (written) {
      LogWarning("The data key file %s was missing; files backed up with the old key cannot be "
                 "restored",
                 GetDataKeyFilePath().c_str());
    }
    return true;
  }

  InstallKeys keys;
  // A valid file is rewritten with its own keys minus the data_key line, replacing it; otherwise
  // fresh keys are drawn.
  if (valid) {
    keys = InstallKeys{*found.param_key, *found.param_iv};
  } else if (!RandomText(kParamKeyLength, 0x21, 94, &keys.param_key) ||
             !RandomText(kParamIvLength, '0', 10, &keys.param_iv)) {
    LogError("Cannot generate the installation keys");
    return false;
  }
  int error = WriteText(path, FormatInstallKeys(keys), /*replace=*/valid, KeyFileReaders::kGroup);
  OPENSSL_cleanse(keys.param_key.data(), keys.param_key.size());
  // Another installer may have written it a moment ago.
  if (error == EEXIST) {
    KeyLines again;
    // A valid file written by someone else counts as success; an invalid one falls through to the
    // error below.
    if (ReadLines(path, &again, &readable) && IsInstallKeyFile(again)) return true;
  }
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
  // Cached keys are returned only while the computed path still equals the one they were read
  // from.
  if (cache.keys && cache.path == path) return cache.keys;

  KeyLines lines;
  bool readable = false;
  if (!ReadLines(path, &lines, &readable) || !IsInstallKeyFile(lines)) {
    if (cache.reported_path != path) {
      cache.reported_path = path;
      LogError(readable ? "The key file %s is not valid; enciphered settings cannot be used"
                        : "Cannot read the key file %s; enciphered settings cannot be used",
               path.c_str());
    }
    return std::nullopt;
  }
  cache.path = path;
  cache.keys = InstallKeys{*lines.param_key, *lines.param_iv};
  // Cleared so that a later failure at this path is logged again.
  cache.reported_path.clear();
  return cache.keys;
}

std::optional<std::vector<uint8_t>> LoadDefaultDataKey() {
  KeyLines lines;
  bool readable = false;
  // Unlike LoadInstallKeys, this has no cache and logs nothing on failure.
  if (!ReadLines(GetDataKeyFilePath(), &lines, &readable) || !IsDataKeyFile(lines)) {
    return std::nullopt;
  }
  return lines.data_key;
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
