/*
 * Holds received bytes in buffer_, with start_ marking the first one not yet consumed: consuming
 * only moves start_, and the consumed front is dropped just before the next receive appends.
 * ReadLine and ReadBytes serve from Buffered() and call Fill only when it runs short, so bytes
 * past a line stay for the next call.
 */
#include "brivane/reply_reader.h"

#include "brivane/socket.h"
#include "core/result_codes.h"

namespace zarn {

void ReplyReader::Consume(size_t count) {
  // Clamped to what is buffered: consuming more than is held only empties the buffer.
  start_ += count < buffer_.size() - start_ ? count : buffer_.size() - start_;
  // Emptied once all is consumed, so MakeRoom then has nothing to move.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

size_t ReplyReader::MakeRoom() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kReceiveSize);
  return old;
}

int32_t ReplyReader::Fill() {
  const size_t old = MakeRoom();
  size_t size = kReceiveSize;
  bool ok = stream_.Recv(buffer_.data() + old, &size);
  // Cut back to what arrived; a failed receive adds nothing.
  buffer_.resize(old + (ok ? size : 0));
  return ok && size > 0 ? RESULT_OK : RESULT_RECEIVE_FAILED;
}

int ReplyReader::FillNonBlocking() {
  const size_t old = MakeRoom();
  size_t size = kReceiveSize;
  int result = stream_.RecvNonBlocking(buffer_.data() + old, &size);
  buffer_.resize(old + (result == RECV_DATA ? size : 0));
  return result;
}

int32_t ReplyReader::ReadLine(std::string* line, size_t max_length) {
  line->clear();
  // How far the buffer was already searched, so each pass looks only at the new bytes.
  size_t searched = 0;
  for (;;) {
    std::string_view pending = Buffered();
    size_t end = pending.find('\n', searched);
    if (end != std::string_view::npos) {
      // Example: max_length 4 takes "abcd\n" (end 4) but refuses "abcde\n" (end 5).
      if (end > max_length) return RESULT_BAD_REPLY;
      line->assign(pending.substr(0, end));
      Consume(end + 1);
      return RESULT_OK;
    }
    // With no line end among more than max_length bytes, any later one would lie beyond the limit.
    if (pending.size() > max_length) return RESULT_BAD_REPLY;
    searched = pending.size();
    int32_t result = Fill();
    if (result != RESULT_OK) return result;
  }
}

int32_t ReplyReader::ReadBytes(size_t count, std::string* out) {
  while (count > 0) {
    std::string_view pending = Buffered();
    if (pending.empty()) {
      int32_t result = Fill();
      if (result != RESULT_OK) return result;
      continue;
    }
    size_t take = pending.size() < count ? pending.size() : count;
    out->append(pending.substr(0, take));
    Consume(take);
    count -= take;
  }
  return RESULT_OK;
}

}  // namespace zarn
