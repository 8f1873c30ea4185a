#include "core/raw_log_reader.h"

#include <optional>

#include "core/filter_log_line.h"
#include "platform/utf16.h"

namespace zarn {
namespace {

constexpr size_t kChunkBytes = 8192;  // 4096 characters
// How far past a line end at the other alignment a line end at the line's own alignment is
// still looked for (real lines are shorter than 8 KiB).
constexpr size_t kShiftedLookahead = 64 * 1024;
// A longer stretch without any line end is damage.
constexpr size_t kMaxPiece = 1024 * 1024;

bool IsText(const uint8_t* bytes, size_t size) {
  if (!platform::IsWellFormedUtf16Le(bytes, size)) return false;
  for (size_t i = 0; i + 1 < size; i += 2)
    if (bytes[i] == 0 && bytes[i + 1] == 0) return false;
  return true;
}

bool IsLogLine(const std::string& text) {
  std::optional<FilterLogFields> fields = SplitFilterLogLine(text);
  return fields && ParseFilterLogTime(fields->time);
}

}  // namespace

void RawLogReader::Take(size_t size, bool as_line, bool terminated, RawLogPiece* piece) const {
  const uint8_t* bytes = buffer_.data() + start_;
  piece->offset = offset_;
  piece->size = static_cast<int64_t>(size);
  piece->terminated = terminated;
  piece->line.clear();
  if (as_line && IsText(bytes, size)) {
    piece->kind = RawLogPiece::Kind::kLine;
    piece->line = platform::DecodeUtf16Le(bytes, size);
  } else {
    piece->kind = RawLogPiece::Kind::kDamaged;
  }
}

void RawLogReader::Consume(size_t size) {
  start_ += size;
  offset_ += static_cast<int64_t>(size);
  even_ = 0;
  odd_ = 1;
  if (start_ >= kChunkBytes && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

void RawLogReader::ReadMore() {
  const size_t before = buffer_.size();
  buffer_.resize(before + kChunkBytes);
  size_t got = 0;
  const int rc = file_.Read(buffer_.data() + before, kChunkBytes, &got);
  if (rc != 0) {
    read_error_ = rc;
    got = 0;
  }
  buffer_.resize(before + got);
  if (got == 0) end_of_file_ = true;
}

bool RawLogReader::Next(RawLogPiece* piece) {
  for (;;) {
    const size_t length = buffer_.size() - start_;
    while (even_ + 1 < length && !IsLineEnd(start_ + even_)) even_ += 2;
    const bool aligned_end = even_ + 1 < length;
    const size_t odd_limit = aligned_end ? even_ : length;
    while (odd_ + 1 < odd_limit && !IsLineEnd(start_ + odd_)) odd_ += 2;
    const bool shifted_end = odd_ + 1 < odd_limit;

    if (aligned_end && !shifted_end) {
      Take(even_, true, true, piece);
      Consume(even_ + 2);
      return true;
    }
    if (shifted_end && (aligned_end || end_of_file_ || length - odd_ > kShiftedLookahead)) {
      if (aligned_end || end_of_file_) {
        const size_t end = aligned_end ? even_ : length;
        RawLogPiece whole;
        Take(end, true, aligned_end, &whole);
        if (whole.kind == RawLogPiece::Kind::kLine && IsLogLine(whole.line)) {
          *piece = std::move(whole);
          Consume(aligned_end ? end + 2 : end);
          return true;
        }
      }
      Take(odd_, false, true, piece);
      Consume(odd_ + 2);
      return true;
    }
    if (!aligned_end && !shifted_end && length > kMaxPiece) {
      // The last byte may begin a line end that the next read completes.
      Take(length - 1, false, true, piece);
      Consume(length - 1);
      return true;
    }
    if (!end_of_file_) {
      ReadMore();
      continue;
    }
    // The end of the file with no line end left: the text after the last one.
    if (length == 0) return false;
    Take(length, true, false, piece);
    Consume(length);
    return true;
  }
}

}  // namespace zarn
