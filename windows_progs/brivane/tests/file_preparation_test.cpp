/*
 * Tests whole-file and patch preparation with a 9-and-3 dispersal setup. Each test writes a file
 * and runs PrepareWholeFile or PrepareFilePatch on it. It then rebuilds the encoded content from
 * nine of the twelve fragments through the decoder helpers and checks the bytes, digest, sizes and
 * status messages. Enciphered runs use the fixture key, and the decipher step strips the 8-byte
 * padding or keeps it. Wrappers around files and the file system append to the file mid-read,
 * return endless bytes or fail fragment writes. After each of these runs the test checks the
 * outcome and that no temporary fragment folders are left.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "brivane/file_preparation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>

#include "brivane/file_encoder_storage.h"
#include "brivane/prepared_file.h"
#include "core/message_queue.h"
#include "core/sha0.h"
#include "core/worker_thread.h"
#include "fragment_decoder.h"
#include "preparation_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using testing::Bytes;
using testing::DecipherContent;
using testing::DecodeFragments;
using testing::Posix;

// Writes each digest byte as two lowercase hex characters, high nibble first, so the result can be
// compared with the digest text of a PreparedFile; byte 0xa7 becomes "a7".
std::string Hex(const Sha0::Digest& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Every generic message of one code in the queue, in order.
std::vector<PipeMessage> Drain(MessageQueue& queue) {
  std::vector<PipeMessage> out;
  // Pops until the queue is empty, so the queue is always drained; popped messages that are not
  // PipeMessage are dropped.
  while (queue.Front() != nullptr) {
    auto m = queue.Pop();
    // Copies the message because the popped owner is destroyed at the end of the iteration.
    if (auto* p = dynamic_cast<PipeMessage*>(m.get())) out.push_back(*p);
  }
  return out;
}

class FilePreparationTest : public testing::PreparationTest {
 protected:
  // The setup is shared by every test, and its 9 and 3 must agree with the decoder helpers, which
  // invert nine of twelve dispersal rows.
  FilePreparationTest() : coder_(dispersal_setup_new(9, 3, kEncoderBlockSize)) {}

  // The encoded content of a prepared file, rebuilt from nine fragments (which three are left
  // out varies with the seed).
  std::vector<uint8_t> Decode(const PreparedFile& file, int seed) {
    std::vector<int> kept;
    for (int i = 0; i < kFragmentCount; ++i) {
      // The offsets 0, 5 and 7 are distinct modulo 12, so exactly three fragments are dropped:
      // seed 0 drops 0, 5 and 7; seed 4 drops 4, 9 and 11.
      if (i != seed % 12 && i != (seed + 5) % 12 && i != (seed + 7) % 12) kept.push_back(i);
    }
    // Decodes GetStoredSize bytes, so for a patch this is the header plus the block bytes, not the
    // file size.
    return testing::DecodePreparedFile(file, kept, file.version.GetStoredSize());
  }

  DispersalSetupPtr coder_;
};

TEST_F(FilePreparationTest, WholeFilesDecodeToTheirBytes) {
  // The sizes are empty, one byte, both sides of a 4096 boundary, one 4608 block, a multi-megabyte
  // size with an odd tail, and a large multiple.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 4608, 3 * 1024 * 1024 + 13, 5 * 294912};
  // Incremented per run, so successive runs rebuild the content from different sets of nine
  // fragments.
  int seed = 0;
  for (const bool enciphered : {true, false}) {
    for (const size_t size : sizes) {
      SCOPED_TRACE("size " + std::to_string(size) + (enciphered ? " enciphered" : " plain"));
      // Seeding by size gives each size distinct but repeatable content.
      const std::string content = testing::RandomContent(size, static_cast<uint32_t>(size));
      const std::string path = MakeFile("f" + std::to_string(size), content);
      auto file = testing::OpenOrDie(path);
      MessageQueue status;
      PrepareOutcome outcome;
      std::optional<PreparedFile> prepared =
          PrepareWholeFile(*coder_, path, *file, enciphered ? &key_ : nullptr, 12345, &status,
                           &outcome);
      ASSERT_TRUE(prepared.has_value());
      EXPECT_EQ(outcome, PrepareOutcome::kPrepared);
      EXPECT_EQ(prepared->path, path);
      EXPECT_EQ(prepared->read_time, 12345);

      const int64_t n = static_cast<int64_t>(size);
      // Enciphering always adds 1 to 8 padding bytes up to the next multiple of 8: 0 becomes 8,
      // 4095 becomes 4096, and 4096 and 4097 both become 4104.
      const int64_t encoded_size = enciphered ? n - n % 8 + 8 : n;
      const FileVersion& v = prepared->version;
      EXPECT_EQ(v.GetSize(), encoded_size);
      EXPECT_EQ(v.GetStoredSize(), encoded_size);
      // A whole-file version reports a patch size of -1 and a backup time of zero.
      EXPECT_EQ(v.GetPatchSize(), -1);
      EXPECT_EQ(v.GetBackupTime(), 0u);
      EXPECT_EQ(v.GetDigest(), prepared->digest);

      const std::vector<uint8_t> encoded = Decode(*prepared, seed++);
      ASSERT_EQ(static_cast<int64_t>(encoded.size()), encoded_size);
      // The digest covers the encoded bytes, which for enciphered runs are the ciphertext with its
      // padding, not the plain content.
      EXPECT_EQ(prepared->digest, Hex(Sha0::Of(encoded.data(), encoded.size())));
      const std::vector<uint8_t> plain = enciphered ? DecipherContent(key_, encoded, true) : encoded;
      EXPECT_TRUE(Bytes(plain) == content);

      // Progress messages must add up to exactly the encoded size, padding included.
      int64_t progressed = 0;
      for (const PipeMessage& m : Drain(status)) {
        if (m.code == MSG_PREPARE_PROGRESS) progressed += m.amount;
      }
      EXPECT_EQ(progressed, encoded_size);
    }
  }
}

TEST_F(FilePreparationTest, EncipheredEmptyFileIsOnePaddingBlock) {
  const std::string path = MakeFile("empty", "");
  auto file = testing::OpenOrDie(path);
  std::optional<PreparedFile> prepared = PrepareWholeFile(*coder_, path, *file, &key_, 1, nullptr);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->version.GetSize(), 8);
  EXPECT_EQ(prepared->version.GetStoredSize(), 8);
  // Deciphered without stripping, the output is the padding itself: eight bytes, each with the
  // value 8.
  EXPECT_EQ(DecipherContent(key_, Decode(*prepared, 0), false), std::vector<uint8_t>(8, 8));
}

TEST_F(FilePreparationTest, FragmentsLiveInThePrivateTemporaryFolder) {
  // At 70000 bytes the fragments go to files, unlike the 20000-byte case in the next test, which
  // keeps them in memory.
  const std::string path = MakeFile("a", testing::RandomContent(70000, 3));
  auto file = testing::OpenOrDie(path);
  std::optional<PreparedFile> prepared = PrepareWholeFile(*coder_, path, *file, &key_, 1, nullptr);
  ASSERT_TRUE(prepared.has_value());
  const std::string folder = platform::PrivateTempFolder();
  // The fragment base must begin with the private temporary folder followed by "/zarn".
  EXPECT_EQ(Posix(prepared->temp_base).rfind(folder + "/zarn", 0), 0u) << prepared->temp_base;
  EXPECT_EQ(TempFolderNames().size(), 13u);
  platform::FileInfo info;
  ASSERT_EQ(platform::CurrentFileSystem().Stat(testing::Windows(folder), false, &info), 0);
  // The folder must be open to its owner only.
  EXPECT_EQ(info.mode & 0777, 0700u);
  ASSERT_EQ(platform::CurrentFileSystem().Stat(FragmentFileName(prepared->temp_base, 0), false, &info), 0);
  // Fragment files grant nothing to group or others.
  EXPECT_EQ(info.mode & 0077, 0u);
}

TEST_F(FilePreparationTest, SmallFilesKeepTheFragmentsTheFilesWouldHold) {
  const std::string content = testing::RandomContent(20000, 11);
  const std::string path = MakeFile("small", content);
  auto file = testing::OpenOrDie(path);
  std::optional<PreparedFile> prepared = PrepareWholeFile(*coder_, path, *file, &key_, 1, nullptr);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_NE(prepared->fragments, nullptr);
  EXPECT_TRUE(prepared->temp_base.empty());
  EXPECT_TRUE(TempFolderNames().empty());
  // Seed 4 rebuilds the content without fragments 4, 9 and 11.
  EXPECT_EQ(Bytes(DecipherContent(key_, Decode(*prepared, 4), true)), content);

  // The same blocks through fragment files give the same bytes and digest.
  std::string base;
  // The second half runs the same blocks through file-backed storage and in-memory storage, to
  // show that the two storage paths agree.
  ASSERT_EQ(CreatePreparedFileBase(&base), 0);
  FileEncoderStorage files(*coder_, base);
  FileEncoderStorage memory(*coder_);
  // Three full encoder blocks plus a 100-byte tail, so the last AddBlock call receives a short
  // block.
  const std::string blocks = testing::RandomContent(3 * kEncoderBlockSize + 100, 12);
  for (size_t at = 0; at < blocks.size(); at += kEncoderBlockSize) {
    const size_t n = std::min(kEncoderBlockSize, blocks.size() - at);
    ASSERT_TRUE(files.AddBlock(reinterpret_cast<const uint8_t*>(blocks.data()) + at, n));
    ASSERT_TRUE(memory.AddBlock(reinterpret_cast<const uint8_t*>(blocks.data()) + at, n));
  }
  // The digests are finished and compared before Close; TakeFragments is only called after Close.
  files.FinishDigest();
  memory.FinishDigest();
  EXPECT_EQ(files.GetDigestText(), memory.GetDigestText());
  ASSERT_TRUE(files.Close());
  ASSERT_TRUE(memory.Close());
  std::shared_ptr<const FragmentBytes> kept = memory.TakeFragments();
  // Each fragment file must equal, byte for byte, the in-memory fragment with the same index.
  for (int i = 0; i < kFragmentCount; ++i) {
    EXPECT_EQ(testing::ReadFileOrDie(Posix(FragmentFileName(base, i))),
              (*kept)[static_cast<size_t>(i)])
        << i;
  }
}

TEST_F(FilePreparationTest, PatchCarriesTheChangedBlocksInOrder) {
  const std::string content = testing::RandomContent(10000, 7);
  const std::string path = MakeFile("patch", content);
  auto file = testing::OpenOrDie(path);
  MessageQueue status;
  std::optional<PreparedFile> prepared =
      PrepareFilePatch(*coder_, path, *file, nullptr, 4096, {3, 2, 0}, 99, &status);
  ASSERT_TRUE(prepared.has_value());
  // Entries are ordered by offset even though the blocks were given as 3, 2, 0. Block 2 is cut to
  // the 1808 bytes after 8192. Block 3 lies wholly past the end and adds no entry. The closing
  // entry sits at the version size, 10000, with second field 2 and no bytes.
  const std::string expected =
      "3\n0:0:4096\n8192:0:1808\n10000:2:0\n" + content.substr(0, 4096) + content.substr(8192);
  EXPECT_TRUE(Bytes(Decode(*prepared, 3)) == expected);
  const FileVersion& v = prepared->version;
  EXPECT_EQ(v.GetSize(), 10000);
  EXPECT_EQ(v.GetPatchSize(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(v.GetStoredSize(), static_cast<int64_t>(expected.size()));

  // The transfer total is corrected from the estimate for three recorded blocks.
  const int64_t estimate = ((3 * 4096 + 16) / 9) * 12;
  const int64_t actual = ((static_cast<int64_t>(expected.size()) + 8) / 9) * 12;
  std::vector<int64_t> corrections;
  for (const PipeMessage& m : Drain(status)) {
    if (m.code == MSG_SEND_TOTAL_ADD) corrections.push_back(m.amount);
  }
  EXPECT_EQ(corrections, std::vector<int64_t>{actual - estimate});
}

TEST_F(FilePreparationTest, EncipheredPatchPadsOnlyTheLastBlock) {
  const std::string content = testing::RandomContent(10000, 8);
  const std::string path = MakeFile("patch", content);
  auto file = testing::OpenOrDie(path);
  std::optional<PreparedFile> prepared =
      PrepareFilePatch(*coder_, path, *file, &key_, 4096, {2, 0}, 99, nullptr);
  ASSERT_TRUE(prepared.has_value());
  // The enciphered version is 10008 bytes, because 10000 is a multiple of 8 and gains a full
  // padding block, so block 2 runs from 8192 to 10008, which is 1816 bytes.
  const std::string header = "3\n0:0:4096\n8192:0:1816\n10008:2:0\n";
  const std::vector<uint8_t> encoded = Decode(*prepared, 4);
  ASSERT_EQ(encoded.size(), header.size() + 4096 + 1816);
  EXPECT_EQ(std::string(encoded.begin(), encoded.begin() + static_cast<long>(header.size())), header);
  const auto data = encoded.begin() + static_cast<long>(header.size());
  // Block 0 is deciphered without stripping: only the last block carries padding, and 4096 bytes
  // is a whole number of cipher blocks.
  EXPECT_TRUE(Bytes(DecipherContent(key_, {data, data + 4096}, false)) == content.substr(0, 4096));
  // Stripping the 8 padding bytes leaves 1808, which is the plain tail from 8192.
  EXPECT_TRUE(Bytes(DecipherContent(key_, {data + 4096, encoded.end()}, true)) == content.substr(8192));
  EXPECT_EQ(prepared->version.GetSize(), 10008);
}

TEST_F(FilePreparationTest, PatchBlockAtTheVersionEndCarriesNoBytes) {
  // 4090 bytes enciphered end at 4096: block 1 starts exactly there, with length 0.
  const std::string content = testing::RandomContent(4090, 9);
  const std::string path = MakeFile("edge", content);
  auto file = testing::OpenOrDie(path);
  std::optional<PreparedFile> prepared =
      PrepareFilePatch(*coder_, path, *file, &key_, 4096, {1, 0, 5}, 99, nullptr);
  ASSERT_TRUE(prepared.has_value());
  // Block 5 lies past the end and gets no entry of its own; only the empty block 1 and the closing
  // entry follow block 0.
  const std::string header = "3\n0:0:4096\n4096:0:0\n4096:2:0\n";
  const std::vector<uint8_t> encoded = Decode(*prepared, 5);
  ASSERT_EQ(encoded.size(), header.size() + 4096);
  EXPECT_EQ(std::string(encoded.begin(), encoded.begin() + static_cast<long>(header.size())), header);
  // The 4096 enciphered bytes lose 6 padding bytes and give back the 4090-byte content.
  EXPECT_TRUE(Bytes(DecipherContent(key_, {encoded.begin() + static_cast<long>(header.size()), encoded.end()}, true)) == content);
}

// A file another program appends to while it is read.
class GrowingFile : public platform::File {
 public:
  GrowingFile(std::unique_ptr<platform::File> inner, std::string posix_path)
      : inner_(std::move(inner)), posix_path_(std::move(posix_path)) {}
  // Passes the read through, then appends to the file on disk once, so the file no longer matches
  // the state in which preparation began reading it.
  int Read(void* buffer, size_t size, size_t* got) override {
    const int error = inner_->Read(buffer, size, got);
    // grown_ limits the append to the first Read call.
    if (!grown_) {
      grown_ = true;
      // Appends through the POSIX path, not through inner_, so the read position of the wrapped
      // handle is left unchanged.
      std::ofstream(posix_path_, std::ios::app | std::ios::binary) << "more bytes";
    }
    return error;
  }
  // Every other call goes to the wrapped file unchanged.
  int Write(const void* data, size_t size) override { return inner_->Write(data, size); }
  int Seek(int64_t offset) override { return inner_->Seek(offset); }
  int Truncate(int64_t size) override { return inner_->Truncate(size); }
  int Sync() override { return inner_->Sync(); }
  int Stat(platform::FileInfo* info) override { return inner_->Stat(info); }
  int Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<platform::File> inner_;
  std::string posix_path_;
  bool grown_ = false;
};

TEST_F(FilePreparationTest, FileChangingWhileReadIsNotPrepared) {
  for (const bool patch : {false, true}) {
    // A small size and a 2 MiB size are both tried, for whole files and for patches alike.
    for (const size_t size : {size_t{5000}, size_t{2 * 1024 * 1024}}) {
      SCOPED_TRACE(std::string(patch ? "patch " : "whole ") + std::to_string(size));
      const std::string path = MakeFile("busy", testing::RandomContent(size, 1));
      GrowingFile file(testing::OpenOrDie(path), Posix(path));
      testing::LogCapture log;
      PrepareOutcome outcome;
      std::optional<PreparedFile> prepared =
          patch ? PrepareFilePatch(*coder_, path, file, &key_, 4096, {0, 1}, 1, nullptr, &outcome)
                : PrepareWholeFile(*coder_, path, file, &key_, 1, nullptr, &outcome);
      EXPECT_FALSE(prepared.has_value());
      EXPECT_EQ(outcome, PrepareOutcome::kChanged);
      // A change must be logged with the path, reported as kChanged, and leave no temporary
      // folders behind.
      EXPECT_TRUE(log.Contains("File changed while it was read, leaving it for the next backup: " + path));
      EXPECT_TRUE(TempFolderNames().empty());
    }
  }
}

// A file that gives bytes without end (a FIFO-like file, or one another program keeps
// appending to): reading stops a chunk past its size, so its fragments stay within the room
// claimed for that size.
TEST_F(FilePreparationTest, FileGrowingWithoutEndIsReadNoFurtherThanItsSize) {
  class Endless : public GrowingFile {
   public:
    using GrowingFile::GrowingFile;
    // Fills every request with 'x' and reports a full read with no error, so the stream never
    // reaches its end.
    int Read(void* buffer, size_t size, size_t* got) override {
      std::memset(buffer, 'x', size);
      *got = size;
      return 0;
    }
  };
  const std::string path = MakeFile("endless", testing::RandomContent(1024 * 1024, 4));
  Endless file(testing::OpenOrDie(path), Posix(path));
  testing::LogCapture log;
  PrepareOutcome outcome;
  // Preparation of the 1 MiB file must stop on its own and report kChanged instead of reading
  // forever.
  EXPECT_FALSE(PrepareWholeFile(*coder_, path, file, &key_, 1, nullptr, &outcome).has_value());
  EXPECT_EQ(outcome, PrepareOutcome::kChanged);
  EXPECT_TRUE(TempFolderNames().empty());
}

// What the room claimed for a preparation holds: the fragment files' bytes as the file system
// allocates them, never less, and not much more; content kept in memory needs none.
TEST_F(FilePreparationTest, TempBytesHoldWhatTheFragmentsTake) {
  struct Case {
    int64_t size;
    std::vector<int64_t> blocks;  // empty: whole
  };
  // Forty blocks, 0, 2, ..., 78, all of which start inside the 400000-byte file.
  std::vector<int64_t> many(40);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(2 * i);
  const Case cases[] = {{65537, {}},   {1024 * 1024 + 13, {}}, {5 * 294912 + 5, {}},
                        {400000, many}, {65536, {}},           {400000, {0, 5, 9}}};
  for (const bool enciphered : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (c.blocks.empty() ? " whole" : " patch") +
                   (enciphered ? " enciphered" : ""));
      const std::string path = MakeFile("room", testing::RandomContent(c.size, 9));
      auto file = testing::OpenOrDie(path);
      const BF_KEY* key = enciphered ? &key_ : nullptr;
      const int64_t claimed =
          c.blocks.empty() ? WholeFileTempBytes(c.size, enciphered)
                           : PatchTempBytes(static_cast<int64_t>(c.blocks.size()), 4096, enciphered);
      std::optional<PreparedFile> prepared =
          c.blocks.empty() ? PrepareWholeFile(*coder_, path, *file, key, 1, nullptr)
                           : PrepareFilePatch(*coder_, path, *file, key, 4096, c.blocks, 1, nullptr);
      ASSERT_TRUE(prepared.has_value());
      // An empty temp_base means the fragments were kept in memory, and then the claimed room must
      // be zero.
      if (prepared->temp_base.empty()) {
        EXPECT_EQ(claimed, 0);
        continue;
      }
      int64_t allocated = 0;
      int64_t written = 0;
      for (int i = 0; i < kFragmentCount; ++i) {
        struct stat st {};
        ASSERT_EQ(stat(Posix(FragmentFileName(prepared->temp_base, i)).c_str(), &st), 0);
        // st_blocks counts 512-byte units, which gives the space the file system really allocated.
        allocated += static_cast<int64_t>(st.st_blocks) * 512;
        written += static_cast<int64_t>(st.st_size);
      }
      // The claimed room must be at least the allocated bytes, and may exceed the written bytes by
      // at most kFragmentCount + 1 pages of 4096 plus a twentieth of the written bytes.
      EXPECT_LE(allocated, claimed);
      EXPECT_LE(claimed - written, (kFragmentCount + 1) * 4096 + written / 20);
      // Removes the fragments so the next case starts with no temporary files.
      RemovePreparedFile(*prepared);
    }
  }
}

TEST_F(FilePreparationTest, StopRequestEndsPreparationWithoutLeftovers) {
  const std::string path = MakeFile("big", testing::RandomContent(3 * 1024 * 1024, 2));
  for (const bool patch : {false, true}) {
    std::atomic<bool> done{false};
    PrepareOutcome outcome = PrepareOutcome::kPrepared;
    bool prepared = true;
    WorkerThread worker;
    ASSERT_TRUE(worker.Start([&] {
      while (!ThreadShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto file = testing::OpenOrDie(path);
      prepared = (patch ? PrepareFilePatch(*coder_, path, *file, &key_, 4096, {0, 1, 2}, 1,
                                           nullptr, &outcome)
                        : PrepareWholeFile(*coder_, path, *file, &key_, 1, nullptr, &outcome))
                     .has_value();
      done = true;
    }));
    worker.RequestStop();
    worker.Join();
    // done shows that preparation returned, rather than hanging, once it was cancelled.
    EXPECT_TRUE(done);
    EXPECT_FALSE(prepared);
    EXPECT_EQ(outcome, PrepareOutcome::kCancelled);
    EXPECT_TRUE(TempFolderNames().empty());
  }
}

TEST_F(FilePreparationTest, FailedFragmentWritesFailThePreparation) {
  // Writes into fragment 4 fail as on a full disk; nothing must be reported as prepared.
  class FullDisk : public platform::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    int Open(const std::string& path, const platform::OpenOptions& options,
             std::unique_ptr<platform::File>* file) override {
      // Only write opens of paths ending in ".4" are wrapped; every other open is forwarded.
      if (options.access != platform::FileAccess::kWrite || path.size() < 2 ||
          path.substr(path.size() - 2) != ".4") {
        return ForwardingFileSystem::Open(path, options, file);
      }
      std::unique_ptr<platform::File> inner;
      // Open errors are returned as they are, without wrapping.
      if (int e = ForwardingFileSystem::Open(path, options, &inner)) return e;
      struct Failing : platform::File {
        std::unique_ptr<platform::File> f;
        int Read(void* b, size_t s, size_t* g) override { return f->Read(b, s, g); }
        int Write(const void*, size_t) override { return 28; }  // ENOSPC
        // Apart from Write, every call forwards to the real file.
        int Seek(int64_t o) override { return f->Seek(o); }
        int Truncate(int64_t s) override { return f->Truncate(s); }
        int Sync() override { return f->Sync(); }
        int Stat(platform::FileInfo* i) override { return f->Stat(i); }
        int Close() override { return f->Close(); }
      };
      auto failing = std::make_unique<Failing>();
      failing->f = std::move(inner);
      *file = std::move(failing);
      return 0;
    }
  };
  // The override holds for the rest of the test, so each preparation below opens its fragment
  // files through FullDisk.
  FullDisk fs(platform::PosixFileSystem());
  platform::ScopedFileSystemOverride use(fs);
  // Written on the preparing thread, and by the helper of a large file (small files have no
  // fragment files).
  for (const size_t size : {size_t{100000}, size_t{3 * 1024 * 1024}}) {
    const std::string path = MakeFile("f", testing::RandomContent(size, 3));
    auto file = testing::OpenOrDie(path);
    testing::LogCapture log;
    EXPECT_FALSE(PrepareWholeFile(*coder_, path, *file, &key_, 1, nullptr).has_value()) << size;
    // The size 100000 takes the preparing-thread path and 3 MiB takes the helper path; both must
    // log the failure and leave nothing behind.
    EXPECT_TRUE(log.Contains("Failed to write fragment file")) << size;
    EXPECT_TRUE(TempFolderNames().empty());
  }
}

}  // namespace
}  // namespace zarn
