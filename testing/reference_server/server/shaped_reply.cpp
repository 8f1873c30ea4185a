/*
 * Counts the bytes handed to one reply and aborts the connection at the cut point. Otherwise it
 * writes straight through, or buffers so that split writes always go out in whole pieces, with
 * Finish sending the remainder.
 */
#include "server/shaped_reply.h"

namespace zarn::refserver {

bool ShapedReply::Write(std::string_view bytes) {
  // With >=, reaching cut_at exactly also aborts: cut_at 10, passed 6 and 4 bytes sends all 4,
  // then aborts.
  if (cut_at_ >= 0 && passed_ + static_cast<int64_t>(bytes.size()) >= cut_at_) {
    connection_.WriteAll(bytes.substr(0, static_cast<size_t>(cut_at_ - passed_)));
    connection_.Abort();
    return false;
  }
  passed_ += static_cast<int64_t>(bytes.size());
  if (split_ == 0) return connection_.WriteAll(bytes);
  held_.append(bytes);
  const size_t whole = held_.size() / split_ * split_;
  if (whole == 0) return true;
  const bool sent = connection_.WriteSplit(std::string_view(held_).substr(0, whole), split_);
  held_.erase(0, whole);
  return sent;
}

bool ShapedReply::Finish() {
  const bool sent = held_.empty() || connection_.WriteSplit(held_, split_);
  held_.clear();
  return sent;
}

}  // namespace zarn::refserver
