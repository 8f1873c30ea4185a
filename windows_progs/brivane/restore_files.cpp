// The data keys are Blowfish schedules; its low-level calls are deprecated in OpenSSL 3 but are
// the format the stored contents use.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "brivane/restore_files.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "brivane/blowfish_ecb.h"
#include "brivane/read_rights_record.h"
#include "brivane/restore_failures.h"
#include "brivane/restore_read_rights.h"
#include "brivane/restore_temp_files.h"
#include "brivane/server_connection.h"
#include "brivane/server_reply.h"
#include "brivane/socket.h"
#include "core/file_metadata.h"
#include "core/file_time.h"
#include "core/free_name.h"
#include "core/log.h"
#include "core/machine_id.h"
#include "core/message_queue.h"
#include "core/pipe_message.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"
#include "core/worker_thread.h"
#include "platform/file_system.h"
#include "platform/target_folder.h"

namespace zarn {

namespace {

constexpr std::string_view kKeepaliveLine = "keepalive";
constexpr std::string_view kDoneLine = "DONE";
constexpr size_t kBlock = 8;
constexpr size_t kWriteBatch = 256 * 1024;
// Choices of a free name again when the one chosen was taken meanwhile.
constexpr int kPlaceAttempts = 3;

// The padding at the end of a file's last deciphered block: p bytes of value p (1 to 8), or
// 0 when the block does not end that way.
size_t PaddingLength(const uint8_t (&block)[kBlock]) {
  const uint8_t pad = block[kBlock - 1];
  if (pad < 1 || pad > kBlock) return 0;
  for (size_t i = kBlock - pad; i < kBlock; ++i) {
    if (block[i] != pad) return 0;
  }
  return pad;
}

// Whether the entry described by found is a file placed from the temporary file described by
// placed: a file of the owner a placed file gets, with the same content length and the same
// times, which placing keeps.
bool IsPlacedCopy(const platform::FileInfo& found, const platform::FileInfo& placed,
                  uint32_t owner) {
  constexpr uint32_t kNotAFile =
      platform::kAttrDirectory | platform::kAttrDevice | platform::kAttrReparsePoint;
  return (found.attributes & kNotAFile) == 0 && found.owner == owner &&
         found.size == placed.size && found.modification_time == placed.modification_time &&
         found.modification_time_ns == placed.modification_time_ns;
}

// A failure while a stop is pending is reported as the cancellation it is.
int32_t Outcome(int32_t result) { return ThreadShouldStop() ? RESULT_CANCELLED : result; }

// Digits only, at most 18 of them (so the value fits a signed 64-bit number).
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Deciphers and writes a file's batches on a thread of its own, so that receiving the next
// batch (and taking it out of TLS) runs beside deciphering this one. One batch at a time.
// Deciphers a large batch in slices on a few threads at once: Blowfish on one core is what
// limits a restore of large files. ECB blocks are independent, so the bytes are the same.
class SliceDecipher {
 public:
  static constexpr size_t kMinSlice = 64 * 1024;

  SliceDecipher() {
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    wanted_ = std::min<size_t>(3, cores / 2 > 0 ? cores / 2 - 1 : 0);
  }
  ~SliceDecipher() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    start_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }
  SliceDecipher(const SliceDecipher&) = delete;
  SliceDecipher& operator=(const SliceDecipher&) = delete;

  // One thread at a time.
  void Run(const BF_KEY& key, uint8_t* data, size_t size) {
    const size_t slices = std::min(wanted_ + 1, std::max<size_t>(1, size / kMinSlice));
    if (slices <= 1) {
      DecipherBlocks(key, data, data, size);
      return;
    }
    // Started at the first large batch: a session of small files needs none.
    for (size_t i = helpers_.size(); i < wanted_; ++i) {
      helpers_.emplace_back([this, i] { Help(i + 1); });
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      key_ = &key;
      data_ = data;
      size_ = size;
      slices_ = slices;
      pending_ = slices - 1;
      ++round_;
    }
    start_.notify_all();
    Slice(0);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return pending_ == 0; });
  }

 private:
  // Slice i of the current batch, cut on 8-byte blocks.
  void Slice(size_t i) {
    const size_t blocks = size_ / 8;
    const size_t first = blocks * i / slices_ * 8, end = blocks * (i + 1) / slices_ * 8;
    DecipherBlocks(*key_, data_ + first, data_ + first, end - first);
  }
  void Help(size_t i) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      start_.wait(hold, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
      if (i >= slices_) continue;
      hold.unlock();
      Slice(i);
      hold.lock();
      if (--pending_ == 0) done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable start_;
  std::condition_variable done_;
  const BF_KEY* key_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t slices_ = 0;
  size_t pending_ = 0;
  uint64_t round_ = 0;
  bool quit_ = false;
  size_t wanted_ = 0;  // helpers to start
  std::vector<std::thread> helpers_;  // last: start once the rest is ready
};

