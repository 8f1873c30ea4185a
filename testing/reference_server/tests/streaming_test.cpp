// Contents far larger than the memory the server may use for them: uploaded, checked, patched
// and restored while the program's heap is counted.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "heap_counter.h"
#include "plain_encoder.h"
#include "server/digest.h"
#include "server_fixture.h"

namespace zarn::refserver::testing {
namespace {

constexpr int64_t kBlock = 4608;
constexpr int64_t kMiB = int64_t{1} << 20;

// A content made a block at a time and never held whole; every block differs, so a block out
// of place changes the digest. Overlays are written over it, and it may be cut or extended
// (with zeros) to another size, as a patch does.
class GeneratedContent {
 public:
  explicit GeneratedContent(int64_t base_size) : base_size_(base_size), size_(base_size) {}

  void Overlay(int64_t offset, std::string bytes) { overlays_.emplace_back(offset, std::move(bytes)); }
  void Resize(int64_t size) { size_ = size; }
  int64_t size() const { return size_; }

  // The bytes [offset, offset + length) of the content.
  std::string Bytes(int64_t offset, int64_t length) const {
    std::string out(static_cast<size_t>(length), '\0');
    const int64_t end = std::min(offset + length, base_size_);
    for (int64_t p = offset; p < end;) {
      // Eight bytes at a time from their position.
      uint64_t x = static_cast<uint64_t>(p / 8) * 0x9E3779B97F4A7C15u + 1;
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9u;
      x ^= x >> 32;
      for (const int64_t group_end = std::min((p / 8 + 1) * 8, end); p < group_end; ++p) {
        out[static_cast<size_t>(p - offset)] = static_cast<char>(x >> (8 * (p % 8)));
      }
    }
    for (const auto& [where, bytes] : overlays_) {
      const int64_t from = std::max(where, offset);
      const int64_t to = std::min(where + static_cast<int64_t>(bytes.size()), offset + length);
      for (int64_t p = from; p < to; ++p) {
        out[static_cast<size_t>(p - offset)] = bytes[static_cast<size_t>(p - where)];
      }
    }
    return out;
  }

  std::string Digest() const {
    Sha0 sha;
    for (int64_t offset = 0; offset < size_; offset += kMiB) {
      const std::string piece = Bytes(offset, std::min(kMiB, size_ - offset));
      sha.Update(piece.data(), piece.size());
    }
    return sha.FinishHex();
  }

 private:
  int64_t base_size_;
  int64_t size_;
  std::vector<std::pair<int64_t, std::string>> overlays_;
};

// Backs the content up whole as `path`, sending each fragment a piece at a time.
std::vector<std::string> BackUpWhole(TestClient& client, const std::string& path,
                                     const GeneratedContent& content,
                                     const std::string& credentials) {
  FileToSend file = WholeFile(path, "", 1);
  file.version.size = content.size();
  file.version.stored_size = content.size();
  file.version.digest = content.Digest();
  const std::string compressed = Compress(ChangeListText("", {file}));
  client.Send("backup\n1.6.4.6:" + credentials + "\n" + std::to_string(compressed.size()) + "\n" +
              compressed);
  std::vector<std::string> replies{client.ReadLine().value_or("<closed>")};
  const size_t length = std::stoul(client.ReadLine().value_or("0"));
  replies.push_back(client.ReadExact(length).value_or("<closed>"));
  const int64_t fragment_size = (content.size() / kBlock) * 512 + (content.size() % kBlock + 8) / 9;
  for (int i = 0; i < 12; ++i) {
    std::string piece = std::to_string(i) + "." + file.version.digest + "\n" +
                        std::to_string(fragment_size) + "\n";
    for (int64_t offset = 0; offset < content.size(); offset += kBlock) {
      piece += EncodePiece(content.Bytes(offset, std::min(kBlock, content.size() - offset)), i);
      if (piece.size() >= 64 * 1024) {
        client.Send(piece);
        piece.clear();
      }
    }
    client.Send(piece);
  }
  replies.push_back(client.ReadLine().value_or("<closed>"));
  client.Send("DONE\n");
  replies.push_back(client.ReadLine().value_or("<closed>"));
  return replies;
}

// Restores one version of path and returns its header line, size and digest, read a piece at
// a time.
std::vector<std::string> RestoreDigest(TestClient& client, const std::string& credentials,
                                       uint32_t when, const std::string& path) {
  const std::string body = std::to_string(when) + "\n" + path;
  client.Send("restore\n" + credentials + "\n" + std::to_string(body.size()) + "\n" + body);
  std::vector<std::string> got{client.ReadLine().value_or("<closed>")};
  const std::string size_line = client.ReadLine().value_or("0");
  got.push_back(size_line);
  Sha0 sha;
  for (int64_t left = std::stoll(size_line); left > 0;) {
    const auto piece = client.ReadExact(static_cast<size_t>(std::min<int64_t>(left, 64 * 1024)));
    if (!piece) break;
    sha.Update(piece->data(), piece->size());
    left -= static_cast<int64_t>(piece->size());
  }
  got.push_back(sha.FinishHex());
  got.push_back(client.ReadLine().value_or("<closed>"));
  return got;
}

TEST_F(ServerTest, LargeContentsStreamInBoundedMemory) {
  RegisterMachine();
  // The server checks a content before it answers: slow under the sanitizers.
  auto client = Connect(server_->data_port(), 120 * 1000);
  // Not a whole number of encoder blocks; a patch edits the middle across a block's end and
  // appends.
  GeneratedContent first(16 * kMiB + 1234);
  const int64_t edit_at = 8 * kMiB + kBlock - 3;
  GeneratedContent second = first;
  second.Overlay(edit_at, "0123456789");
  second.Overlay(first.size(), "tail!");
  second.Resize(first.size() + 5);
  const std::string patch = "3\n" + std::to_string(edit_at) + ":0:10\n" +
                            std::to_string(first.size()) + ":0:5\n" +
                            std::to_string(second.size()) + ":2:0\n0123456789tail!";
  const std::string first_digest = first.Digest(), second_digest = second.Digest();

  const int64_t before = HeapBytesHeld();
  ResetHeapPeak();
  EXPECT_EQ(BackUpWhole(*client, "C:\\big", first, Credentials()),
            (std::vector<std::string>{"backuptime 1700000000", first_digest + "\n", "ack", "OK"}));
  now_ = 1700000100;
  const BackupOutcome patched = Backup(*client, {Patch("C:\\big", patch, second.size(), 2)});
  EXPECT_EQ(patched.acks, std::vector<std::string>{"ack"});
  EXPECT_EQ(patched.done_reply, "OK");
  EXPECT_EQ(RestoreDigest(*client, Credentials(), 1700000000, "C:\\big"),
            (std::vector<std::string>{"C:\\big|1", std::to_string(first.size()), first_digest,
                                      "DONE"}));
  EXPECT_EQ(RestoreDigest(*client, Credentials(), 0, "C:\\big"),
            (std::vector<std::string>{"C:\\big|2", std::to_string(second.size()), second_digest,
                                      "DONE"}));
  // The server reads, checks and sends contents a bounded piece at a time: what it holds is
  // a small part of one content, however large.
  EXPECT_LT(HeapPeak() - before, 8 * kMiB);
}

}  // namespace
}  // namespace zarn::refserver::testing
