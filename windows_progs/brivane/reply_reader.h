// Reads a data-server reply from a stream in lines and counted byte runs, buffering what a
// receive brings beyond the current line, so a line split over several receives still reads
// whole and bytes after it are not lost. Used by the data-server commands. One thread at a time;
// not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brivane/server_reply.h"

namespace zarn {

class Socket;

class ReplyReader {
 public:
  static constexpr size_t kReceiveSize = 8192;

  explicit ReplyReader(Socket& stream) : stream_(stream) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next line without its "\n" (a "\r" before it is kept). RESULT_OK;
  // RESULT_RECEIVE_FAILED when the stream fails or ends before the line end; RESULT_BAD_REPLY
  // when no line end comes within max_length bytes.
  int32_t ReadLine(std::string* line, size_t max_length = kMaxReplyLine);
  // Exactly count bytes, appended to *out. RESULT_OK or RESULT_RECEIVE_FAILED.
  int32_t ReadBytes(size_t count, std::string* out);
  // One receive appended to the buffer. RESULT_OK with at least one new byte, or
  // RESULT_RECEIVE_FAILED (failure, stop request, or the peer closed).
  int32_t Fill();
  // One receive without waiting (Socket::RecvNonBlocking): RECV_DATA, RECV_NOTHING, RECV_ERROR.
  int FillNonBlocking();

  // Bytes received and not yet consumed.
  std::string_view Buffered() const { return std::string_view(buffer_).substr(start_); }
  void Consume(size_t count);

 private:
  // Drops the consumed bytes and appends kReceiveSize bytes of room; returns where it starts.
  size_t MakeRoom();
  Socket& stream_;
  std::string buffer_;
  size_t start_ = 0;
};

}  // namespace zarn