class BatchWriter {
 public:
  BatchWriter() = default;
  ~BatchWriter() {
    if (!thread_.joinable()) return;
    Wait();
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Deciphers batch in place and writes it to file; the three stay the caller's and untouched
  // until Wait. The batch before must have been waited for.
  void Start(const BF_KEY& key, platform::File& file, std::vector<uint8_t>& batch) {
    // Started for the first file of more than one batch: small files are written in place.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    {
      std::lock_guard<std::mutex> hold(lock_);
      key_ = &key;
      file_ = &file;
      batch_ = &batch;
      error_ = 0;
    }
    changed_.notify_all();
  }
  // Deciphers and writes a file's last batch on the calling thread (it is waited for anyway),
  // without the padding when it is valid: no truncation afterwards. No batch may be in hand.
  int RunLast(const BF_KEY& key, platform::File& file, std::vector<uint8_t>& batch) {
    decipher_.Run(key, batch.data(), batch.size());
    uint8_t last[kBlock];
    std::memcpy(last, batch.data() + batch.size() - kBlock, kBlock);
    return file.Write(batch.data(), batch.size() - PaddingLength(last));
  }
  // Waits until no batch is in hand: 0, or the system error of the last batch's write.
  int Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return batch_ == nullptr; });
    return error_;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return quit_ || batch_ != nullptr; });
      if (batch_ == nullptr) return;
      std::vector<uint8_t>& batch = *batch_;
      const BF_KEY& key = *key_;
      platform::File& file = *file_;
      hold.unlock();
      decipher_.Run(key, batch.data(), batch.size());
      const int error = file.Write(batch.data(), batch.size());
      hold.lock();
      error_ = error;
      batch_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  const BF_KEY* key_ = nullptr;
  platform::File* file_ = nullptr;
  std::vector<uint8_t>* batch_ = nullptr;  // in hand while not null
  int error_ = 0;
  bool quit_ = false;
  SliceDecipher decipher_;
  std::thread thread_;  // started once the rest is ready
};

class RestoreSession {
 public:
  RestoreSession(ServerConnection& connection, RestoreItemArray& items, const BF_KEY& key,
                 MessageQueue* status, const platform::UserIdentity* requester,
                 RestoreShared* shared)
      : connection_(connection),
        items_(items),
        key_(key),
        status_(status),
        requester_(requester),
        shared_(shared) {}
  ~RestoreSession() {
    DiscardTemp();
    connection_.ReleaseStream(&stream_, true);
  }
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;

  int32_t Run(const std::string& user_name, const std::string& password,
              const std::string& machine_id);

 private:
  // What BetweenFiles found.
  enum class Step { kContinue, kNeedMore, kDone };

