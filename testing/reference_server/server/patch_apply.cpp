#include "server/patch_apply.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zarn::refserver {
namespace {

constexpr int64_t kMaxContent = int64_t{1} << 40;

bool ReadLine(const std::string& text, size_t& pos, std::string& line) {
  size_t end = text.find('\n', pos);
  if (end == std::string::npos) return false;
  line = text.substr(pos, end - pos);
  pos = end + 1;
  return true;
}

bool ParseInt(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

struct Entry {
  int64_t offset, type, length;
};

}  // namespace

std::optional<std::string> ApplyPatch(const std::string& base, const std::string& patch,
                                      int64_t expected_size, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<std::string> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  size_t pos = 0;
  std::string line;
  int64_t count = 0;
  if (!ReadLine(patch, pos, line) || !ParseInt(line, count) || count < 1 ||
      count > static_cast<int64_t>(patch.size())) {
    return fail("bad entry count");
  }
  std::vector<Entry> entries;
  int64_t data_total = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (!ReadLine(patch, pos, line)) return fail("header cut short");
    size_t c1 = line.find(':'), c2 = line.find(':', c1 == std::string::npos ? c1 : c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return fail("bad entry line");
    Entry e{};
    if (!ParseInt(line.substr(0, c1), e.offset) ||
        !ParseInt(line.substr(c1 + 1, c2 - c1 - 1), e.type) ||
        !ParseInt(line.substr(c2 + 1), e.length)) {
      return fail("bad entry number");
    }
    if (e.offset < 0 || e.length < 0 || e.offset > kMaxContent || e.length > kMaxContent) {
      return fail("entry out of range");
    }
    if (e.type == 0) {
      data_total += e.length;
    } else if (e.type != 2) {
      return fail("unknown entry type");
    }
    entries.push_back(e);
  }
  if (data_total != static_cast<int64_t>(patch.size() - pos)) return fail("data length mismatch");

  std::string result = base;
  for (const Entry& e : entries) {
    if (e.type == 2) {
      result.resize(static_cast<size_t>(e.offset));
      continue;
    }
    if (static_cast<int64_t>(result.size()) < e.offset + e.length) {
      result.resize(static_cast<size_t>(e.offset + e.length));
    }
    result.replace(static_cast<size_t>(e.offset), static_cast<size_t>(e.length), patch, pos,
                   static_cast<size_t>(e.length));
    pos += static_cast<size_t>(e.length);
  }
  if (static_cast<int64_t>(result.size()) != expected_size) return fail("size mismatch");
  return result;
}

}  // namespace zarn::refserver
