// The test key is a Blowfish schedule made with the deprecated low-level calls.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "brivane/blowfish_ecb.h"
#include "brivane/restore_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "brivane/read_rights_record.h"
#include "brivane/server_connection.h"
#include "core/machine_id.h"
#include "core/message_queue.h"
#include "core/pipe_message.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"
#include "platform/file_system.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"
#include "restore_test_support.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "test_server.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::Enciphered;
using testing::EncipherRaw;
using testing::FileReply;
using testing::LogCapture;
using testing::MTime;
using testing::ReadFileOrDie;
using testing::TempRoot;
using testing::TestConnection;
using testing::TestServer;
using testing::Win;
using testing::WriteFileOrDie;

// The seed fixes the bytes, so each test's content is reproducible. Each char takes the low byte
// of one 32-bit draw.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// TestServer runs Serve on each connection. Script loads the reply and request end that Serve
// reads under mutex_. Run restores the items through a ServerConnection to it, and status_
// collects what the restore posts.
class RestoreFilesTest : public ::testing::Test {
 protected:
  // Serves one restore exchange per connection: reads the request up to its last item, then
  // sends the scripted reply.
  void Serve(TestConnection& connection) {
    // The server thread copies the script under the lock, because the test thread may rewrite it
    // in Script for the next Run.
    std::string end, reply;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      end = end_;
      reply = reply_;
    }
    // The request ends without a line end, so reading up to the last path is how the server knows
    // the request is complete.
    std::string request = connection.ReadUntil(end);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(request);
    }
    connection.Write(reply);
  }
  void Script(const std::string& reply, const RestoreItemArray& items) {
    std::lock_guard<std::mutex> guard(mutex_);
    reply_ = reply;
    for (const RestoreItem& item : items) {
      // The request lists only items not yet restored, so end_ ends up as the last such item's
      // manifest path, where the request stops.
      if (!item.IsRestored()) end_ = item.GetManifestPath();
    }
  }
  int32_t Run(RestoreItemArray& items, const std::string& reply,
              const platform::UserIdentity* requester = nullptr,
              const std::string& machine_id = "M-1") {
    // The reply is scripted before connecting, so Serve never sees a stale end_ or reply_.
    Script(reply, items);
    ServerConnection connection("localhost", server_.port(), false, "localhost", server_.port(),
                                false, true);
    // A null requester is the case the tests call "root asks". The default machine id "M-1" is not
    // this machine's, so no recorded mode applies and files get 0600.
    return RestoreFiles(connection, "alice", "pw", machine_id, items, testing::TestDataKey(),
                        &status_, requester);
  }
  std::string Home(const std::string& relative) const { return root_.Under("home/" + relative); }
  RestoreItem Item(const std::string& manifest_path, const std::string& target, int64_t size,
                   bool overwrite = false, uint32_t attributes = 0) const {
    // The fifth and sixth RestoreItem arguments are 0 here. The sixth is the version time, as
    // Version below shows, so 0 asks for no particular version.
    return RestoreItem(manifest_path, Win(Home(target)), size, overwrite, 0, 0, attributes);
  }
  // Drains the status queue: the codes posted, and what the progress notices add up to.
  std::vector<uint32_t> Codes(int64_t* progress_bytes = nullptr) {
    std::vector<uint32_t> codes;
    int64_t progress = 0;
    while (status_.Front() != nullptr) {
      std::unique_ptr<PipeMessageBase> message = status_.Pop();
      codes.push_back(message->FrameCode());
      // Progress notices carry byte amounts, which are summed so a test can compare them with the
      // content written.
      if (codes.back() == MSG_RESTORE_PROGRESS) progress += static_cast<PipeMessage&>(*message).amount;
    }
    if (progress_bytes != nullptr) *progress_bytes = progress;
    return codes;
  }
  bool TempFolderEmpty() const {
    const std::string restore = platform::PrivateTempFolder() + "/restore";
    std::error_code error;
    // A missing restore folder also counts as empty. The error_code keeps is_empty from throwing
    // when the folder is absent.
    return fs::is_empty(restore, error) || !fs::exists(restore);
  }

  TempRoot root_;
  LogCapture log_;
  MessageQueue status_;
  std::mutex mutex_;
  std::string end_, reply_;
  std::vector<std::string> requests_;
  // server_ is declared last, so it is built after, and destroyed before, the mutex and strings
  // that Serve uses from its thread.
  TestServer server_{nullptr, [this](TestConnection& c) { Serve(c); }};
};

TEST(DecipherBlocksTest, MatchesTheLibraryForEveryLengthAndLeavesTheRemainder) {
  const BF_KEY& key = testing::TestDataKey();
  // 77 bytes is nine whole blocks plus 5, so every length from 0 to 77 covers both whole blocks
  // and a partial tail.
  const std::string cipher = RandomBytes(8 * 9 + 5, 7);
  for (size_t length = 0; length <= cipher.size(); ++length) {
    std::string expected = cipher;
    for (size_t i = 0; i + 8 <= length; i += 8) {
      auto* block = reinterpret_cast<unsigned char*>(expected.data() + i);
      BF_ecb_encrypt(block, block, &key, BF_DECRYPT);
    }
    std::string got = cipher;
    DecipherBlocks(key, reinterpret_cast<const uint8_t*>(cipher.data()),
                   reinterpret_cast<uint8_t*>(got.data()), length);
    // DecipherBlocks must match BF_ecb_encrypt's decryption for each whole 8-byte block within
    // length. It must leave the length % 8 trailing bytes, and everything past length, as the
    // ciphertext.
    ASSERT_EQ(got, expected) << length;
  }
}