  int32_t Receive();
  // Takes the whole blocks at hand into the batch being filled.
  int32_t WriteBlocks();
  // Hands the filled batch to the writer once the one before it is written; at the file's end
  // also waits for it.
  int32_t HandOver();
  // Waits for the batch in hand, if any, and counts it.
  int32_t Complete();
  // Counts the batch in hand, written with the system error given (0: written).
  int32_t Complete(int error);
  int32_t FinishFile();
  int32_t Place();
  // Gives up the file being received with result (its failure lines are logged already): its
  // temporary file goes, the rest of its bytes are read off the stream, and the reply goes on.
  int32_t FileFailed(int32_t result);
  // A failing file's lines are logged while the request has not yet named its share of them.
  bool FailuresQuiet() const { return shared_ != nullptr && shared_->failures.Quiet(); }
  bool PauseDue() const { return shared_ != nullptr && shared_->pause.load(); }
  // Places the finished file at name in folder, or at a free name when the item does not
  // overwrite (recorded on the item): 0, EEXIST when the name was taken meanwhile or no free
  // name is left, or another error (logged).
  int PlaceAs(platform::TargetFolder& folder, const std::string& folder_path, std::string name);
  int32_t BetweenFiles(Step* step);
  int32_t StartFile(size_t header_end, std::string_view path, std::string_view time_text,
                    std::string_view size_text);
  int32_t Malformed();
  // For a requester who is not root: the file the header announces for the current item (its
  // modification time and size) is a version it was judged by, else the attempt ends with
  // RESULT_RESTORE_REFUSED (logged).
  int32_t CheckJudged(int64_t modified, int64_t size);
  // Ends the attempt: drops the temporary file and forgets the stream.
  int32_t Fail(int32_t result) {
    DiscardTemp();
    connection_.ReleaseStream(&stream_, true);
    return result;
  }
  void DiscardTemp() {
    writer_.Wait();  // the writer may be using the file
    in_flight_.clear();
    filling_.clear();
    file_.reset();
    if (!temp_path_.empty()) platform::CurrentFileSystem().Delete(temp_path_);
    temp_path_.clear();
  }
  void Consume(size_t count) {
    std::memmove(buffer_.data(), buffer_.data() + count, used_ - count);
    used_ -= count;
  }
  void Post(std::unique_ptr<PipeMessage> message) {
    if (status_ != nullptr) status_->Push(std::move(message));
  }
  RestoreItem& Item() { return items_[item_]; }

  ServerConnection& connection_;
  RestoreItemArray& items_;
  const BF_KEY& key_;
  MessageQueue* status_;
  const platform::UserIdentity* requester_;  // null: root
  RestoreShared* shared_;                    // may be null
  // Who could read each version as it was backed up; only for this machine's backup.
  std::unique_ptr<ReadRightsRecord> read_rights_;
  Socket* stream_ = nullptr;

  // Sized for the attempt: room for its longest reply header (RestoreReplyHeaderLimit).
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;

  // The folder the last file went to, reached as requester_.
  std::unique_ptr<platform::TargetFolder> folder_;
  std::string folder_path_;
  std::optional<std::string> temp_folder_;  // the restore's temporary folder, once found
  // A file's content is being received (item_, expected_); its bytes go to file_, or nowhere
  // once the file has failed.
  bool receiving_ = false;
  std::unique_ptr<platform::File> file_;
  std::string temp_path_;
  int32_t file_failure_ = RESULT_OK;  // of the last file that failed in this attempt
  size_t item_ = 0;
  int64_t expected_ = 0;  // bytes still to come
  int64_t written_ = 0;
  int64_t start_ms_ = 0;
  uint8_t last_block_[kBlock] = {};
  // Received ciphertext is gathered into kWriteBatch pieces: one write each rather than one per
  // receive. The writer deciphers and writes one while the next fills.
  std::vector<uint8_t> filling_;
  std::vector<uint8_t> in_flight_;  // with the writer while not empty
  bool in_flight_is_last_ = false;  // ends the file
  BatchWriter writer_;
};

