#include "server/patch_apply.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "server/content_file.h"

namespace zarn::refserver {
namespace {

constexpr int64_t kPiece = 64 * 1024;
// Header lines are three numbers at most.
constexpr size_t kMaxLine = 128;

// The patch's lines, read a piece at a time.
class PatchLines {
 public:
  PatchLines(const PatchBytes& read, int64_t size) : read_(read), size_(size) {}

  // The next line without its "\n"; false at the end of the patch, on a line that does not end
  // within kMaxLine bytes, or when the patch cannot be read.
  bool Next(std::string* line) {
    for (;;) {
      const size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos && end - start_ <= kMaxLine) {
        line->assign(buffer_, start_, end - start_);
        start_ = end + 1;
        return true;
      }
      if (end != std::string::npos || buffer_.size() - start_ > kMaxLine || loaded_ == size_) {
        return false;
      }
      const int64_t length = std::min(kPiece, size_ - loaded_);
      const uint8_t* bytes = read_(loaded_, length);
      if (bytes == nullptr) return false;
      buffer_.erase(0, start_);
      start_ = 0;
      buffer_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
      loaded_ += length;
    }
  }

  // Where the bytes after the last line returned begin.
  int64_t position() const { return loaded_ - static_cast<int64_t>(buffer_.size() - start_); }

 private:
  const PatchBytes& read_;
  const int64_t size_;
  std::string buffer_;
  size_t start_ = 0;
  int64_t loaded_ = 0;
};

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

// Reads the header, handing each entry to on_entry; sets *data_start to where the blocks'
// bytes begin. Nullptr, or the reason the header is malformed.
const char* ReadHeader(const PatchBytes& read, int64_t patch_size,
                       const std::function<void(const Entry&)>& on_entry, int64_t* data_start) {
  PatchLines lines(read, patch_size);
  std::string line;
  int64_t count = 0;
  if (!lines.Next(&line) || !ParseInt(line, count) || count < 1 || count > patch_size) {
    return "bad entry count";
  }
  for (int64_t i = 0; i < count; ++i) {
    if (!lines.Next(&line)) return "header cut short";
    size_t c1 = line.find(':'), c2 = line.find(':', c1 == std::string::npos ? c1 : c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return "bad entry line";
    Entry e{};
    if (!ParseInt(line.substr(0, c1), e.offset) ||
        !ParseInt(line.substr(c1 + 1, c2 - c1 - 1), e.type) ||
        !ParseInt(line.substr(c2 + 1), e.length)) {
      return "bad entry number";
    }
    if (e.offset < 0 || e.length < 0 || e.offset > kMaxContentBytes ||
        e.length > kMaxContentBytes) {
      return "entry out of range";
    }
    if (e.type != 0 && e.type != 2) return "unknown entry type";
    on_entry(e);
  }
  *data_start = lines.position();
  return nullptr;
}

}  // namespace

bool ApplyPatch(VersionLayout& layout, int source, int64_t patch_size, const PatchBytes& read,
                int64_t expected_size, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  // The whole header is checked, and the result's size worked out, before the layout changes.
  int64_t data_total = 0;
  int64_t size = layout.size();
  int64_t data_start = 0;
  const char* malformed = ReadHeader(
      read, patch_size,
      [&](const Entry& e) {
        if (e.type == 2) {
          size = e.offset;
        } else {
          data_total += e.length;
          size = std::max(size, e.offset + e.length);
        }
      },
      &data_start);
  if (malformed != nullptr) return fail(malformed);
  if (data_total != patch_size - data_start) return fail("data length mismatch");
  if (size != expected_size) return fail("size mismatch");
  int64_t data = data_start;
  malformed = ReadHeader(
      read, patch_size,
      [&](const Entry& e) {
        if (e.type == 2) {
          layout.Resize(e.offset);
        } else {
          layout.Write(e.offset, e.length, source, data);
          data += e.length;
        }
      },
      &data_start);
  return malformed == nullptr || fail("the patch cannot be read again");
}

std::optional<std::string> ApplyPatch(const std::string& base, const std::string& patch,
                                      int64_t expected_size, std::string* why) {
  VersionLayout layout(0, static_cast<int64_t>(base.size()));
  const PatchBytes read = [&patch](int64_t offset, int64_t) {
    return reinterpret_cast<const uint8_t*>(patch.data()) + offset;
  };
  if (!ApplyPatch(layout, 1, static_cast<int64_t>(patch.size()), read, expected_size, why)) {
    return std::nullopt;
  }
  std::string result;
  for (const auto& [start, run] : layout.runs()) {
    if (run.source == VersionLayout::kZeros) {
      result.append(static_cast<size_t>(run.length), '\0');
    } else {
      result.append(run.source == 0 ? base : patch, static_cast<size_t>(run.offset),
                    static_cast<size_t>(run.length));
    }
  }
  return result;
}

}  // namespace zarn::refserver
