// Takes the bytes of a decompressed manifest as they arrive and keeps the text they form,
// checking the UTF-8 on the way. A sequence cut between two writes is carried over to the next.
//
// What a write accepts: bytes below 0x80; a lead byte with k leading one bits (k = 2 to 7)
// followed by k - 1 continuation bytes 10xxxxxx, whose value is not an overlong form. A zero
// byte ends the block: the bytes behind it are dropped, the block still counts as taken. A
// block with an invalid sequence adds nothing and is refused (0 taken); the text from earlier
// blocks stays. One stream per load, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn {

class Utf8TextOutputStream {
 public:
  // What Length reports: the total length is not known in advance.
  static constexpr int64_t kInvalidOffset = -1;

  explicit Utf8TextOutputStream(size_t initial_capacity);
  Utf8TextOutputStream(const Utf8TextOutputStream&) = delete;
  Utf8TextOutputStream& operator=(const Utf8TextOutputStream&) = delete;

  // Appends the block's text: n when taken, 0 when the block holds an invalid sequence.
  size_t Write(const void* data, size_t n);
  // The length of the text so far, in bytes.
  int64_t Tell() const { return static_cast<int64_t>(text_.size()); }
  int64_t Length() const { return kInvalidOffset; }
  // The text so far (UTF-8). A sequence still waiting for continuation bytes is not part of it.
  const std::string& GetText() const { return text_; }
  std::string TakeText() { return std::move(text_); }
  // True while the last write ended inside a sequence.
  bool HasUnfinishedSequence() const { return expected_ > 0; }

 private:
  std::string text_;
  size_t capacity_;
  // The sequence a write left unfinished: its bytes so far, its length class and how many
  // continuation bytes are still expected (0 between sequences).
  uint64_t value_ = 0;
  int length_class_ = 0;
  int expected_ = 0;
  unsigned char pending_[7] = {};
};

}  // namespace zarn