int32_t RestoreSession::Run(const std::string& user_name, const std::string& password,
                            const std::string& machine_id) {
  std::string body;
  for (const RestoreItem& item : items_) {
    if (item.IsSettled()) continue;
    body += std::to_string(item.GetTimestamp()) + "\n" + item.GetManifestPath() + "\n";
  }
  // The last line goes without its line end; a space a name ends with is the name's own.
  if (!body.empty()) body.pop_back();
  if (body.empty()) return RESULT_OK;  // nothing left to ask for
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  if (PauseDue()) return RESULT_OK;
  if (machine_id == GetMachineId()) read_rights_ = std::make_unique<ReadRightsRecord>();

  // One send: a second small one would wait for the server's delayed acknowledgement of the
  // first (tens of milliseconds per batch).
  std::string request = "restore\n" + Sha1Hex(user_name) + ":" + Sha1Hex(password) + ":" +
                        machine_id + "\n" + std::to_string(body.size()) + "\n" + body;

  int32_t result = connection_.OpenDataStream(&stream_);
  if (result != RESULT_OK) return result;
  if (!stream_->Send(request.data(), request.size())) {
    return Fail(Outcome(RESULT_SEND_FAILED));
  }
  buffer_.resize(std::max(kRestoreBufferSize, RestoreReplyHeaderLimit(items_)));

  for (;;) {
    if (ThreadShouldStop()) return Fail(RESULT_CANCELLED);
    if (receiving_) {
      if (expected_ == 0) {
        if (!file_) {
          receiving_ = false;  // a failed file's bytes are all read
          continue;
        }
        std::optional<ScopedLogSuppressor> quiet;
        if (FailuresQuiet()) quiet.emplace();
        result = FinishFile();
        if (result != RESULT_OK) return result;
        continue;
      }
      if (used_ >= kBlock) {
        result = WriteBlocks();
        if (result != RESULT_OK) return result;
        continue;
      }
    } else {
      // The slice has run its time: the files not yet come wait for a later attempt.
      if (PauseDue()) return Fail(RESULT_OK);
      Step step = Step::kContinue;
      result = BetweenFiles(&step);
      if (result != RESULT_OK) return result;
      if (step == Step::kDone) break;
      if (step == Step::kContinue) continue;
    }
    result = Receive();
    if (result != RESULT_OK) return result;
  }

  // The reply is complete: the server does not hold what it left out, and the stream may serve
  // the next command.
  size_t missing = 0;
  for (RestoreItem& item : items_) {
    if (item.IsSettled()) continue;
    item.SetFailed(RESULT_BAD_REPLY);
    ++missing;
    if (shared_ == nullptr || shared_->failures.Count()) {
      LogError("Zarn servers did not send %s", item.GetManifestPath().c_str());
    }
  }
  connection_.ReleaseStream(&stream_, false);
  stream_ = nullptr;
  if (missing > 0) {
    LogError("Zarn servers ended the restore with %zu requested files not sent.", missing);
    return RESULT_BAD_REPLY;
  }
  return file_failure_;
}

int32_t RestoreSession::Receive() {
  size_t size = buffer_.size() - used_;
  if (!stream_->Recv(buffer_.data() + used_, &size) || size == 0) {
    return Fail(Outcome(RESULT_RECEIVE_FAILED));
  }
  used_ += size;
  return RESULT_OK;
}

int32_t RestoreSession::WriteBlocks() {
  size_t count = used_ < static_cast<uint64_t>(expected_) ? used_ : static_cast<size_t>(expected_);
  count -= count % kBlock;
  expected_ -= static_cast<int64_t>(count);
  if (!file_) {  // the file failed: its bytes only leave the stream
    Consume(count);
    return RESULT_OK;
  }
  filling_.insert(filling_.end(), buffer_.data(), buffer_.data() + count);
  Consume(count);
  if (filling_.size() >= kWriteBatch || expected_ == 0) return HandOver();
  return RESULT_OK;
}

int32_t RestoreSession::HandOver() {
  int32_t result = Complete();
  if (result != RESULT_OK) return result;
  if (filling_.empty()) return RESULT_OK;  // an empty batch in hand would look like none
  in_flight_.swap(filling_);
  filling_.clear();
  in_flight_is_last_ = expected_ == 0;
  if (in_flight_is_last_) return Complete(writer_.RunLast(key_, *file_, in_flight_));
  writer_.Start(key_, *file_, in_flight_);
  return RESULT_OK;
}

int32_t RestoreSession::Complete() {
  if (in_flight_.empty()) return RESULT_OK;
  return Complete(writer_.Wait());
}

int32_t RestoreSession::Complete(int error) {
  if (error != 0) {
    std::optional<ScopedLogSuppressor> quiet;
    if (FailuresQuiet()) quiet.emplace();
    LogError("Unable to write data to file %s: %d", Item().GetTargetPath().c_str(), error);
    return FileFailed(RESULT_RESTORE_WRITE_FAILED);
  }
  // Every batch holds whole blocks, at least one.
  std::memcpy(last_block_, in_flight_.data() + in_flight_.size() - kBlock, kBlock);
  written_ += static_cast<int64_t>(in_flight_.size());
  // Progress counts the file's content: the padding the last batch carries was not written.
  const size_t padding = in_flight_is_last_ ? PaddingLength(last_block_) : 0;
  Post(std::make_unique<PipeMessage>(MSG_RESTORE_PROGRESS,
                                     static_cast<int64_t>(in_flight_.size() - padding)));
  in_flight_.clear();
  return RESULT_OK;
}