TEST_F(RestoreFilesTest, RestoresByteIdenticalFilesWithTheirTimes) {
  // Spans many receive buffers and more than one write batch.
  const std::string large = RandomBytes(300 * 1024 + 5, 1);
  // Ciphertext that spells protocol words must be read as content.
  const std::string tricky_cipher = "DONE\nkeepalive\nDONE\nwxyz";
  std::string tricky_plain = tricky_cipher;
  // Deciphering the raw bytes gives what the restored file must start with.
  DecipherBlocks(testing::TestDataKey(), reinterpret_cast<const uint8_t*>(tricky_cipher.data()),
                 reinterpret_cast<uint8_t*>(tricky_plain.data()), tricky_plain.size());
  RestoreItemArray items = {Item("C:\\docs\\a.txt", "docs/a.txt", 8),
                            Item("C:\\docs\\big.bin", "docs/deep/er/big.bin",
                                 static_cast<int64_t>(Enciphered(large).size())),
                            Item("C:\\docs\\empty", "docs/empty", 8),
                            Item("C:\\docs\\tricky", "docs/tricky", 24)};
  // keepalive lines may come before, between and after files and must be skipped. Only the DONE
  // line that follows the last file ends the reply.
  std::string reply = "keepalive\nkeepalive\n" + FileReply("C:\\docs\\a.txt", 1600000001, Enciphered("hello")) +
                      "keepalive\n" + FileReply("C:\\docs\\big.bin", 1600000002, Enciphered(large)) +
                      FileReply("C:\\docs\\empty", 1600000003, Enciphered("")) +
                      FileReply("C:\\docs\\tricky", 1600000004, tricky_cipher) + "keepalive\nDONE\n";
  fs::create_directories(Home("docs"));
  // The folder is open to all, yet the files below must still come out owner-only.
  ASSERT_EQ(chmod(Home("docs").c_str(), 0755), 0);  // open to all
  ASSERT_EQ(Run(items, reply), RESULT_OK);

  EXPECT_EQ(ReadFileOrDie(Home("docs/a.txt")), "hello");
  EXPECT_EQ(ReadFileOrDie(Home("docs/deep/er/big.bin")), large);
  EXPECT_EQ(ReadFileOrDie(Home("docs/empty")), "");
  std::string tricky = ReadFileOrDie(Home("docs/tricky"));
  // Whatever padding the deciphered last block seems to hold may be cut, so the file is at least
  // the first two blocks and a prefix of the plain bytes.
  EXPECT_GE(tricky.size(), 16u);
  EXPECT_EQ(tricky, tricky_plain.substr(0, tricky.size()));
  EXPECT_EQ(MTime(Home("docs/a.txt")), 1600000001);
  EXPECT_EQ(MTime(Home("docs/deep/er/big.bin")), 1600000002);
  // Another machine's files have no record of their mode: whatever the folder, no one but the
  // owner may read them.
  for (const RestoreItem& item : items) {
    EXPECT_TRUE(item.IsRestored()) << item.GetManifestPath();
    struct stat st {};
    ASSERT_EQ(stat(platform::ToPosixPath(item.GetTargetPath())->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << item.GetTargetPath();
  }
  // The announced time is the file's; the version asked for stays what the request said.
  EXPECT_EQ(items[0].GetModificationTime(), 1600000001);
  EXPECT_EQ(items[0].GetTimestamp(), 0);
  EXPECT_TRUE(TempFolderEmpty());

  ASSERT_EQ(requests_.size(), 1u);
  // Each item sends its version time 0 and its manifest path, and the body is prefixed by its
  // length. The credentials are the SHA-1 hex of user and password, then the machine id.
  std::string body = "0\nC:\\docs\\a.txt\n0\nC:\\docs\\big.bin\n0\nC:\\docs\\empty\n0\nC:\\docs\\tricky";
  EXPECT_EQ(requests_[0], "restore\n" + Sha1Hex("alice") + ":" + Sha1Hex("pw") + ":M-1\n" +
                              std::to_string(body.size()) + "\n" + body);
  int64_t progress = 0;
  std::vector<uint32_t> codes = Codes(&progress);
  // "Bytes written" is the content restored, the cut padding not included.
  EXPECT_EQ(progress, static_cast<int64_t>(5 + large.size() + 0 + tricky.size()));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_RESTORE_FILE), 4);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_RESTORE_FILE_DONE), 4);
  // Each announced size equals the expected one, so no correction to the total is posted.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_RESTORE_TOTAL_ADD), 0);
}

