/*
 * Implements the value helpers of the object model. These cover GUID text both ways and
 * process-wide clipboard format numbers. Item identifier lists are plain malloc'd zero-terminated
 * parsing names, shared by ILCreateFromPath, ILClone, ILFree and SHGetPathFromIDList. The byte
 * layout of a "Shell IDList Array" block is written by EncodeShellIdListArray and read back, with
 * every offset checked against the block size, by DecodeShellIdListArray.
 */
#include "platform/com.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace zarn::com {

std::string GuidText(const GUID& g) {
  char text[40];
  // 38 characters plus the terminator fit in the 40-byte buffer.
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of n hex digits at text[at], or -1.
int64_t Hex(std::string_view text, size_t at, size_t n) {
  int64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexDigit(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

std::optional<GUID> ParseGuid(std::string_view t) {
  // The fixed positions are braces at 0 and 37 and dashes at 9, 14, 19 and 24, around groups of 8,
  // 4, 4, 4 and 12 hex digits.
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' ||
      t[19] != '-' || t[24] != '-')
    return std::nullopt;
  GUID g;
  int64_t v1 = Hex(t, 1, 8), v2 = Hex(t, 10, 4), v3 = Hex(t, 15, 4);
  if (v1 < 0 || v2 < 0 || v3 < 0) return std::nullopt;
  g.data1 = static_cast<uint32_t>(v1);
  g.data2 = static_cast<uint16_t>(v2);
  g.data3 = static_cast<uint16_t>(v3);
  // The first two data4 bytes come from the fourth group (20, 22). The other six come from the
  // fifth group (25 to 35), skipping the dash at 24.
  const size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    int64_t b = Hex(t, at[i], 2);
    if (b < 0) return std::nullopt;
    g.data4[i] = static_cast<uint8_t>(b);
  }
  return g;
}

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  std::free(medium->global);
  medium->global = nullptr;
  medium->size = 0;
  medium->tymed = 0;
}

uint32_t RegisterClipboardFormat(std::string_view name) {
  // Numbers above the predefined formats, as registered formats get.
  static std::mutex lock;
  static std::map<std::string, uint32_t, std::less<>> formats;
  std::lock_guard<std::mutex> hold(lock);
  auto found = formats.find(name);
  if (found != formats.end()) return found->second;
  // The first new name gets 0xC000 and the next 0xC001. Entries are never removed, so a name keeps
  // its number for the life of the process.
  uint32_t number = 0xC000 + static_cast<uint32_t>(formats.size());
  formats.emplace(std::string(name), number);
  return number;
}

ITEMIDLIST* ILCreateFromPath(std::string_view parsing_name) {
  char* text = static_cast<char*>(std::malloc(parsing_name.size() + 1));
  if (!text) return nullptr;
  std::memcpy(text, parsing_name.data(), parsing_name.size());
  text[parsing_name.size()] = '\0';
  return reinterpret_cast<ITEMIDLIST*>(text);
}

ITEMIDLIST* ILClone(const ITEMIDLIST* list) {
  return list ? ILCreateFromPath(reinterpret_cast<const char*>(list)) : nullptr;
}

void ILFree(ITEMIDLIST* list) { std::free(list); }

std::optional<std::string> SHGetPathFromIDList(const ITEMIDLIST* list) {
  if (!list) return std::nullopt;
  // Only the bytes up to the first zero are read, the terminator ILCreateFromPath writes.
  std::string name = reinterpret_cast<const char*>(list);
  // A drive letter, a colon, then nothing or a backslash: anything else is no file-system item.
  if (name.size() < 2 || name[1] != ':' || !std::isalpha(static_cast<unsigned char>(name[0])) ||
      (name.size() > 2 && name[2] != '\\'))
    return std::nullopt;
  return name;
}

// Layout: count (4 bytes, little endian), count + 1 offsets (4 bytes each, from the block's
// start) of the parent and each item, then the texts, each ended by a zero byte.
std::string EncodeShellIdListArray(const ShellIdListArray& array) {
  const size_t count = array.items.size();
  // The header holds the count plus count + 1 offsets. With one item, parent "C:\" and item "a",
  // it is 12 bytes, the parent text starts at 12 and the item at 16.
  std::string block(4 * (count + 2), '\0');
  auto put = [&block](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(0, static_cast<uint32_t>(count));
  auto add = [&](size_t slot, const std::string& text) {
    // The offset is the block's size before the append, which is exactly where the text starts.
    put(4 * (slot + 1), static_cast<uint32_t>(block.size()));
    block.append(text);
    block.push_back('\0');
  };
  add(0, array.parent);
  for (size_t i = 0; i < count; ++i) add(i + 1, array.items[i]);
  return block;
}

std::optional<ShellIdListArray> DecodeShellIdListArray(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  auto get = [&](size_t at, uint32_t* value) {
    if (at + 4 > size) return false;
    *value = 0;
    // The four bytes are read from the top down, which undoes the little-endian put.
    for (int i = 3; i >= 0; --i) *value = (*value << 8) | bytes[at + i];
    return true;
  };
  uint32_t count = 0;
  // A count above size / 4 cannot have its offset table in the block. Rejecting it before
  // items.resize avoids a huge allocation from a bad block.
  if (!bytes || !get(0, &count) || count > size / 4) return std::nullopt;
  auto text = [&](size_t slot, std::string* out) {
    uint32_t offset = 0;
    // The offset must lie inside the block, and its text must end with a zero byte before the
    // block ends.
    if (!get(4 * (slot + 1), &offset) || offset >= size) return false;
    const void* end = std::memchr(bytes + offset, 0, size - offset);
    if (!end) return false;
    out->assign(reinterpret_cast<const char*>(bytes + offset),
                static_cast<const uint8_t*>(end) - (bytes + offset));
    return true;
  };
  ShellIdListArray array;
  if (!text(0, &array.parent)) return std::nullopt;
  array.items.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!text(i + 1, &array.items[i])) return std::nullopt;
  }
  return array;
}

std::string ItemParsingName(const std::string& parent, const std::string& item) {
  // ("C:\", "a") gives "C:\a" and ("C:\dir", "a") gives "C:\dir\a". With an empty parent (the
  // desktop), the item is already a full name.
  if (parent.empty()) return item;
  if (item.empty()) return parent;
  if (parent.back() == '\\') return parent + item;
  return parent + "\\" + item;
}

}  // namespace zarn::com