int32_t RestoreSession::CheckJudged(int64_t modified, int64_t size) {
  const std::optional<std::vector<JudgedContent>> judged =
      JudgedContents(read_rights_.get(), Item());
  if (!judged || std::any_of(judged->begin(), judged->end(), [&](const JudgedContent& c) {
        return c.modified == modified && c.size == size;
      })) {
    return RESULT_OK;
  }
  LogError("Refused %s to user %u: Zarn servers sent a version other than the one asked for",
           Item().GetManifestPath().c_str(), static_cast<unsigned>(requester_->uid));
  return Fail(RESULT_RESTORE_REFUSED);
}

int32_t RestoreSession::FinishFile() {
  const std::string& target = Item().GetTargetPath();
  // A valid padding was left out of the last write (RunLast).
  if (written_ < static_cast<int64_t>(kBlock)) {
    LogError("Unable to reposition file pointer to truncate padding for %s: %d", target.c_str(),
             EINVAL);
  } else if (PaddingLength(last_block_) == 0) {
    LogError("Invalid padding bytes in %s, skipping truncation.", target.c_str());
  }
  int error = file_->Close();
  if (error != 0) {
    LogError("Unable to write data to file %s: %d", target.c_str(), error);
    return FileFailed(RESULT_RESTORE_WRITE_FAILED);
  }
  file_.reset();
  receiving_ = false;
  return Place();
}

int32_t RestoreSession::FileFailed(int32_t result) {
  DiscardTemp();
  Item().SetFailed(result);
  file_failure_ = result;
  if (shared_ != nullptr) shared_->failures.Count();
  Post(std::make_unique<PipeMessage>(MSG_RESTORE_FILE_DONE));
  return RESULT_OK;
}

int32_t RestoreSession::Place() {
  RestoreItem& item = Item();
  const std::string target = item.GetTargetPath();
  size_t slash = target.rfind('\\');
  std::string folder_path = slash == std::string::npos ? std::string() : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  // Files of a folder come together: the folder reached for one serves the next.
  int error = 0;
  if (!folder_ || folder_path != folder_path_) {
    folder_.reset();
    error = platform::TargetFolder::Open(folder_path, /*create=*/true, &folder_, requester_);
    if (error != 0) {
      LogError("Unable to create directory to restore %s: %d", target.c_str(), error);
      return FileFailed(RESULT_RESTORE_MKDIR_FAILED);
    }
    folder_path_ = folder_path;
  }
  platform::TargetFolder* folder = folder_.get();

  // The bits the version had when it was read, the owner's alone without a record: a file once
  // readable by nobody else must not become readable by all. Then the recorded metadata; both
  // on the file while it still lies in the private folder that nobody else can write.
  platform::CurrentFileSystem().SetMode(
      temp_path_, RestoredFileMode(read_rights_.get(), item.GetManifestPath(), item.GetTimestamp()));
  ApplyFileMetadata(temp_path_, item.GetAttributes(), item.GetCreationTime(),
                    item.GetModificationTime());
  // Batches run side by side: two files bound for one name are placed one after the other.
  // (Anyone else may still take a name found free before the file gets there; the choice is
  // then made again.)
  std::unique_lock<std::mutex> one_at_a_time;
  if (shared_ != nullptr) one_at_a_time = std::unique_lock<std::mutex>(shared_->placing);
  for (int attempt = 0;; ++attempt) {
    error = PlaceAs(*folder, folder_path, name);
    if (error != EEXIST || attempt == kPlaceAttempts) break;
  }
  if (error == EEXIST) {
    LogError("Unable to move temp file into place (%s): %d", item.GetTargetPath().c_str(), error);
  }
  if (error != 0) return FileFailed(RESULT_RESTORE_SAVE_FAILED);
  temp_path_.clear();
  item.SetRestored(GetNowMs() - start_ms_);
  Post(std::make_unique<PipeMessage>(MSG_RESTORE_FILE_DONE));
  return RESULT_OK;
}