TEST_F(RestoreFilesTest, AFileOfThisMachineGetsTheModeItWasBackedUpWith) {
  const std::vector<VersionRead> reads = {{"C:\\doc", ReadRights{0, 0, 0644, true}, 8, 7},
                                          {"C:\\key", ReadRights{0, 0, 0640, true}, 8, 7}};
  ReadRightsRecord record;
  // Both paths are recorded at backup time 5, with modification time 7 and size 8, matching the
  // replies below.
  ASSERT_TRUE(record.RecordPending(5, reads));
  ASSERT_TRUE(record.Confirm(5, reads));
  struct Case {
    const char* path;
    const char* machine;
    uint32_t mode;
  };
  const std::string self = GetMachineId();
  // This machine's recorded versions get their recorded mode. An unrecorded path, or the same path
  // asked for under another machine id, falls back to 0600.
  const Case cases[] = {
      {"C:\\doc", self.c_str(), 0644},
      {"C:\\key", self.c_str(), 0640},
      {"C:\\unrecorded", self.c_str(), 0600},
      {"C:\\doc", "another machine", 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string target = "modes/" + std::to_string(n++);
    // The sixth argument 5 asks for the version recorded at 5. The reply's time 7 is the one
    // recorded for it.
    RestoreItemArray items = {RestoreItem(c.path, Win(Home(target)), 8, false, 0, 5, 0)};
    ASSERT_EQ(Run(items, FileReply(c.path, 7, Enciphered("x")) + "DONE\n", nullptr, c.machine),
              RESULT_OK);
    struct stat st {};
    ASSERT_EQ(stat(Home(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path << " of " << c.machine;
  }
}

TEST_F(RestoreFilesTest, AsksOnlyForItemsNotYetRestored) {
  RestoreItemArray items = {Item("C:\\a", "a", 8), Item("C:\\b", "b", 8)};
  // SetRestored marks the first item done, so only b is asked for.
  items[0].SetRestored(5);
  ASSERT_EQ(Run(items, FileReply("C:\\b", 7, Enciphered("b")) + "DONE\n"), RESULT_OK);
  ASSERT_EQ(requests_.size(), 1u);
  // The body "0\nC:\\b" is 6 bytes, so the length line reads 6.
  EXPECT_THAT(requests_[0], ::testing::EndsWith("\n6\n0\nC:\\b"));
  EXPECT_FALSE(fs::exists(Home("a")));
}

// The request's last line goes without its line end, never without a space its name ends
// with: the server would know no such file.
TEST_F(RestoreFilesTest, TheLastNameKeepsTheSpaceItEndsWith) {
  RestoreItemArray items = {Item("C:\\notes ", "notes ", 8)};
  ASSERT_EQ(Run(items, FileReply("C:\\notes ", 7, Enciphered("n")) + "DONE\n"), RESULT_OK);
  ASSERT_EQ(requests_.size(), 1u);
  // The body "0\nC:\\notes " is 11 bytes with its trailing space, and the name is sent with it.
  EXPECT_THAT(requests_[0], ::testing::EndsWith("\n11\n0\nC:\\notes "));
  EXPECT_EQ(ReadFileOrDie(Home("notes ")), "n");
}

// Beside a file of the same name the restored one takes a numbered name; a name of 255 bytes
// has no room for one: the file fails at once, saying why, rather than after every number.
TEST_F(RestoreFilesTest, ANameWithNoRoomForANumberFailsAtOnce) {
  const std::string name(255, 'n');
  // An existing file forces a numbered name, and a 255-byte name has no room to take one.
  WriteFileOrDie(Home(name), "current");
  RestoreItemArray items = {Item("C:\\" + name, name, 8)};
  EXPECT_EQ(Run(items, FileReply("C:\\" + name, 7, Enciphered("older")) + "DONE\n"),
            RESULT_RESTORE_SAVE_FAILED);
  // The log carries the system error code after "): ".
  EXPECT_TRUE(log_.Contains("): 36"));
  // The existing file keeps its content: the failure leaves it untouched.
  EXPECT_EQ(ReadFileOrDie(Home(name)), "current");
}

TEST_F(RestoreFilesTest, PaddingIsRemovedOnlyWhenValid) {
  struct Case {
    std::string plain;     // deciphered bytes as sent (padding included)
    std::string restored;  // what the file must hold
    bool logged;
  };
  // Valid padding is 1 to 8 bytes, each equal to the count. Three \3 bytes and a full block of
  // \x08 are cut. A zero count, counts that disagree, and a count of 9 are invalid, so the block
  // is kept whole and a warning is logged.
  const Case cases[] = {
      {std::string("ABCDE\3\3\3", 8), "ABCDE", false},
      {std::string("ABCDEFGH") + std::string(8, '\x08'), "ABCDEFGH", false},
      {std::string("ABCDEFG\0", 8), std::string("ABCDEFG\0", 8), true},
      {std::string("ABCDE\2\3\3", 8), std::string("ABCDE\2\3\3", 8), true},
      {std::string("ABCDEFG\x09", 8), std::string("ABCDEFG\x09", 8), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    log_.Clear();
    std::string name = "pad" + std::to_string(n++);
    RestoreItemArray items = {Item("C:\\" + name, name, static_cast<int64_t>(c.plain.size()))};
    ASSERT_EQ(Run(items, FileReply("C:\\" + name, 1, EncipherRaw(c.plain)) + "DONE\n"), RESULT_OK);
    EXPECT_EQ(ReadFileOrDie(Home(name)), c.restored) << name;
    int64_t progress = 0;
    Codes(&progress);
    // Progress counts exactly the bytes kept, with or without padding cut.
    EXPECT_EQ(progress, static_cast<int64_t>(c.restored.size())) << name;
    EXPECT_EQ(log_.Contains("Invalid padding bytes in " + Win(Home(name)) + ", skipping truncation."),
              c.logged)
        << name;
  }
}

TEST_F(RestoreFilesTest, AnnouncedSizeReplacesTheExpectedOne) {
  RestoreItemArray items = {Item("C:\\a.txt", "a.txt", 100)};
  // Ten bytes arrive as two blocks, so the header announces 16 where 100 was expected.
  ASSERT_EQ(Run(items, FileReply("C:\\a.txt", 9, Enciphered("0123456789")) + "DONE\n"), RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home("a.txt")), "0123456789");
  EXPECT_EQ(items[0].GetFileSize(), 16);
  EXPECT_TRUE(log_.Contains("Warning: Zarn servers returning file C:\\a.txt of size 16, expected 100"));
  bool seen = false;
  while (status_.Front() != nullptr) {
    auto message = status_.Pop();
    if (message->FrameCode() == MSG_RESTORE_TOTAL_ADD) {
      seen = true;
      // The total is corrected by announced minus expected: 16 - 100 = -84.
      EXPECT_EQ(static_cast<PipeMessage&>(*message).amount, -84);
    }
  }
  EXPECT_TRUE(seen);
}

// Files whose writes fail from the given write on, or only that one (counted over the whole file
// system).
class FailingWrites : public platform::ForwardingFileSystem {
 public:
  FailingWrites(platform::FileSystem& target, int failing_write, bool only_that_one = false)
      : ForwardingFileSystem(target), failing_write_(failing_write), only_(only_that_one) {}
  int Open(const std::string& path, const platform::OpenOptions& options,
           std::unique_ptr<platform::File>* file) override {
    int error = ForwardingFileSystem::Open(path, options, file);
    // Only opens that succeed are wrapped. A failed open returns its error untouched.
    if (error == 0) *file = std::make_unique<FailingFile>(std::move(*file), *this);
    return error;
  }

 private:
  class FailingFile : public platform::File {
   public:
    FailingFile(std::unique_ptr<platform::File> file, FailingWrites& owner)
        : file_(std::move(file)), owner_(owner) {}
    int Read(void* buffer, size_t size, size_t* got) override { return file_->Read(buffer, size, got); }
    int Write(const void* data, size_t size) override {
      const int n = ++owner_.writes_;
      // Example with failing_write 2: write 1 passes. Writes 2 and 3 fail unless only_ is set, in
      // which case write 3 passes again.
      const bool fails = owner_.only_ ? n == owner_.failing_write_ : n >= owner_.failing_write_;
      return fails ? ENOSPC : file_->Write(data, size);
    }
    int Seek(int64_t offset) override { return file_->Seek(offset); }
    int Truncate(int64_t size) override { return file_->Truncate(size); }
    int Sync() override { return file_->Sync(); }
    int Stat(platform::FileInfo* info) override { return file_->Stat(info); }
    int Close() override { return file_->Close(); }

   private:
    std::unique_ptr<platform::File> file_;
    FailingWrites& owner_;
  };

  std::atomic<int> writes_{0};
  const int failing_write_;
  const bool only_;
};

// The given temporary file cannot be made (counted over the whole file system).
class FailingTempFile : public platform::ForwardingFileSystem {
 public:
  FailingTempFile(platform::FileSystem& target, int failing) : ForwardingFileSystem(target), failing_(failing) {}
  int CreateTempFile(const std::string& folder, std::string* path) override {
    // made_ counts every temp file asked for. The failing-th call returns EMFILE and creates
    // nothing.
    return ++made_ == failing_ ? EMFILE : ForwardingFileSystem::CreateTempFile(folder, path);
  }

 private:
  int made_ = 0;
  const int failing_;
};

TEST_F(RestoreFilesTest, AFailedWriteEndsTheAttemptWithoutLeavingFiles) {
  // Batches are written 256 KiB at a time: the big file takes three writes.
  const std::string big = RandomBytes(600 * 1024, 3);
  struct Case {
    const char* what;
    std::string content;
    int failing_write;
  };
  const Case cases[] = {
      {"the only write of a small file", "small", 1},
      {"a batch in the middle", big, 2},
      {"the last batch", big, 3},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // A fresh wrapper per case restarts the write count.
    FailingWrites failing(platform::CurrentFileSystem(), c.failing_write);
    platform::ScopedFileSystemOverride use(failing);
    RestoreItemArray items = {Item("C:\\f", "f", 8)};
    EXPECT_EQ(Run(items, FileReply("C:\\f", 1, Enciphered(c.content)) + "DONE\n"),
              RESULT_RESTORE_WRITE_FAILED)
        << c.what;
    EXPECT_TRUE(log_.Contains("Unable to write data to file " + Win(Home("f")) + ": " +
                              std::to_string(ENOSPC)))
        << c.what;
    EXPECT_FALSE(items[0].IsRestored()) << c.what;
    // Neither the target nor any temp file may remain, and the item stays unrestored so it can be
    // asked for again.
    EXPECT_FALSE(fs::exists(Home("f"))) << c.what;
    EXPECT_TRUE(TempFolderEmpty()) << c.what;
  }
}

TEST_F(RestoreFilesTest, MalformedOrUnexpectedRepliesFailWithoutLeavingFiles) {
  const std::string block = Enciphered("1234567");
  struct Case {
    const char* name;
    std::string reply;
    int32_t result;
    const char* log;
  };
  // A header is "path|time", then a size line, then the blocks. The size must be numeric, at least
  // 0 and a multiple of 8, and the time numeric. A header line that never ends inside the limit is
  // refused. So is a path not asked for. An "error:" reply maps to its server code, and a stream
  // that ends early is a receive failure with no fixed log line.
  const Case cases[] = {
      {"negative size", "C:\\a|1\n-8\n" + block, RESULT_BAD_REPLY, "Malformed response to restore command."},
      {"size not whole blocks", "C:\\a|1\n7\n" + block, RESULT_BAD_REPLY, "Malformed response to restore command."},
      {"size not a number", "C:\\a|1\n8x\n" + block, RESULT_BAD_REPLY, "Malformed response to restore command."},
      {"time not a number", "C:\\a|soon\n8\n" + block, RESULT_BAD_REPLY, "Malformed response to restore command."},
      {"header without bar", "C:\\a\n8\n" + block, RESULT_BAD_REPLY, "Malformed response to restore command."},
      {"header longer than the buffer", std::string(9000, 'x'), RESULT_BAD_REPLY, "Malformed response to restore command."},
      {"unknown file", FileReply("C:\\zzz", 1, block), RESULT_BAD_REPLY, "Zarn servers returned unknown file C:\\zzz"},
      {"server error", "error:4\n", SERVER_BAD_PASSWORD, "Zarn servers refused the restore: error:4"},
      {"stream ends inside a file", FileReply("C:\\a", 1, Enciphered(std::string(100, 'a'))).substr(0, 60),
       RESULT_RECEIVE_FAILED, nullptr},
      {"stream ends before DONE", "keepalive\n", RESULT_RECEIVE_FAILED, nullptr},
  };
  for (const Case& c : cases) {
    log_.Clear();
    RestoreItemArray items = {Item("C:\\a", "a", 8)};
    EXPECT_EQ(Run(items, c.reply), c.result) << c.name;
    EXPECT_FALSE(items[0].IsRestored()) << c.name;
    EXPECT_FALSE(fs::exists(Home("a"))) << c.name;
    EXPECT_TRUE(TempFolderEmpty()) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.Contains(c.log)) << c.name;
    }
  }
}

// A file whose writing or placing fails is given up alone: its bytes are read off the stream and
// the files after it come back.
TEST_F(RestoreFilesTest, AFileThatFailsLeavesTheFilesAfterItRestored) {
  // A file named "plain" makes the folder "plain/sub" impossible to create.
  WriteFileOrDie(Home("plain"), "a file, not a folder");
  const std::string long_name(255, 'n');
  WriteFileOrDie(Home(long_name), "current");
  // Three write batches, so that the rest of a file given up early still has to leave the stream.
  const std::string middle = RandomBytes(600 * 1024, 9);
  // Write 1 is a's only write and write 2 is m's first. Only that one fails, so z's write passes.
  FailingWrites second_write(platform::CurrentFileSystem(), 2, /*only_that_one=*/true);
  // a takes temp file 1, so m's is the second and fails. z's is the third and succeeds.
  FailingTempFile second_temp(platform::CurrentFileSystem(), 2);
  struct Case {
    const char* what;
    std::string target;
    platform::FileSystem* file_system;  // null: the real one
    int32_t result;
    std::string logged;
  };
  const Case cases[] = {
      {"its folder cannot be made", "plain/sub/m", nullptr, RESULT_RESTORE_MKDIR_FAILED,
       "Unable to create directory to restore " + Win(Home("plain/sub/m"))},
      {"it cannot be placed", long_name, nullptr, RESULT_RESTORE_SAVE_FAILED, "): 36"},
      {"it cannot be written", "w/m", &second_write, RESULT_RESTORE_WRITE_FAILED,
       "Unable to write data to file " + Win(Home("w/m")) + ": " + std::to_string(ENOSPC)},
      {"no temporary file", "t/m", &second_temp, RESULT_RESTORE_SAVE_FAILED,
       "for writing restore file C:\\m: " + std::to_string(EMFILE)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    std::optional<platform::ScopedFileSystemOverride> use;
    // The override is set only when a case names a file system, and it ends with the optional at
    // the end of the iteration.
    if (c.file_system) use.emplace(*c.file_system);
    const std::string a = "a" + std::to_string(n), z = "z" + std::to_string(n++);
    RestoreItemArray items = {Item("C:\\a", a, 8),
                              Item("C:\\m", c.target, static_cast<int64_t>(Enciphered(middle).size())),
                              Item("C:\\z", z, 8)};
    EXPECT_EQ(Run(items, FileReply("C:\\a", 1, Enciphered("first")) +
                             FileReply("C:\\m", 2, Enciphered(middle)) +
                             FileReply("C:\\z", 3, Enciphered("last")) + "DONE\n"),
              c.result);
    EXPECT_EQ(ReadFileOrDie(Home(a)), "first");
    EXPECT_EQ(ReadFileOrDie(Home(z)), "last");
    EXPECT_TRUE(items[0].IsRestored() && items[2].IsRestored());
    EXPECT_FALSE(items[1].IsRestored());
    // The failed item keeps its own code, so the caller can tell which file failed and why.
    EXPECT_EQ(items[1].GetFailure(), c.result);
    EXPECT_TRUE(log_.Contains(c.logged)) << c.logged;
    EXPECT_TRUE(TempFolderEmpty());
  }
  EXPECT_EQ(ReadFileOrDie(Home(long_name)), "current");
  EXPECT_FALSE(fs::exists(Home("w/m")));
  EXPECT_FALSE(fs::exists(Home("t/m")));
}

// Paths of any depth are backed up: a reply header is taken as long as the path asked for,
// however far past the receive buffer that is, and no longer. DEL in a name is the name's own.
TEST_F(RestoreFilesTest, AReplyHeaderIsTakenAsLongAsThePathAskedFor) {
  // Latin-1 folder names: each byte three in the Windows form.
  std::string deep = "deep";
  while (Win(Home(deep)).size() < 11 * 1024) deep += "/" + std::string(100, '\xE9');
  deep += "/f.txt";
  const std::string deep_path = Win(Home(deep));
  ASSERT_GT(deep_path.size(), 11u * 1024);
  // The deep item uses the same path as both manifest path and target.
  RestoreItemArray items = {RestoreItem(deep_path, deep_path, 8, false, 0, 0, 0),
                            Item("C:\\del\x7F.txt", "del\x7F.txt", 8), Item("C:\\z.txt", "z.txt", 8)};
  // The header limit is the longest path asked for plus the room kRestoreHeaderNumbers gives the
  // numbers.
  ASSERT_EQ(RestoreReplyHeaderLimit(items), deep_path.size() + kRestoreHeaderNumbers);
  ASSERT_EQ(Run(items, FileReply(deep_path, 1, Enciphered("deep")) +
                           FileReply("C:\\del\x7F.txt", 2, Enciphered("del")) +
                           FileReply("C:\\z.txt", 3, Enciphered("z")) + "DONE\n"),
            RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home(deep)), "deep");
  EXPECT_EQ(ReadFileOrDie(Home("del\x7F.txt")), "del");
  EXPECT_EQ(ReadFileOrDie(Home("z.txt")), "z");

  // A first line longer than any path asked for is no header: the engine holds no more of it.
  RestoreItemArray again = {RestoreItem(deep_path, deep_path, 8, true, 0, 0, 0)};
  log_.Clear();
  // One byte past the limit, with no line end, is refused as malformed.
  EXPECT_EQ(Run(again, std::string(RestoreReplyHeaderLimit(again) + 1, 'x')), RESULT_BAD_REPLY);
  EXPECT_TRUE(log_.Contains("Malformed response to restore command."));
  EXPECT_EQ(ReadFileOrDie(Home(deep)), "deep");
}

TEST_F(RestoreFilesTest, DoneWithItemsMissingIsNotSuccess) {
  RestoreItemArray items = {Item("C:\\a", "a", 8), Item("C:\\b", "b", 8)};
  // DONE while b is still waiting is a bad reply. a stays restored, and b is marked failed with
  // the same code.
  EXPECT_EQ(Run(items, FileReply("C:\\a", 1, Enciphered("a")) + "DONE\n"), RESULT_BAD_REPLY);
  EXPECT_TRUE(items[0].IsRestored());
  EXPECT_FALSE(items[1].IsRestored());
  EXPECT_EQ(ReadFileOrDie(Home("a")), "a");
  EXPECT_TRUE(log_.Contains("Zarn servers ended the restore with 1 requested files not sent."));
  EXPECT_TRUE(log_.Contains("Zarn servers did not send C:\\b"));
  EXPECT_EQ(items[1].GetFailure(), RESULT_BAD_REPLY);
}

TEST_F(RestoreFilesTest, EachReplyGoesToTheFirstItemStillWaitingForItsPath) {
  RestoreItemArray items = {Item("C:\\same", "one", 8), Item("C:\\same", "two", 8)};
  // Both items ask for the same path, so the first reply fills "one" and the second fills "two",
  // in order.
  ASSERT_EQ(Run(items, FileReply("C:\\same", 1, Enciphered("first")) +
                           FileReply("C:\\same", 2, Enciphered("second")) + "DONE\n"),
            RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home("one")), "first");
  EXPECT_EQ(ReadFileOrDie(Home("two")), "second");
}

TEST_F(RestoreFilesTest, ExistingTargetsAreReplacedOrGivenAFreeName) {
  struct Case {
    const char* target;
    bool overwrite;
    std::vector<std::string> existing;  // files there before
    bool existing_folder;               // the target is a folder
    const char* placed;                 // where the restored file must land
  };
  // A free name puts " (n) " before the extension, or " (n)" at the end when there is none. A dot
  // in a folder name is no extension. Numbers already taken are skipped. Overwrite replaces a file
  // but not a folder, which still gets "(1)".
  const Case cases[] = {
      {"x/report.doc", false, {"x/report.doc"}, false, "x/report (1) .doc"},
      {"y/report.doc", false, {"y/report.doc", "y/report (1) .doc"}, false, "y/report (2) .doc"},
      {"z/README", false, {"z/README"}, false, "z/README (1)"},
      {"data.old/README", false, {"data.old/README"}, false, "data.old/README (1)"},
      {"w/report.doc", true, {"w/report.doc"}, false, "w/report.doc"},
      {"v/folder", true, {}, true, "v/folder (1)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string& e : c.existing) WriteFileOrDie(Home(e), "old " + e);
    if (c.existing_folder) fs::create_directories(Home(c.target));
    std::string path = "C:\\f" + std::to_string(n++);
    RestoreItemArray items = {Item(path, c.target, 8, c.overwrite)};
    ASSERT_EQ(Run(items, FileReply(path, 1, Enciphered("new")) + "DONE\n"), RESULT_OK) << c.target;
    EXPECT_EQ(ReadFileOrDie(Home(c.placed)), "new") << c.target;
    EXPECT_EQ(items[0].GetTargetPath(), Win(Home(c.placed)));
    for (const std::string& e : c.existing) {
      if (e != c.placed) {
        EXPECT_EQ(ReadFileOrDie(Home(e)), "old " + e);
      }
    }
  }
}

TEST_F(RestoreFilesTest, ATargetHoldingANulIsRefusedNeverCutShort) {
  fs::create_directories(Home("t"));
  const std::string nul(1, '\0');
  struct Case {
    std::string target;
    int32_t result;
    const char* cut_short;  // where the file would have gone
  };
  // A NUL in the file name fails the placing, and a NUL in a folder name fails the folder
  // creation. Neither may be treated as if the name ended at the NUL.
  const Case cases[] = {
      {Win(Home("t")) + "\\report" + nul + ".doc", RESULT_RESTORE_SAVE_FAILED, "t/report"},
      {Win(Home("t")) + "\\sub" + nul + "x\\a.txt", RESULT_RESTORE_MKDIR_FAILED, "t/sub"},
  };
  for (const Case& c : cases) {
    RestoreItemArray items = {RestoreItem("C:\\f", c.target, 8, false, 0, 0, 0)};
    EXPECT_EQ(Run(items, FileReply("C:\\f", 1, Enciphered("x")) + "DONE\n"), c.result)
        << c.cut_short;
    EXPECT_FALSE(fs::exists(Home(c.cut_short))) << c.cut_short;
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(RestoreFilesTest, OverwriteReplacesAReadOnlyFileAndAppliesTheAttributes) {
  WriteFileOrDie(Home("ro.txt"), "old");
  // Read-only for the owner too, so replacing the file must not depend on writing into it.
  fs::permissions(Home("ro.txt"), fs::perms::owner_read);
  // 0x1 is the read-only attribute, applied by dropping every write bit from the mode.
  RestoreItemArray items = {Item("C:\\ro", "ro.txt", 8, true, /*read-only*/ 0x1)};
  ASSERT_EQ(Run(items, FileReply("C:\\ro", 1234567890, Enciphered("new")) + "DONE\n"), RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home("ro.txt")), "new");
  EXPECT_EQ(MTime(Home("ro.txt")), 1234567890);
  struct stat st {};
  ASSERT_EQ(stat(Home("ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

class RestoreLinkTest : public RestoreFilesTest {
 protected:
  // A link as an ordinary user would plant it.
  void PlantLink(const std::string& target, const std::string& link) {
    // When run as root, the link is handed to uid 65534 so it counts as a user's link rather than
    // the system's.
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    }
  }
};

TEST_F(RestoreLinkTest, UserLinkInTheFolderChainIsRefused) {
  fs::create_directories(Home("outside"));
  PlantLink(Home("outside"), Home("alice/docs"));
  RestoreItemArray items = {Item("C:\\f", "alice/docs/new/f.txt", 8)};
  // A user-owned link in the folder chain makes folder creation fail, and nothing is created where
  // it points.
  EXPECT_EQ(Run(items, FileReply("C:\\f", 1, Enciphered("x")) + "DONE\n"),
            RESULT_RESTORE_MKDIR_FAILED);
  EXPECT_FALSE(fs::exists(Home("outside/new")));
  // The log carries the system error code after the target path.
  EXPECT_TRUE(log_.Contains("Unable to create directory to restore " +
                            Win(Home("alice/docs/new/f.txt")) + ": 40"));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(RestoreLinkTest, LinkAtTheTargetIsNeverFollowed) {
  WriteFileOrDie(Home("secret"), "keep");
  PlantLink(Home("secret"), Home("t/over.txt"));
  PlantLink(Home("secret"), Home("t/keep.txt"));
  // over.txt may be overwritten, so its link is replaced by a regular file. keep.txt may not, so
  // the link stays and the file gets a numbered name. The link's target is never written either
  // way.
  RestoreItemArray items = {Item("C:\\over", "t/over.txt", 8, true), Item("C:\\keep", "t/keep.txt", 8)};
  ASSERT_EQ(Run(items, FileReply("C:\\over", 1, Enciphered("A")) +
                           FileReply("C:\\keep", 1, Enciphered("B")) + "DONE\n"),
            RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home("secret")), "keep");
  EXPECT_FALSE(fs::is_symlink(Home("t/over.txt")));
  EXPECT_EQ(ReadFileOrDie(Home("t/over.txt")), "A");
  EXPECT_TRUE(fs::is_symlink(Home("t/keep.txt")));
  EXPECT_EQ(ReadFileOrDie(Home("t/keep (1) .txt")), "B");
}

TEST_F(RestoreLinkTest, SystemLinksInTheChainAreResolved) {
  if (geteuid() != 0) GTEST_SKIP() << "only root owns links that count as the system's";
  fs::create_directories(Home("real"));
  // Made by root, so the link belongs to the system and is followed.
  fs::create_symlink(Home("real"), Home("sys"));
  RestoreItemArray items = {Item("C:\\f", "sys/f.txt", 8)};
  ASSERT_EQ(Run(items, FileReply("C:\\f", 1, Enciphered("x")) + "DONE\n"), RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home("real/f.txt")), "x");
}

TEST_F(RestoreLinkTest, FilesAndFoldersTakeTheOwnerOfTheirFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  fs::create_directories(Home("bob"));
  ASSERT_EQ(chown(Home("bob").c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod(Home("bob").c_str(), 0750), 0);
  RestoreItemArray items = {Item("C:\\f", "bob/new/sub/f.txt", 8)};
  ASSERT_EQ(Run(items, FileReply("C:\\f", 1, Enciphered("x")) + "DONE\n"), RESULT_OK);
  for (const char* p : {"bob/new", "bob/new/sub", "bob/new/sub/f.txt"}) {
    struct stat st {};
    ASSERT_EQ(lstat(Home(p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 1234u) << p;
    EXPECT_EQ(st.st_gid, 2345u) << p;
    // New folders copy bob's owner, group and 0750 mode. The file copies owner and group but stays
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, std::string(p).ends_with(".txt") ? 0600u : 0750u) << p;
  }
}

// A member of group "zarn" asks: the engine (root) places files as that member.
class RestoreAsUserTest : public RestoreFilesTest {
 protected:
  void SetUp() override {
    // Chown to the member and placing files as another user both need root.
    if (geteuid() != 0) GTEST_SKIP() << "restoring as another user needs root";
    std::optional<platform::UserIdentity> nobody = platform::LookUpUserIdentity(kMember);
    if (!nobody) GTEST_SKIP() << "no account with uid 65534";
    member_ = *nobody;
    // As on a real system, everyone may pass through to the home folders.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    fs::create_directories(Home("root-only"));
    fs::create_directories(Home("mine"));
    ASSERT_EQ(chmod(Home("").c_str(), 0755), 0);
    ASSERT_EQ(chmod(Home("root-only").c_str(), 0755), 0);
    ASSERT_EQ(chown(Home("mine").c_str(), kMember, kMember), 0);
    ASSERT_EQ(chmod(Home("mine").c_str(), 0755), 0);
  }
  static uid_t Owner(const std::string& posix) {
    struct stat st {};
    // A failed lstat gives -1, which never equals kMember, so a missing path fails the owner
    // check.
    return lstat(posix.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  // The member's own version of path backed up at kBackedUp, as the engine records it: what a
  // restore of it may place for the member.
  static void RecordMembersVersion(const std::string& path, int64_t size, int64_t modified) {
    const std::vector<VersionRead> reads = {
        {path, ReadRights{kMember, kMember, 0600, true}, size, modified}};
    ReadRightsRecord record;
    // The version is recorded and confirmed at kBackedUp with the member as owner. The restores
    // below ask for that time, so the record judges them.
    ASSERT_TRUE(record.RecordPending(kBackedUp, reads) && record.Confirm(kBackedUp, reads));
  }
  // This machine's version of path at `when`, to go to target.
  RestoreItem Version(const std::string& path, const std::string& target, int64_t when,
                      bool overwrite = false) const {
    return RestoreItem(path, Win(Home(target)), 8, overwrite, 0, when, 0);
  }
  static constexpr uid_t kMember = 65534;
  static constexpr uint32_t kBackedUp = 500;
  platform::UserIdentity member_;
};

TEST_F(RestoreAsUserTest, FilesGoOnlyWhereTheRequesterMayWriteAndBelongToThem) {
  WriteFileOrDie(Home("root-only/existing.txt"), "keep");
  WriteFileOrDie(Home("mine/from-root.txt"), "old");  // root's file in the member's folder
  struct Case {
    const char* target;
    bool overwrite;
    int32_t result;
    const char* log_line;  // expected, or ""
  };
  // The member cannot write in root-only, so a new file, a new folder and replacing a file all
  // fail. In its own folder the member may create folders and replace root's file.
  const Case cases[] = {
      {"root-only/a.txt", false, RESULT_RESTORE_SAVE_FAILED, "Unable to move temp file into place"},
      {"root-only/new/a.txt", false, RESULT_RESTORE_MKDIR_FAILED,
       "Unable to create directory to restore"},
      {"root-only/existing.txt", true, RESULT_RESTORE_SAVE_FAILED, "Unable to delete target file"},
      {"mine/new/deep/a.txt", false, RESULT_OK, ""},
      {"mine/from-root.txt", true, RESULT_OK, ""},
  };
  // The recorded size and time 1 match the reply below, so the member's requests are not refused
  // on the version.
  RecordMembersVersion("C:\\f", Enciphered("new").size(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    log_.Clear();
    RestoreItemArray items = {Version("C:\\f", c.target, kBackedUp, c.overwrite)};
    EXPECT_EQ(Run(items, FileReply("C:\\f", 1, Enciphered("new")) + "DONE\n", &member_,
                  GetMachineId()),
              c.result);
    if (*c.log_line) {
      EXPECT_TRUE(log_.Contains(c.log_line));
    }
    if (c.result == RESULT_OK) {
      EXPECT_EQ(ReadFileOrDie(Home(c.target)), "new");
      EXPECT_EQ(Owner(Home(c.target)), kMember);
      struct stat st {};
      ASSERT_EQ(lstat(Home(c.target).c_str(), &st), 0);
      // The record's 0600 mode is applied even though the member's folder is open to all.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "the member's folder is open to all";
    }
    EXPECT_TRUE(TempFolderEmpty());
  }
  EXPECT_EQ(ReadFileOrDie(Home("root-only/existing.txt")), "keep");
  // root-only still holds only existing.txt: no temp or numbered file was left there.
  EXPECT_EQ(std::distance(fs::directory_iterator(Home("root-only")), fs::directory_iterator()), 1);
  EXPECT_EQ(Owner(Home("mine/new")), kMember);
  EXPECT_EQ(Owner(Home("mine/new/deep")), kMember);
}

// A member holds the account's password and may remove versions on the server, which then
// sends an older one in place of the version asked for: only what the record says that version
// was (the modification time and size its header gives) is placed for a member.
TEST_F(RestoreAsUserTest, AMemberGetsOnlyTheVersionItWasJudgedBy) {
  RecordMembersVersion("C:\\v", Enciphered("new").size(), 1);
  // Recorded by an earlier build, without a size: judged with every version the server may send
  // in its place.
  RecordMembersVersion("C:\\u", -1, 0);
  struct Case {
    const char* what;
    int64_t when;              // the version asked for
    int64_t modified;          // what the server's reply says
    const char* content;
    const platform::UserIdentity* requester;
    bool placed;
    const char* path = "C:\\v";
  };
  // For a member, the reply's time and size must match the recorded row. Time 2 or longer content
  // fails. Time 501 has no row and is refused. Time 499 comes before the record began and is
  // placed. Root is never refused. A row without a size is placed whatever the reply's time.
  const Case cases[] = {
      {"the version judged", kBackedUp, 1, "new", &member_, true},
      {"another version's time", kBackedUp, 2, "new", &member_, false},
      {"another size of the same time", kBackedUp, 1, "a longer private text", &member_, false},
      {"a version without a row of its own", kBackedUp + 1, 1, "new", &member_, false},
      {"a version from before the record", kBackedUp - 1, 9, "older", &member_, true},
      {"root asks", kBackedUp, 2, "a longer private text", nullptr, true},
      {"a row without a size", kBackedUp, 2, "a longer text", &member_, true, "C:\\u"},
  };
  int n = 0;
  for (const Case& c : cases) {
    log_.Clear();
    const std::string target = "mine/v" + std::to_string(n++);
    RestoreItemArray items = {Version(c.path, target, c.when)};
    EXPECT_EQ(Run(items, FileReply(c.path, c.modified, Enciphered(c.content)) + "DONE\n",
                  c.requester, GetMachineId()),
              c.placed ? RESULT_OK : RESULT_RESTORE_REFUSED)
        << c.what;
    EXPECT_EQ(fs::exists(Home(target)), c.placed) << c.what;
    if (c.placed) {
      EXPECT_EQ(ReadFileOrDie(Home(target)), c.content) << c.what;
    }
    // Each refusal is logged with the path and the member's uid, and a placed file logs none.
    EXPECT_EQ(log_.Contains(std::string("Refused ") + c.path +
                            " to user 65534: Zarn servers sent a version other than the one "
                            "asked for"),
              !c.placed)
        << c.what;
    EXPECT_TRUE(TempFolderEmpty()) << c.what;
  }
}

}  // namespace
}  // namespace zarn
