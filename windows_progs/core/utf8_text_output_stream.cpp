#include "core/utf8_text_output_stream.h"

#include <algorithm>

namespace zarn {
namespace {

// The largest value that a sequence of k bytes may not carry (it fits a shorter form).
constexpr uint64_t kOverlongLimit[8] = {0, 0, 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};

int LeadingOnes(unsigned char byte) {
  int count = 0;
  while (count < 8 && (byte & (0x80 >> count))) ++count;
  return count;
}

}  // namespace

Utf8TextOutputStream::Utf8TextOutputStream(size_t initial_capacity)
    : capacity_(initial_capacity) {
  text_.reserve(initial_capacity);
}

size_t Utf8TextOutputStream::Write(const void* data, size_t n) {
  size_t need = text_.size() + n;
  if (need > capacity_) {
    capacity_ = std::max(need, capacity_ + capacity_ / 2);
    text_.reserve(capacity_);
  }
  // The block is all or nothing: remember where it started.
  const size_t start_length = text_.size();
  const uint64_t start_value = value_;
  const int start_class = length_class_;
  const int start_expected = expected_;
  unsigned char start_pending[sizeof pending_];
  std::copy(std::begin(pending_), std::end(pending_), start_pending);
  auto refuse = [&] {
    text_.resize(start_length);
    value_ = start_value;
    length_class_ = start_class;
    expected_ = start_expected;
    std::copy(std::begin(start_pending), std::end(start_pending), pending_);
    return size_t{0};
  };

  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t ascii_from = 0;  // start of the current run of plain bytes, appended in one go
  size_t i = 0;
  for (; i < n; ++i) {
    unsigned char byte = bytes[i];
    if (byte == 0) break;
    if (expected_ == 0 && byte < 0x80) continue;
    text_.append(reinterpret_cast<const char*>(bytes + ascii_from), i - ascii_from);
    ascii_from = i + 1;
    if (expected_ == 0) {
      int k = LeadingOnes(byte);
      if (k < 2 || k > 7) return refuse();  // a continuation byte, or 0xFF
      length_class_ = k;
      expected_ = k - 1;
      value_ = k == 7 ? 0 : (byte & (0xFF >> (k + 1)));
      pending_[0] = byte;
      continue;
    }
    if ((byte & 0xC0) != 0x80) return refuse();
    pending_[length_class_ - expected_] = byte;
    value_ = value_ << 6 | (byte & 0x3F);
    if (--expected_ == 0) {
      if (value_ <= kOverlongLimit[length_class_]) return refuse();
      text_.append(reinterpret_cast<const char*>(pending_), static_cast<size_t>(length_class_));
      length_class_ = 0;
      value_ = 0;
    }
  }
  if (ascii_from < i) text_.append(reinterpret_cast<const char*>(bytes + ascii_from), i - ascii_from);
  return n;
}

}  // namespace zarn