int RestoreSession::PlaceAs(platform::TargetFolder& folder, const std::string& folder_path,
                            std::string name) {
  RestoreItem& item = Item();
  const std::string target = folder_path.empty() ? name : folder_path + "\\" + name;
  platform::FileInfo info;
  int error = folder.StatEntry(name, &info);
  bool exists = error == 0;
  if (error != 0 && error != ENOENT) {
    LogError("Unable to move temp file into place (%s): %d", target.c_str(), error);
    return error;
  }
  if (exists && item.GetOverwrite() && !(info.attributes & platform::kAttrDirectory)) {
    bool cleared = true;
    if ((info.attributes & platform::kAttrReadOnly) && !(info.attributes & platform::kAttrDevice)) {
      error = folder.SetEntryMode(name, info.mode | 0200);
      if (error != 0) {
        LogError("Unable to remove readonly attribute of target file %s: %d", target.c_str(),
                 error);
        cleared = false;
      }
    }
    if (cleared) {
      // A link at the target is removed itself; what it points to is never touched.
      error = folder.DeleteEntry(name);
      if (error != 0) {
        LogError("Unable to delete target file %s: %d", target.c_str(), error);
      } else {
        exists = false;
      }
    }
  }
  if (exists) {
    // A run of the request that never ended may have placed this very file without recording
    // it: found under the name or one of the numbered names before the first free one, it is
    // not placed twice.
    platform::FileInfo placed;
    const bool may_be_there =
        item.IsResumed() && platform::CurrentFileSystem().Stat(temp_path_, false, &placed) == 0;
    std::string free_name;
    for (int n = 0; n <= kMaxFreeNames && free_name.empty(); ++n) {
      std::string candidate = n == 0 ? name : NumberedName(name, n);
      error = n == 0 ? 0 : folder.StatEntry(candidate, &info);
      if (error == ENOENT) {
        free_name = candidate;
      } else if (error == 0 && may_be_there &&
                 IsPlacedCopy(info, placed, requester_ ? requester_->uid : folder.owner())) {
        platform::CurrentFileSystem().Delete(temp_path_);
        item.SetTargetPath(folder_path + "\\" + candidate);
        return 0;
      } else if (error != 0) {
        // No numbered name can be had here (a name of 255 bytes has no room for " (1)").
        LogError("Unable to move temp file into place (%s): %d",
                 (folder_path + "\\" + candidate).c_str(), error);
        return error;
      }
    }
    if (free_name.empty()) return EEXIST;
    name = free_name;
    item.SetTargetPath(folder_path + "\\" + name);
  }
  error = folder.MoveFileInto(temp_path_, name, /*replace=*/false);
  if (error != 0 && error != EEXIST) {
    LogError("Unable to move temp file into place (%s): %d", item.GetTargetPath().c_str(), error);
  }
  return error;
}

int32_t RestoreSession::Malformed() {
  LogError("Malformed response to restore command.");
  return Fail(RESULT_BAD_REPLY);
}

int32_t RestoreSession::BetweenFiles(Step* step) {
  std::string_view data(reinterpret_cast<const char*>(buffer_.data()), used_);
  size_t first_end = data.find('\n');
  if (first_end == std::string_view::npos) {
    if (used_ == buffer_.size()) return Malformed();
    *step = Step::kNeedMore;
    return RESULT_OK;
  }
  std::string_view line = data.substr(0, first_end);
  if (line == kKeepaliveLine) {
    Consume(first_end + 1);
    *step = Step::kContinue;
    return RESULT_OK;
  }
  if (line == kDoneLine) {
    Consume(first_end + 1);
    *step = Step::kDone;
    return RESULT_OK;
  }
  size_t bar = line.find('|');
  if (bar == std::string_view::npos) {
    if (IsErrorReply(line)) {
      std::string text(line);
      LogError("Zarn servers refused the restore: %s", text.c_str());
      int32_t result = ParseErrorNumber(text);
      return Fail(result == RESULT_OK ? RESULT_BAD_REPLY : result);
    }
    return Malformed();
  }
  size_t second_end = data.find('\n', first_end + 1);
  if (second_end == std::string_view::npos) {
    if (used_ == buffer_.size()) return Malformed();
    *step = Step::kNeedMore;
    return RESULT_OK;
  }
  *step = Step::kContinue;
  return StartFile(second_end + 1, line.substr(0, bar), line.substr(bar + 1),
                   data.substr(first_end + 1, second_end - first_end - 1));
}

