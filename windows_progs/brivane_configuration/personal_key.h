// The personal encryption key as the user gives it: typed text or the first bytes of a file,
// folded into at most 56 UTF-16 code units exactly as keys made on Windows are, so that the same
// text gives the same key on every computer. Toolkit-free; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

inline constexpr size_t kKeyUnits = 56;
inline constexpr size_t kKeyFileBytes = 4096;

// N <= 56 units: unchanged. Longer: unit i is the 16-bit wrapping sum of units i, i + 56,
// i + 112, ... of the text.
std::u16string FoldKeyText(const std::u16string& text);

// The typed key: the field's whole text (UTF-8) as UTF-16 units, every "\n" removed.
std::u16string TypedKeyText(const std::string& utf8);
// A key file's first 4096 bytes as UTF-16LE units (an odd last byte dropped).
std::u16string ImportedKeyText(const std::vector<uint8_t>& bytes);

// Why a key is refused.
enum class KeyProblem {
  kNone,
  kEmptyTyped,     // "Please enter some text to use as a key"
  kNoFile,         // "Please select a file to use as a key"
  kUnreadableFile, // "Failed to open the selected key file"
  kEmptyFile,      // the file holds no whole code unit
};
struct KeyReading {
  KeyProblem problem = KeyProblem::kNone;
  std::u16string key;  // folded
};
KeyReading ReadTypedKey(const std::string& field_text);
// path: a Windows-form path, or a POSIX path from the file chooser.
KeyReading ReadImportedKey(const std::string& path);

}  // namespace zarn
