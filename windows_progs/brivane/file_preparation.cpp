#include "brivane/file_preparation.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "brivane/encrypt_blocks.h"
#include "brivane/file_encoder_storage.h"
#include "core/file_time.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/worker_thread.h"
#include "platform/last_input.h"

namespace zarn {
namespace {

// Whole files are read in chunks that are whole multiples of both the 4096-byte read unit and
// the 4608-byte encoder block, so every chunk but the last is cut into full encoder blocks and
// the encoded content is exactly that of 4096-byte reads.
constexpr size_t kReadChunk = 36864 * 8;        // 288 KiB
constexpr size_t kChunkRoom = kReadChunk + 8;   // the padding block
constexpr int64_t kPipelineThreshold = 4 * static_cast<int64_t>(kReadChunk);
constexpr int kPipelineBuffers = 8;
constexpr int64_t kProgressBytes = 65536;
constexpr int64_t kUserActiveMs = 15000;
// Content up to this size keeps its fragments in memory: at most 150 queued files of it stay
// within 13 MiB.
constexpr int64_t kInMemoryContentBytes = 65536;
constexpr int64_t kActivePauseMs = 10;

static_assert(kReadChunk % kPatchBlockSize == 0 && kReadChunk % kEncoderBlockSize == 0);

// MSG_PREPARE_PROGRESS after every 64 KiB prepared, with the time since the previous one.
class Progress {
 public:
  explicit Progress(MessageQueue* status) : status_(status), last_ms_(GetNowMs()) {}
  void Add(int64_t bytes) {
    count_ += bytes;
    if (count_ > kProgressBytes) Post();
  }
  void Post() {
    const int64_t now = GetNowMs();
    if (status_ != nullptr) {
      status_->Push(std::make_unique<PipeMessage>(MSG_PREPARE_PROGRESS, count_,
                                                  static_cast<int32_t>(now - last_ms_)));
    }
    last_ms_ = now;
    count_ = 0;
  }

 private:
  MessageQueue* status_;
  int64_t last_ms_;
  int64_t count_ = 0;
};

// Keeps the machine responsive while someone works at it. The setting is read at the first
// pause, not per file: a small file has none, and reading it cost more than preparing one.
class ActivityPause {
 public:
  void After(size_t bytes_read) {
    if (!enabled_) enabled_ = GetZarnPrepare();
    if (!*enabled_) return;
    std::optional<int64_t> idle = platform::CurrentLastInput().IdleMs();
    if (!idle || *idle >= kUserActiveMs) return;
    const int64_t reads = static_cast<int64_t>((bytes_read + kPatchBlockSize - 1) / kPatchBlockSize);
    SleepUnlessStopped(kActivePauseMs * std::max<int64_t>(reads, 1));
  }

