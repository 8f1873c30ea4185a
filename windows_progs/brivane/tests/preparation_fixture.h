// Shared pieces of the preparation tests: a temporary installation (root, registry, data
// folder), an idle user, a fixed data key, and helpers to open and list files.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/last_input.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"

namespace zarn::testing {

inline std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

inline std::string RandomContent(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string Windows(const std::string& posix) {
  std::optional<std::string> w = platform::ToWindowsPath(posix);
  EXPECT_TRUE(w.has_value()) << posix;
  return w.value_or("");
}

inline std::string Posix(const std::string& windows) {
  std::optional<std::string> p = platform::ToPosixPath(windows);
  EXPECT_TRUE(p.has_value()) << windows;
  return p.value_or("");
}

inline std::unique_ptr<platform::File> OpenOrDie(const std::string& windows_path) {
  std::unique_ptr<platform::File> file;
  platform::OpenOptions options;
  EXPECT_EQ(platform::CurrentFileSystem().Open(windows_path, options, &file), 0) << windows_path;
  return file;
}

class PreparationTest : public ::testing::Test {
 protected:
  PreparationTest() : use_idle_(idle_) {
    static const unsigned char kKeyBytes[] = "a data key for the tests";
    BF_set_key(&key_, sizeof kKeyBytes - 1, kKeyBytes);
  }

  // A file in the data folder's sibling "files" folder; its Windows-form path.
  std::string MakeFile(const std::string& name, const std::string& content) {
    const std::string posix = data_.root().Under("home/user/" + name);
    WriteFileOrDie(posix, content);
    return Windows(posix);
  }

  std::set<std::string> TempFolderNames() const {
    std::set<std::string> names;
    std::vector<platform::DirEntry> entries;
    platform::CurrentFileSystem().ListFolder(Windows(platform::PrivateTempFolder()), &entries);
    for (const auto& e : entries) names.insert(e.name);
    return names;
  }

  TempDataFolder data_;
  platform::FakeLastInput idle_{int64_t{3600000}};
  platform::ScopedLastInputOverride use_idle_;
  BF_KEY key_;
};

}  // namespace zarn::testing
