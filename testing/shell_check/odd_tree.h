// The folder of unusual names that shell_check_prepare backs up and the end-to-end check brings
// back: a name that is not UTF-8, a name holding DEL, a file whose path's Windows form passes
// 11 KiB (Latin-1 folder names, three bytes each in that form), and ordinary files beside them.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "engine_session.h"

namespace zarn::testing {

inline constexpr char kOddFolder[] = "odd";
inline constexpr char kLatin1Name[] = "caf\xE9.txt";
inline constexpr char kDelName[] = "del\x7F.txt";
inline constexpr size_t kDeepWindowsForm = 11 * 1024;

// The deep file's path below the odd folder of sample, so that its Windows form passes
// kDeepWindowsForm.
inline std::string DeepFile(const std::filesystem::path& sample) {
  std::string relative = "deep";
  while (demo::WindowsForm(sample / kOddFolder / relative).size() < kDeepWindowsForm) {
    relative += "/" + std::string(100, '\xE9');
  }
  return relative + "/far.txt";
}

// The odd folder's files, relative to it, with their contents.
inline std::map<std::string, demo::Bytes> OddTree(const std::filesystem::path& sample) {
  std::map<std::string, demo::Bytes> tree = {
      {kLatin1Name, "a Latin-1 name\n"},
      {kDelName, "a name holding DEL\n"},
      {DeepFile(sample), demo::PseudoRandom(20000, 6)},
  };
  for (const char* plain : {"a.txt", "b.txt", "c.txt", "z.txt"}) {
    tree[plain] = std::string("ordinary ") + plain + "\n";
  }
  return tree;
}

}  // namespace zarn::testing
