// Helpers shared by the restore tests: the data key, enciphering as file preparation stores
// contents, replies in the restore stream's format, and Windows-form paths of test folders.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/blowfish.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/windows_path.h"

namespace zarn::testing {

inline const BF_KEY& TestDataKey() {
  static const BF_KEY key = [] {
    BF_KEY k;
    const std::string secret = "restore test key";
    BF_set_key(&k, static_cast<int>(secret.size()),
               reinterpret_cast<const unsigned char*>(secret.data()));
    return k;
  }();
  return key;
}

// ECB over whole blocks, no padding added.
inline std::string EncipherRaw(const std::string& plain) {
  std::string out = plain;
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(plain.data() + i),
                   reinterpret_cast<unsigned char*>(out.data() + i), &TestDataKey(), BF_ENCRYPT);
  }
  return out;
}

// As stored: padded with p bytes of value p (1 to 8) to whole blocks, then enciphered.
inline std::string Enciphered(const std::string& content) {
  size_t pad = 8 - content.size() % 8;
  return EncipherRaw(content + std::string(pad, static_cast<char>(pad)));
}

// One file of the restore stream.
inline std::string FileReply(const std::string& path, int64_t timestamp, const std::string& data) {
  return path + "|" + std::to_string(timestamp) + "\n" + std::to_string(data.size()) + "\n" + data;
}

inline std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

inline int64_t MTime(const std::string& posix) {
  struct stat st {};
  return lstat(posix.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

}  // namespace zarn::testing
