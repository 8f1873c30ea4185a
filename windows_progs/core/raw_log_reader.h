// Splits the watcher's raw log (UTF-16LE, each line ended by U+000A) into lines, and finds the
// line ends again after damage.
//
// A stray or missing byte (a torn write) shifts every later code unit by one byte; a reader
// that kept to the file's first alignment would lose every later line. Here each line begins
// right after the previous line end, wherever that falls. Where a line end at the other
// alignment comes first, the bytes up to it are a torn line, unless the whole line at the
// current alignment reads as a log line (the shifted end was only two bytes that looked like
// one). Bytes that are no whole line of text (an odd count, a NUL, an unpaired surrogate) are
// reported as damaged.
//
// Reads through a platform::File in chunks; memory stays bounded whatever the file holds.
// One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace zarn {

struct RawLogPiece {
  enum class Kind { kLine, kDamaged };
  Kind kind = Kind::kLine;
  std::string line;        // kLine: the text (UTF-8) without its line end
  bool terminated = true;  // kLine: false for the text after the last line end
  int64_t offset = 0;      // where the piece begins in the file
  int64_t size = 0;        // bytes, without the line end
};

class RawLogReader {
 public:
  explicit RawLogReader(platform::File& file) : file_(file) {}
  RawLogReader(const RawLogReader&) = delete;
  RawLogReader& operator=(const RawLogReader&) = delete;

  // The next piece; false at the end of the file. A read failure ends the file early: what was
  // read before it is still given out, and read_error() tells the errno value.
  bool Next(RawLogPiece* piece);
  int read_error() const { return read_error_; }

 private:
  bool IsLineEnd(size_t at) const { return buffer_[at] == 0x0A && buffer_[at + 1] == 0x00; }
  // Bytes [start_, start_ + size) as a piece; a line only when they are whole text.
  void Take(size_t size, bool as_line, bool terminated, RawLogPiece* piece) const;
  void Consume(size_t size);
  void ReadMore();

  platform::File& file_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;    // the current line begins here in buffer_
  int64_t offset_ = 0;  // ... and here in the file
  size_t even_ = 0;     // next place to look for a line end at the line's own alignment
  size_t odd_ = 1;      // ... and at the other one
  bool end_of_file_ = false;
  int read_error_ = 0;
};

}  // namespace zarn