 private:
  std::optional<bool> enabled_;
};

// Reads until size bytes or the end of the file.
int ReadFull(platform::File& file, uint8_t* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    size_t n = 0;
    if (int error = file.Read(buffer + *got, size - *got, &n)) return error;
    if (n == 0) break;
    *got += n;
  }
  return 0;
}

bool EncodeChunk(FileEncoderStorage& storage, const uint8_t* data, size_t length) {
  for (size_t offset = 0; offset < length; offset += kEncoderBlockSize) {
    if (!storage.AddBlock(data + offset, std::min(kEncoderBlockSize, length - offset))) return false;
  }
  return true;
}

// A chunk of the file as read: its buffer, the bytes read and the read's error.
struct Chunk {
  int index = 0;
  size_t got = 0;
  int error = 0;
};

// Moves a whole file through reading, enciphering and encoding in chunks. For a small file all
// happens on the calling thread. For a large one a helper thread reads ahead and digests,
// disperses and writes what the caller has enciphered, so the caller does nothing but encipher;
// the file and the storage then belong to the helper until Finish or destruction.
class ChunkPipeline {
 public:
  ChunkPipeline(platform::File& file, FileEncoderStorage& storage, bool threaded)
      : file_(file), storage_(storage), threaded_(threaded) {
    const int count = threaded ? kPipelineBuffers : 1;
    for (int i = 0; i < count; ++i) {
      buffers_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kChunkRoom));  // not zeroed
      free_.push_back(i);
    }
    if (threaded_) helper_ = std::thread([this] { Run(); });
  }
  ~ChunkPipeline() {
    if (!threaded_) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  uint8_t* Data(const Chunk& chunk) { return buffers_[static_cast<size_t>(chunk.index)].get(); }

  // The next chunk read from the file (got < kReadChunk: the last). False when a stop was
  // requested or encoding failed.
  bool Next(Chunk* chunk) {
    if (!threaded_) {
      chunk->index = free_.front();
      chunk->error = ReadFull(file_, Data(*chunk), kReadChunk, &chunk->got);
      return !ThreadShouldStop();
    }
    std::unique_lock<std::mutex> hold(lock_);
    while (read_.empty() && !failed_) {
      if (ThreadShouldStop()) return false;
      changed_.wait_for(hold, std::chrono::milliseconds(100));
    }
    if (failed_ || ThreadShouldStop()) return false;
    *chunk = read_.front();
    read_.pop_front();
    return true;
  }
  // Passes the chunk's first length bytes of encoded content on. False once encoding failed.
  bool Submit(const Chunk& chunk, size_t length) {
    if (!threaded_) {
      if (!EncodeChunk(storage_, Data(chunk), length)) failed_ = true;
      return !failed_;
    }
    std::lock_guard<std::mutex> hold(lock_);
    encoded_.emplace_back(chunk.index, length);
    changed_.notify_all();
    return !failed_;
  }
  // Waits until everything submitted is encoded; false when any of it failed.
  bool Finish() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return failed_ || (encoded_.empty() && !busy_); });
    return !failed_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return quit_ || !encoded_.empty() || CanRead(); });
      if (quit_) return;  // abandoned: what is left is never written
      // Reading ahead keeps the enciphering caller busy; encoding waits while it has work.
      if (CanRead() && (read_.size() < 2 || encoded_.empty())) {
        Chunk chunk;
        chunk.index = free_.front();
        free_.pop_front();
        busy_ = true;
        hold.unlock();
        chunk.error = ReadFull(file_, Data(chunk), kReadChunk, &chunk.got);
        hold.lock();
        busy_ = false;
        if (chunk.error != 0 || chunk.got < kReadChunk) reading_done_ = true;
        read_.push_back(chunk);
        changed_.notify_all();
        continue;
      }
      const auto [index, length] = encoded_.front();
      encoded_.pop_front();
      busy_ = true;
      const bool skip = failed_;
      hold.unlock();
      const bool ok = skip || EncodeChunk(storage_, buffers_[static_cast<size_t>(index)].get(), length);
      hold.lock();
      busy_ = false;
      if (!ok) failed_ = true;
      free_.push_back(index);
      changed_.notify_all();
    }
  }
  bool CanRead() const { return !reading_done_ && !failed_ && !free_.empty(); }

  platform::File& file_;
  FileEncoderStorage& storage_;
  const bool threaded_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<int> free_;
  std::deque<Chunk> read_;
  std::deque<std::pair<int, size_t>> encoded_;
  bool reading_done_ = false;
  bool busy_ = false;
  bool failed_ = false;
  bool quit_ = false;
  std::thread helper_;
};

