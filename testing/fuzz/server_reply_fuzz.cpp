// Replies of the data and web servers. The first byte sets how many bytes each receive brings,
// the second how the reply is read; the rest is what the server sent. The data server's reply is
// read as its commands read it: lines, some of them "error" lines, and counted byte runs whose
// length a line gave; the whole reply is also read as each web-server body.
#include <algorithm>
#include <cstring>
#include <string>

#include "brivane/reply_reader.h"
#include "brivane/server_reply.h"
#include "brivane/socket.h"
#include "core/manifest_reply.h"
#include "core/result_codes.h"
#include "fuzz_support.h"

namespace {

// A connected stream that receives the reply in pieces of a fixed size, then reads as closed.
class ReplyStream : public zarn::Socket {
 public:
  ReplyStream(std::string_view reply, size_t piece) : reply_(reply), piece_(piece) {
    state_ = zarn::SOCKET_STATE_CONNECTED;
  }
  bool Send(const void*, size_t) override { return true; }
  bool Recv(void* buffer, size_t* size) override {
    const size_t n = std::min({*size, piece_, reply_.size()});
    std::memcpy(buffer, reply_.data(), n);
    reply_.remove_prefix(n);
    *size = n;
    return n > 0;
  }
  int RecvNonBlocking(void* buffer, size_t* size) override {
    return Recv(buffer, size) ? zarn::RECV_DATA : zarn::RECV_NOTHING;
  }
  void Close() override { state_ = zarn::SOCKET_STATE_CLOSED; }

 private:
  std::string_view reply_;
  size_t piece_;
};

void ReadAsWebBodies(std::string_view body) {
  (void)zarn::ParseServerReply(body);
  int64_t quota = 0;
  int encryption = 0;
  if (zarn::ParseMachineInfoBody(body, &quota, &encryption) == zarn::RESULT_OK &&
      (encryption < zarn::ENCRYPTION_BUILT_IN_KEY || encryption > zarn::ENCRYPTION_NOT_SET))
    zarn::fuzz::Fail("machine information with an unknown encryption type");
  zarn::ClientVersion latest;
  (void)zarn::ParseVersionInfoBody(body, &latest);
  (void)zarn::IsNewerVersion(latest, zarn::GetClientVersion());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::fuzz::QuietLog();
  zarn::fuzz::InputReader input(data, size);
  const size_t piece = input.Byte() % 64 + 1;
  const uint8_t mode = input.Byte();
  const std::string_view reply = input.Rest();
  ReadAsWebBodies(reply);

  ReplyStream stream(reply, mode & 1 ? zarn::ReplyReader::kReceiveSize : piece);
  zarn::ReplyReader reader(stream);
  const size_t max_line = mode & 2 ? 64 : zarn::kMaxReplyLine;
  for (int lines = 0; lines < 1000; ++lines) {
    std::string line;
    if (reader.ReadLine(&line, max_line) != zarn::RESULT_OK) break;
    if (line.size() > max_line) zarn::fuzz::Fail("a line longer than its limit was read");
    if (zarn::IsErrorReply(line)) {
      std::string text;
      int32_t number = zarn::ParseErrorNumber(line, &text);
      if (number == zarn::RESULT_OK) zarn::fuzz::Fail("an error line read as success");
      continue;
    }
    // A length line announces a counted run, as the manifest and restore replies do.
    int64_t length = 0;
    size_t offset = 0;
    std::string with_end = line + "\n";
    if (zarn::ParseManifestLength(with_end, &length, &offset) != zarn::RESULT_OK) continue;
    if (length < 0 || offset != with_end.size()) zarn::fuzz::Fail("a bad length line accepted");
    std::string bytes;
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, 1 << 20));
    if (reader.ReadBytes(want, &bytes) != zarn::RESULT_OK) break;
    if (bytes.size() != want) zarn::fuzz::Fail("a counted run of another length");
    std::unique_ptr<zarn::Manifest> manifest;
    (void)zarn::ParseManifestReply(bytes, &manifest);
  }
  if (mode & 4) (void)reader.FillNonBlocking();
  return 0;
}
