/*
 * Turns a personal key given as typed text or as a key file into UTF-16 units. Typed text has its
 * newlines removed, and a file is cut to its first 4096 bytes. Both are then passed to
 * FoldKeyText. The Read functions return a KeyProblem instead of a key when the input is empty,
 * absent or unreadable.
 */
#include "brivane_configuration/personal_key.h"

#include <algorithm>

#include "core/key_file_io.h"
#include "core/log.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

// The first max_bytes of bytes as UTF-16LE units; an odd last byte is dropped.
std::u16string Utf16LeUnits(const std::vector<uint8_t>& bytes, size_t max_bytes) {
  // Example: 4097 bytes are capped at 4096 and give 2048 units. Five bytes give 2 units, and the
  // fifth byte is dropped.
  const size_t size = std::min(bytes.size(), max_bytes) / 2;
  std::u16string units(size, u'\0');
  for (size_t i = 0; i < size; ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return units;
}

}  // namespace

std::u16string FoldKeyText(const std::u16string& text) {
  const size_t n = text.size();
  if (n <= kKeyUnits) return text;
  // Example with n = 120: there are 3 rounds, and unit 10 sums text[10] and text[66]. The third
  // index, 122, is out of range and is skipped by the check below.
  const size_t rounds = n / kKeyUnits + 1;
  std::u16string key(kKeyUnits, u'\0');
  for (size_t i = 0; i < kKeyUnits; ++i) {
    // The 16-bit sum wraps modulo 65536.
    uint16_t sum = 0;
    for (size_t j = 0; j < rounds; ++j) {
      const size_t at = i + kKeyUnits * j;
      if (at < n) sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(text[at]));
    }
    key[i] = static_cast<char16_t>(sum);
  }
  return key;
}

std::u16string TypedKeyText(const std::string& utf8) {
  std::string text;
  text.reserve(utf8.size());
  for (char c : utf8)
    if (c != '\n') text += c;
  const std::vector<uint8_t> bytes = platform::EncodeUtf16Le(text);
  // The whole typed text folds: the 4096-byte cap is for key files only.
  return Utf16LeUnits(bytes, bytes.size());
}

std::u16string ImportedKeyText(const std::vector<uint8_t>& bytes) {
  return Utf16LeUnits(bytes, kKeyFileBytes);
}

KeyReading ReadTypedKey(const std::string& field_text) {
  KeyReading reading;
  const std::u16string text = TypedKeyText(field_text);
  // Text made only of newlines, such as "\n\n", becomes empty here and is refused.
  if (text.empty()) reading.problem = KeyProblem::kEmptyTyped;
  else reading.key = FoldKeyText(text);
  return reading;
}

KeyReading ReadImportedKey(const std::string& path) {
  KeyReading reading;
  if (path.empty()) {
    reading.problem = KeyProblem::kNoFile;
    return reading;
  }
  std::string windows_path = path;
  // A path starting with "/" is taken as POSIX and converted. A failed conversion is reported as
  // an unreadable file.
  if (!path.empty() && path[0] == '/') {
    std::optional<std::string> converted = platform::ToWindowsPath(path);
    if (!converted) {
      reading.problem = KeyProblem::kUnreadableFile;
      return reading;
    }
    windows_path = *converted;
  }
  std::optional<std::vector<uint8_t>> bytes;
  {
    // Log output is held back for the read, and a failure is reported through the problem code
    // instead.
    ScopedLogSuppressor quiet;
    bytes = ReadKeyFilePrefix(windows_path, kKeyFileBytes, KeyFileLinks::kAny);
  }
  if (!bytes) {
    reading.problem = KeyProblem::kUnreadableFile;
    return reading;
  }
  const std::u16string text = ImportedKeyText(*bytes);
  // A one-byte file gives no whole unit and is refused as empty.
  if (text.empty()) reading.problem = KeyProblem::kEmptyFile;
  else reading.key = FoldKeyText(text);
  return reading;
}

}  // namespace zarn