int32_t RestoreSession::StartFile(size_t header_end, std::string_view path,
                                  std::string_view time_text, std::string_view size_text) {
  std::optional<int64_t> timestamp = ParseDecimal(time_text);
  std::optional<int64_t> size = ParseDecimal(size_text);
  // Whole cipher blocks only: anything else cannot be deciphered nor its padding found.
  if (!timestamp || !size || *size % static_cast<int64_t>(kBlock) != 0) return Malformed();

  // Items may repeat a path: each reply goes to the first one still waiting for it.
  size_t found = items_.size();
  for (size_t i = 0; i < items_.size() && found == items_.size(); ++i) {
    if (!items_[i].IsSettled() && items_[i].GetManifestPath() == path) found = i;
  }
  if (found == items_.size()) {
    std::string text(path);
    LogError("Zarn servers returned unknown file %s", text.c_str());
    return Fail(RESULT_BAD_REPLY);
  }
  item_ = found;
  RestoreItem& item = Item();
  item.SetModificationTime(*timestamp);
  // A member may have removed the version asked for on the server, which then sends an older
  // one: refused unless its header is that of a version the member was judged by.
  if (requester_ != nullptr) {
    const int32_t judged = CheckJudged(*timestamp, *size);
    if (judged != RESULT_OK) return judged;
  }
  if (*size != item.GetFileSize()) {
    LogWarning("Zarn servers returning file %s of size %" PRId64 ", expected %" PRId64,
               item.GetManifestPath().c_str(), *size, item.GetFileSize());
    Post(std::make_unique<PipeMessage>(MSG_RESTORE_TOTAL_ADD, *size - item.GetFileSize()));
    item.SetFileSize(*size);
  }
  Consume(header_end);
  receiving_ = true;
  expected_ = *size;
  written_ = 0;
  filling_.clear();

  std::optional<ScopedLogSuppressor> quiet;
  if (FailuresQuiet()) quiet.emplace();
  platform::FileSystem& fs = platform::CurrentFileSystem();
  if (!temp_folder_) temp_folder_ = RestoreTempFolder();
  int error = temp_folder_ ? 0 : EACCES;
  std::string temp_path;
  if (error == 0) error = fs.CreateTempFile(*temp_folder_, &temp_path);
  if (error == 0) {
    temp_path_ = temp_path;
    platform::OpenOptions options;
    options.access = platform::FileAccess::kReadWrite;
    options.disposition = platform::FileDisposition::kOpenExisting;
    options.no_follow = true;
    error = fs.Open(temp_path, options, &file_);
  }
  if (error != 0) {
    LogError("Unable to open file %s for writing restore file %s: %d", temp_path.c_str(),
             item.GetManifestPath().c_str(), error);
    return FileFailed(RESULT_RESTORE_SAVE_FAILED);
  }
  start_ms_ = GetNowMs();
  Post(std::make_unique<PipeMessage>(MSG_RESTORE_FILE, LastComponent(item.GetManifestPath())));
  return RESULT_OK;
}

}  // namespace

int32_t RestoreFiles(ServerConnection& connection, const std::string& user_name,
                     const std::string& password, const std::string& machine_id,
                     RestoreItemArray& items, const BF_KEY& key, MessageQueue* status,
                     const platform::UserIdentity* requester, RestoreShared* shared) {
  RestoreSession session(connection, items, key, status, requester, shared);
  return session.Run(user_name, password, machine_id);
}

size_t RestoreReplyHeaderLimit(const RestoreItemArray& items) {
  size_t longest = 0;
  for (const RestoreItem& item : items) {
    if (!item.IsSettled()) longest = std::max(longest, item.GetManifestPath().size());
  }
  return longest + kRestoreHeaderNumbers;
}

}  // namespace zarn