// Feeds encoded content to the storage in 4608-byte blocks as it accumulates.
class BlockFeeder {
 public:
  explicit BlockFeeder(FileEncoderStorage& storage) : storage_(storage) {
    buffer_.reserve(2 * kEncoderBlockSize);
  }
  bool Append(const uint8_t* data, size_t size) {
    while (size > 0) {
      const size_t n = std::min(size, kEncoderBlockSize - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + n);
      data += n;
      size -= n;
      if (buffer_.size() == kEncoderBlockSize) {
        if (!storage_.AddBlock(buffer_.data(), buffer_.size())) return false;
        buffer_.clear();
      }
    }
    return true;
  }
  bool Flush() {
    if (buffer_.empty()) return true;
    const bool ok = storage_.AddBlock(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

 private:
  FileEncoderStorage& storage_;
  std::vector<uint8_t> buffer_;
};

// Owns the temporary files of one preparation until it succeeds.
class TempFiles {
 public:
  explicit TempFiles(std::string base) { file_.temp_base = std::move(base); }
  ~TempFiles() {
    if (!kept_) RemovePreparedFile(file_);
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  const std::string& base() const { return file_.temp_base; }
  void Keep() { kept_ = true; }

 private:
  PreparedFile file_;
  bool kept_ = false;
};

void SetOutcome(PrepareOutcome* outcome, PrepareOutcome value) {
  if (outcome != nullptr) *outcome = value;
}

// Steps common to both kinds: the file's information and the storage on a new temporary name.
struct Setup {
  platform::FileInfo info;
  std::unique_ptr<TempFiles> temp;
  std::unique_ptr<FileEncoderStorage> storage;
};

// in_memory(size): whether content prepared from a file of that size is small enough to keep.
template <typename InMemory>
bool BeginPreparation(const dispersal_setup& coder, const std::string& path, platform::File& file,
                      Setup* setup, InMemory in_memory) {
  if (file.Stat(&setup->info) != 0) {
    LogError("Failed to get file size: %s", path.c_str());
    return false;
  }
  if (in_memory(setup->info.size)) {
    setup->storage = std::make_unique<FileEncoderStorage>(coder);
    return true;
  }
  std::string base;
  if (CreatePreparedFileBase(&base) != 0) {
    LogError("Failed to create tmp files: %s", path.c_str());
    return false;
  }
  setup->temp = std::make_unique<TempFiles>(base);
  setup->storage = std::make_unique<FileEncoderStorage>(coder, base);
  if (!setup->storage->IsOpen()) {
    LogError("Failed to create file encoder: %s", path.c_str());
    return false;
  }
  return true;
}

// Where the finished storage's fragments are: in files (the base is kept) or in memory.
void TakeStorage(Setup& setup, PreparedFile* prepared) {
  if (setup.temp) {
    prepared->temp_base = setup.temp->base();
    setup.temp->Keep();
  } else {
    prepared->fragments = setup.storage->TakeFragments();
  }
}

// True when the file is still what it was when reading began and gave the bytes expected.
bool UnchangedSinceRead(const std::string& path, platform::File& file,
                        const platform::FileInfo& before, bool bytes_as_expected) {
  platform::FileInfo after;
  if (bytes_as_expected && file.Stat(&after) == 0 && after.size == before.size &&
      after.modification_time == before.modification_time) {
    return true;
  }
  LogWarning("File changed while it was read, leaving it for the next backup: %s", path.c_str());
  return false;
}

std::string PatchHeader(const std::vector<int64_t>& blocks, int64_t block_size,
                        int64_t version_size) {
  std::string header = std::to_string(blocks.size() + 1) + "\n";
  char line[80];
  for (int64_t block : blocks) {
    const int64_t offset = block * block_size;
    const int64_t length = std::min(block_size, version_size - offset);
    std::snprintf(line, sizeof line, "%" PRId64 ":%d:%" PRId64 "\n", offset, 0, length);
    header += line;
  }
  std::snprintf(line, sizeof line, "%" PRId64 ":%d:%d\n", version_size, 2, 0);
  header += line;
  return header;
}

}  // namespace

int64_t VersionSize(int64_t size, bool enciphered) {
  return enciphered ? size - size % 8 + 8 : size;
}

int64_t EstimatedCodedSize(int64_t n) { return ((n + 8) / 9) * 12; }

namespace {

constexpr int64_t kDataPieces = 9;  // of the 12 fragments (the erasure code's N)
constexpr int64_t kAllocationUnit = 4096;
// "<offset>:0:<length>\n" with two 64-bit numbers, or the first and last line.
constexpr int64_t kPatchHeaderLineBytes = 48;

// Each encoder block of up to 4608 bytes adds a piece of a ninth of it, rounded up, to every
// fragment file.
int64_t FragmentTempBytes(int64_t encoded) {
  const int64_t block = static_cast<int64_t>(kEncoderBlockSize);
  const int64_t per_fragment =
      encoded / block * (block / kDataPieces) + (encoded % block + kDataPieces - 1) / kDataPieces;
  return (per_fragment + kAllocationUnit) * kFragmentCount;
}

}  // namespace

int64_t WholeFileTempBytes(int64_t size, bool enciphered) {
  if (size <= kInMemoryContentBytes) return 0;
  return FragmentTempBytes(VersionSize(size, enciphered));
}

int64_t PatchTempBytes(int64_t blocks, int64_t block_size, bool enciphered) {
  if (blocks * block_size <= kInMemoryContentBytes) return 0;
  const int64_t header = (blocks + 2) * kPatchHeaderLineBytes;
  return FragmentTempBytes(header + blocks * block_size + (enciphered ? 8 : 0));
}

std::optional<PreparedFile> PrepareWholeFile(const dispersal_setup& coder, const std::string& path,
                                             platform::File& file, const BF_KEY* key,
                                             int64_t read_time, MessageQueue* status,
                                             PrepareOutcome* outcome) {
  SetOutcome(outcome, PrepareOutcome::kFailed);
  Setup setup;
  if (!BeginPreparation(coder, path, file, &setup,
                        [](int64_t size) { return size <= kInMemoryContentBytes; })) {
    return std::nullopt;
  }
  FileEncoderStorage& storage = *setup.storage;
  const platform::FileInfo& info = setup.info;

  Progress progress(status);
  ActivityPause pause;
  int64_t bytes_read = 0;
  {
    ChunkPipeline pipeline(file, storage, info.size > kPipelineThreshold);
    for (;;) {
      if (ThreadShouldStop()) {
        SetOutcome(outcome, PrepareOutcome::kCancelled);
        return std::nullopt;
      }
      Chunk chunk;
      if (!pipeline.Next(&chunk)) {
        if (ThreadShouldStop()) {
          SetOutcome(outcome, PrepareOutcome::kCancelled);
        } else {
          LogError("Failed to process chunk: %s", path.c_str());
        }
        return std::nullopt;
      }
      if (chunk.error != 0) {
        LogError("Failed to prepare file, read failed: %s (%08x)", path.c_str(),
                 static_cast<unsigned>(chunk.error));
        return std::nullopt;
      }
      uint8_t* buffer = pipeline.Data(chunk);
      const size_t got = chunk.got;
      bytes_read += static_cast<int64_t>(got);
      // A file that grows while it is read must not grow the fragments with it: in memory, or
      // in the temporary folder, where its room was claimed for its size.
      const bool last = got < kReadChunk || bytes_read > info.size;
      size_t length = got;
      if (key != nullptr) {
        length = kChunkRoom;
        if (!EncryptBlocks(key, buffer, got, buffer, &length, last)) {
          LogError("Error encoding block: %s", path.c_str());
          return std::nullopt;
        }
      }
      if (!pipeline.Submit(chunk, length)) {
        LogError("Failed to process chunk: %s", path.c_str());
        return std::nullopt;
      }
      progress.Add(static_cast<int64_t>(length));
      if (last) break;
      pause.After(got);
    }
    if (!pipeline.Finish()) {
      LogError("Failed to process chunk: %s", path.c_str());
      return std::nullopt;
    }
  }
  progress.Post();
  storage.FinishDigest();
  if (!storage.Close()) return std::nullopt;
  if (!UnchangedSinceRead(path, file, info, bytes_read == info.size)) {
    SetOutcome(outcome, PrepareOutcome::kChanged);
    return std::nullopt;
  }

  PreparedFile prepared;
  prepared.read_time = read_time;
  prepared.path = path;
  prepared.digest = storage.GetDigestText();
  prepared.version = FileVersion(0, static_cast<uint32_t>(info.modification_time),
                                 static_cast<uint32_t>(info.creation_time),
                                 VersionSize(info.size, key != nullptr), -1, prepared.digest,
                                 storage.GetTotalBytes(), info.attributes & kVersionAttributeMask);
  TakeStorage(setup, &prepared);
  SetOutcome(outcome, PrepareOutcome::kPrepared);
  return prepared;
}

std::optional<PreparedFile> PrepareFilePatch(const dispersal_setup& coder, const std::string& path,
                                             platform::File& file, const BF_KEY* key,
                                             int64_t block_size, std::vector<int64_t> blocks,
                                             int64_t read_time, MessageQueue* status,
                                             PrepareOutcome* outcome) {
  SetOutcome(outcome, PrepareOutcome::kFailed);
  const int64_t recorded_blocks = static_cast<int64_t>(blocks.size());
  Setup setup;
  const bool small = recorded_blocks * block_size <= kInMemoryContentBytes;
  if (!BeginPreparation(coder, path, file, &setup, [small](int64_t) { return small; })) {
    return std::nullopt;
  }
  FileEncoderStorage& storage = *setup.storage;
  const platform::FileInfo& info = setup.info;
  const int64_t version_size = VersionSize(info.size, key != nullptr);

  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  std::erase_if(blocks, [&](int64_t b) { return b < 0 || b * block_size > version_size; });

  BlockFeeder feeder(storage);
  const std::string header = PatchHeader(blocks, block_size, version_size);
  if (!feeder.Append(reinterpret_cast<const uint8_t*>(header.data()), header.size())) {
    LogError("Failed to process chunk: %s", path.c_str());
    return std::nullopt;
  }

  Progress progress(status);
  ActivityPause pause;
  std::vector<uint8_t> buffer(static_cast<size_t>(block_size) + 8);
  bool bytes_as_expected = true;
  for (int64_t block : blocks) {
    if (ThreadShouldStop()) {
      SetOutcome(outcome, PrepareOutcome::kCancelled);
      return std::nullopt;
    }
    const int64_t offset = block * block_size;
    // Bytes of this block in the header; a block that starts at the version's end has none.
    const int64_t length = std::min(block_size, version_size - offset);
    if (length == 0) continue;
    size_t got = 0;
    int error = file.Seek(offset);
    if (error == 0) error = ReadFull(file, buffer.data(), static_cast<size_t>(block_size), &got);
    if (error != 0) {
      LogError("Failed to prepare file, read failed: %s (%08x)", path.c_str(),
               static_cast<unsigned>(error));
      return std::nullopt;
    }
    if (static_cast<int64_t>(got) != std::min(block_size, info.size - offset)) {
      bytes_as_expected = false;
      break;
    }
    size_t encoded = got;
    if (key != nullptr) {
      encoded = buffer.size();
      const bool pad = offset + block_size >= version_size;
      if (!EncryptBlocks(key, buffer.data(), got, buffer.data(), &encoded, pad)) {
        LogError("Error encoding block: %s", path.c_str());
        return std::nullopt;
      }
    }
    if (!feeder.Append(buffer.data(), encoded)) {
      LogError("Failed to process chunk: %s", path.c_str());
      return std::nullopt;
    }
    progress.Add(static_cast<int64_t>(encoded));
    pause.After(got);
  }
  if (bytes_as_expected && !feeder.Flush()) {
    LogError("Failed to process chunk: %s", path.c_str());
    return std::nullopt;
  }
  progress.Post();
  storage.FinishDigest();
  if (!storage.Close()) return std::nullopt;
  if (!UnchangedSinceRead(path, file, info, bytes_as_expected)) {
    SetOutcome(outcome, PrepareOutcome::kChanged);
    return std::nullopt;
  }

  const int64_t total = storage.GetTotalBytes();
  if (status != nullptr) {
    const int64_t patch_bytes = recorded_blocks * block_size;
    const int64_t estimate = ((patch_bytes - patch_bytes % 8 + 16) / 9) * 12;
    status->Push(std::make_unique<PipeMessage>(MSG_SEND_TOTAL_ADD,
                                               EstimatedCodedSize(total) - estimate));
  }
  PreparedFile prepared;
  prepared.read_time = read_time;
  prepared.path = path;
  prepared.digest = storage.GetDigestText();
  prepared.version = FileVersion(0, static_cast<uint32_t>(info.modification_time),
                                 static_cast<uint32_t>(info.creation_time), version_size, total,
                                 prepared.digest, total, info.attributes & kVersionAttributeMask);
  TakeStorage(setup, &prepared);
  SetOutcome(outcome, PrepareOutcome::kPrepared);
  return prepared;
}

}  // namespace zarn
