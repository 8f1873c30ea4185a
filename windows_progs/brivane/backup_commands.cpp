/*
 * Runs the client's side of the data-server exchanges: the manifest hash, the manifest, the space
 * used, and a whole backup. Each public call opens a DataExchange on the connection's data stream,
 * sends a command with the credentials line, and reads replies through a ReplyReader. Fail closes
 * the stream; Done keeps it for reuse unless stray bytes are buffered. SendBackup sends a
 * zlib-compressed change list and reads the backup time and the requested digests. It uploads each
 * requested file with SendPreparedFile while AckTracker matches acknowledgements, then sends DONE.
 * The upload pace comes from CurrentUploadLimit, which ScopedUploadLimitOverride can replace
 * process-wide under one mutex.
 */
#include "brivane/backup_commands.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "brivane/file_preparation.h"
#include "brivane/reply_reader.h"
#include "brivane/server_connection.h"
#include "brivane/server_reply.h"
#include "brivane/socket.h"
#include "core/file_state_db.h"
#include "core/file_time.h"
#include "core/log.h"
#include "core/manifest_reply.h"
#include "core/message_queue.h"
#include "core/pipe_message.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"
#include "core/upload_throttle.h"
#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// A progress message goes out once 64 KiB are unreported or more than 250 ms have passed since the
// last one, whichever comes first.
constexpr int64_t kProgressBytes = 65536;
constexpr int64_t kProgressMs = 250;
// While the limit is 0 (paused), the upload sleeps for this long between rereads of the limit.
constexpr int64_t kPausedWaitMs = 1000;
// Each empty acknowledgement poll lasts this long; within it, a wake that brought no whole reply
// waits kAckRecheckMs before looking again.
constexpr int64_t kAckPollWaitMs = 100;
constexpr int64_t kAckRecheckMs = 10;
// A lag behind the throttle schedule beyond this is treated as a stall, and the schedule restarts
// instead of being caught up.
constexpr int64_t kThrottleCatchUpMs = 1000;
// How long an upload keeps the limit it read before it reads it again.
constexpr int64_t kLimitRecheckMs = 100;
// A space-used reply is one short number.
constexpr size_t kMaxSpaceUsedReply = 1024;

// Guards LimitSource for CurrentUploadLimit and for the override's constructor and destructor;
// being function-local, it exists before its first use.
std::mutex& LimitLock() {
  static std::mutex lock;
  return lock;
}
// Empty means no override, and CurrentUploadLimit falls back to GetCurrentThrottle.
std::function<int32_t()>& LimitSource() {
  static std::function<int32_t()> source;
  return source;
}

// A failure seen while the thread is asked to stop is reported as RESULT_CANCELLED instead of its
// own code.
int32_t Outcome(int32_t result) { return ThreadShouldStop() ? RESULT_CANCELLED : result; }

int64_t NowTick() { return platform::CurrentClock().TickMs(); }

// A null status queue is allowed; the message is then dropped.
void Post(MessageQueue* status, std::unique_ptr<PipeMessage> message) {
  if (status != nullptr) status->Push(std::move(message));
}

// The elapsed milliseconds are narrowed to 32 bits for the message.
void PostProgress(MessageQueue* status, int64_t bytes, int64_t ms) {
  Post(status, std::make_unique<PipeMessage>(MSG_SEND_PROGRESS, bytes, static_cast<int32_t>(ms)));
}

// The name and the password go as SHA-1 hex digests and the machine id as given, joined by colons.
std::string Credentials(const std::string& user_name, const std::string& password,
                        const std::string& machine_id) {
  return Sha1Hex(user_name) + ":" + Sha1Hex(password) + ":" + machine_id;
}

// A decimal number filling the whole text (a "\r" at its end allowed).
bool ParseDecimal(std::string_view text, int64_t* value) {
  // Examples: "123\r" gives 123; "12a" fails because the parse stops before the end; "-5" parses
  // but fails the >= 0 test; "+5" fails because from_chars takes no plus sign.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() && *value >= 0;
}

// Only the text's characters are lowered, so the prefix must be lowercase. Only the shorter length
// is compared, so a text that is a shorter start of the prefix matches, e.g. "AC" against "ack";
// Handle relies on this to keep a partial word buffered.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  size_t n = std::min(text.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Gives null for a null details table and for client data files without logging; a path missing
// from the table is logged and also gives null.
HistoryFigures* FindDetail(HistoryDetails* details, const std::string& path) {
  if (details == nullptr || IsClientDataFile(path)) return nullptr;
  HistoryFigures* detail = details->Find(path);
  if (detail == nullptr) LogError("Unable to find a details entry for %s", path.c_str());
  return detail;
}

// Marks the path FILE_STATE_FULL in the local file state database, which the log lines pair with
// backing up the full file next time.
void ResetToFull(const std::string& path) {
  FileStateDb db;
  db.SetState(path, FILE_STATE_FULL);
}

// One data-server exchange on the connection's data stream.
class DataExchange {
 public:
  // An exchange left without Done, e.g. by an early return, is released with force set, so that
  // stream is not reused.
  explicit DataExchange(ServerConnection& connection) : connection_(connection) {}
  ~DataExchange() { connection_.ReleaseStream(&stream_, true); }
  DataExchange(const DataExchange&) = delete;
  DataExchange& operator=(const DataExchange&) = delete;

  // The reader exists only after a successful Open; Send, stream and reader need one first.
  int32_t Open() {
    int32_t result = connection_.OpenDataStream(&stream_);
    if (result == RESULT_OK) reader_ = std::make_unique<ReplyReader>(*stream_);
    return result;
  }
  bool Send(const std::string& text) { return stream_->Send(text.data(), text.size()); }
  Socket& stream() { return *stream_; }
  ReplyReader& reader() { return *reader_; }

  // Closes and forgets the stream; the result as the caller reports it.
  int32_t Fail(int32_t result) {
    // Outcome is applied before the release, so a stop in progress turns any failure into a
    // cancellation.
    result = Outcome(result);
    connection_.ReleaseStream(&stream_, true);
    return result;
  }
  // The exchange ended cleanly: the stream is kept, unless bytes beyond the reply arrived.
  int32_t Done(int32_t result) {
    // Bytes still buffered beyond the reply would be read as the start of the next command's
    // reply, so they force the stream closed.
    bool force = reader_ != nullptr && !reader_->Buffered().empty();
    connection_.ReleaseStream(&stream_, force);
    stream_ = nullptr;
    // A server error number also passes through Outcome; RESULT_OK is returned as is.
    return result == RESULT_OK ? result : Outcome(result);
  }

 private:
  ServerConnection& connection_;
  Socket* stream_ = nullptr;
  std::unique_ptr<ReplyReader> reader_;
};

// Sends a command and reads its first reply line.
int32_t Request(DataExchange& exchange, const std::string& request, std::string* line) {
  // Stops before opening if cancelled; after a failed Open or send, the exchange's own release
  // path closes the stream.
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  int32_t result = exchange.Open();
  if (result != RESULT_OK) return result;
  if (!exchange.Send(request)) return exchange.Fail(RESULT_SEND_FAILED);
  result = exchange.reader().ReadLine(line);
  if (result != RESULT_OK) return exchange.Fail(result);
  return RESULT_OK;
}

}  // namespace

// The lock is held while the source runs, so a source must not call CurrentUploadLimit or create
// an override (std::mutex is not recursive). SendPreparedFile reads 0 as paused, a negative value
// as no limit, and a positive one as bits per second.
int32_t CurrentUploadLimit() {
  std::lock_guard<std::mutex> hold(LimitLock());
  return LimitSource() ? LimitSource()() : GetCurrentThrottle();
}

// The previous source is restored by the destructor, so nested overrides unwind correctly when
// destroyed in reverse order.
ScopedUploadLimitOverride::ScopedUploadLimitOverride(std::function<int32_t()> source) {
  std::lock_guard<std::mutex> hold(LimitLock());
  previous_ = std::move(LimitSource());
  LimitSource() = std::move(source);
}

ScopedUploadLimitOverride::~ScopedUploadLimitOverride() {
  std::lock_guard<std::mutex> hold(LimitLock());
  LimitSource() = std::move(previous_);
}

int32_t GetManifestHash(ServerConnection& connection, const std::string& user_name,
                        const std::string& password, const std::string& machine_id,
                        std::string* hash) {
  // Cleared first, so any failure leaves the hash empty.
  hash->clear();
  DataExchange exchange(connection);
  std::string line;
  int32_t result = Request(
      exchange, "manifest_hash2\n" + Credentials(user_name, password, machine_id) + "\n", &line);
  if (result != RESULT_OK) return result;
  // An error reply was read whole, so Done may keep the stream.
  if (IsErrorReply(line)) return exchange.Done(ParseErrorNumber(line));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  *hash = line;
  return exchange.Done(RESULT_OK);
}

int32_t GetManifest(ServerConnection& connection, const std::string& user_name,
                    const std::string& password, const std::string& machine_id,
                    std::unique_ptr<Manifest>* manifest, MessageQueue* status) {
  // Reset first, so any failure leaves no manifest.
  manifest->reset();
  DataExchange exchange(connection);
  std::string line;
  int32_t result = Request(
      exchange, "manifest\n" + Credentials(user_name, password, machine_id) + "\n", &line);
  if (result != RESULT_OK) return result;
  if (IsErrorReply(line)) return exchange.Done(ParseErrorNumber(line));
  int64_t length = 0;
  size_t offset = 0;
  line += '\n';
  if (ParseManifestLength(line, &length, &offset) != RESULT_OK) {
    LogError("Bad manifest length from zarn servers");
    return exchange.Fail(RESULT_BAD_REPLY);
  }
  LogInfo("Receiving manifest, length = %" PRId64, length);
  // The total length is posted before any body byte, so the status side can measure the progress
  // against it.
  Post(status, std::make_unique<PipeMessage>(MSG_MANIFEST_SIZE, length));

  std::string text;
  try {
    // A huge announced length fails here with RESULT_OUT_OF_MEMORY instead of throwing out of the
    // call.
    text.reserve(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return exchange.Fail(RESULT_OUT_OF_MEMORY);
  }
  ReplyReader& reader = exchange.reader();
  // Takes only the bytes still missing, so anything after the manifest stays buffered, and Done
  // then closes the stream.
  auto take = [&] {
    std::string_view pending = reader.Buffered();
    size_t n = std::min(pending.size(), static_cast<size_t>(length) - text.size());
    text.append(pending.substr(0, n));
    reader.Consume(n);
  };
  // Takes body bytes that arrived together with the length line.
  take();
  while (static_cast<int64_t>(text.size()) < length) {
    if (reader.Fill() != RESULT_OK) return exchange.Fail(RESULT_RECEIVE_FAILED);
    // Each progress message carries the buffered byte count right after the fill, before take
    // consumes it.
    Post(status, std::make_unique<PipeMessage>(
                     MSG_MANIFEST_PROGRESS, static_cast<int64_t>(reader.Buffered().size())));
    take();
  }
  result = ParseManifestReply(text, manifest);
  if (result != RESULT_OK) return exchange.Fail(result);
  return exchange.Done(RESULT_OK);
}

int32_t GetSpaceUsed(ServerConnection& connection, const std::string& user_name,
                     const std::string& password, const std::string& machine_id,
                     int64_t* kilobytes) {
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  DataExchange exchange(connection);
  int32_t result = exchange.Open();
  if (result != RESULT_OK) return result;
  if (!exchange.Send("user_spaceused\n" + Credentials(user_name, password, machine_id) + "\n")) {
    return exchange.Fail(RESULT_SEND_FAILED);
  }
  // Read raw: a server that closes before the line end still leaves what it sent to judge.
  std::string text;
  // Set when the peer ends the stream; such a stream cannot be reused, even after a usable reply.
  bool closed = false;
  // Reads until a newline arrives or the peer closes. More than kMaxSpaceUsedReply bytes without a
  // newline ends in RESULT_BAD_REPLY.
  while (text.empty() || text.back() != '\n') {
    char buffer[ReplyReader::kReceiveSize];
    size_t size = sizeof buffer;
    if (!exchange.stream().Recv(buffer, &size)) return exchange.Fail(RESULT_RECEIVE_FAILED);
    if (size == 0) {
      closed = true;
      break;
    }
    text.append(buffer, size);
    if (text.size() > kMaxSpaceUsedReply) return exchange.Fail(RESULT_BAD_REPLY);
  }
  // Forces the stream closed when the peer has closed, whatever the result.
  auto finish = [&](int32_t r) { return closed ? exchange.Fail(r) : exchange.Done(r); };
  // Only a reply longer than four bytes is tested as an error. One without a colon gives
  // RESULT_UNRECOGNIZED_REPLY instead of a parsed number.
  if (text.size() > 4 && IsErrorReply(text)) {
    if (text.find(':') == std::string::npos) return finish(RESULT_UNRECOGNIZED_REPLY);
    return finish(ParseErrorNumber(text));
  }
  // Read as scanf's "%lld" would: leading blanks, a sign, digits; what follows is ignored.
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  int64_t value = 0;
  const char* first = text.data() + start;
  // Examples: "  +2048\n" gives 2048, "12kB" gives 12, "-3" gives -3 (from_chars takes a minus
  // sign), and "abc" gives RESULT_BAD_REPLY.
  if (first != text.data() + text.size() && *first == '+') ++first;
  auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (error != std::errc() || end == first) return finish(RESULT_BAD_REPLY);
  *kilobytes = value;
  return finish(RESULT_OK);
}

// Sends the request, then the compressed byte count as a decimal line, then the zlib-compressed
// change list, all in one send.
bool SendChangeList(Socket& stream, const std::string& request, const std::string& text) {
  // Room for what zlib may need on input that does not compress.
  uLongf size = std::max<uLongf>(1024, compressBound(static_cast<uLong>(text.size())));
  std::string compressed;
  try {
    // The buffer is sized to compressBound, or 1024 bytes if that is larger.
    compressed.resize(size);
  } catch (const std::bad_alloc&) {
    LogError("Failed to allocate memory to send changes");
    return false;
  }
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    LogError("Compressing change list failed");
    return false;
  }
  // compress2 has set size to the bytes it wrote; the tail is trimmed so only those go out.
  compressed.resize(size);
  const std::string out = request + std::to_string(size) + "\n" + compressed;
  return stream.Send(out.data(), out.size());
}

// Each of the kFragmentCount fragments goes out as "<index>.<digest>\n<size>\n" followed by its
// bytes. Only fragment bytes are added to *bytes_sent, never the header lines. An early end takes
// back the bytes that no progress message reported yet.
int32_t SendPreparedFile(Socket& stream, const PreparedFile& file, MessageQueue* status,
                         int64_t* bytes_sent) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  // Read buffer for file fragments; its size also caps how much is gathered before a send.
  std::vector<char> piece(kFragmentPieceSize);
  // Lines and data go out gathered, up to a piece at a time: a TLS record (and a system call)
  // for every header line and small fragment cost more than the bytes. What a progress message
  // reports, or the throttle paces, has been sent first.
  std::string out;
  out.reserve(kFragmentPieceSize + 256);
  bool out_has_data = false;
  // Names the fragment in send-failure log lines.
  std::string out_path;  // the fragment the gathered bytes began with
  // Bytes added to *bytes_sent since the last progress message.
  int64_t unreported = 0;
  int64_t last_report = NowTick();
  // The throttle keeps to a schedule from the moment the current limit took effect, so neither
  // whole-millisecond sleeps nor oversleeping make the rate drift; a stall longer than
  // kThrottleCatchUpMs is not made up later.
  int32_t schedule_limit = -1;
  // Start and byte count of the current throttle schedule; they restart whenever the limit
  // changes.
  int64_t schedule_start = 0;
  int64_t schedule_bytes = 0;
  // The limit is cached and reread at most every kLimitRecheckMs.
  bool limit_read = false;
  int64_t limit_read_at = 0;
  int32_t current_limit = -1;
  // Whatever ends the upload early takes back the bytes no progress message has reported.
  auto cancelled = [&] {
    *bytes_sent -= unreported;
    return RESULT_CANCELLED;
  };
  // A failed send takes back the unreported bytes. The log names a failed filename or failed data,
  // depending on whether the gathered bytes held fragment data yet.
  auto flush = [&]() -> int32_t {
    if (out.empty()) return RESULT_OK;
    if (!stream.Send(out.data(), out.size())) {
      if (out_has_data) {
        LogError("Failed to send data: %s, error %d", out_path.c_str(), stream.last_error());
      } else {
        LogError("Failed to send filename: %s, error %d", out_path.c_str(), stream.last_error());
      }
      *bytes_sent -= unreported;
      return Outcome(RESULT_DATA_SEND_FAILED);
    }
    out.clear();
    out_has_data = false;
    return RESULT_OK;
  };
  // out_path records only the fragment whose bytes start the buffer.
  auto gather = [&](const char* data, size_t size, const std::string& path) {
    if (out.empty()) out_path = path;
    out.append(data, size);
  };

  for (int i = 0; i < kFragmentCount; ++i) {
    // A small file's fragments are in memory; the others are read from their files.
    const std::string* memory =
        file.fragments ? &(*file.fragments)[static_cast<size_t>(i)] : nullptr;
    // A fragment held in memory has no file of its own; its name, the path with the index, serves
    // only in log lines.
    const std::string path = memory ? file.path + "." + std::to_string(i)
                                    : FragmentFileName(file.temp_base, i);
    platform::FileInfo info;
    std::unique_ptr<platform::File> input;
    if (memory != nullptr) {
      info.size = static_cast<int64_t>(memory->size());
    } else if (fs.Stat(path, true, &info) != 0) {
      LogError("Failed to stat fragment: %s", path.c_str());
      return RESULT_FRAGMENT_MISSING;
    } else if (platform::OpenOptions options; fs.Open(path, options, &input) != 0) {
      LogError("Failed to open fragment: %s", path.c_str());
      return RESULT_FRAGMENT_MISSING;
    }
    const std::string head =
        std::to_string(i) + "." + file.digest + "\n" + std::to_string(info.size) + "\n";
    gather(head.data(), head.size(), path);
    int64_t remaining = info.size;
    while (remaining > 0) {
      // The room left in the piece-sized buffer, at least one byte, so each pass moves on. E.g.
      // with a 40-byte header gathered the room is the piece size less 40; with out already at or
      // beyond the piece size it is 1.
      const size_t room = piece.size() - std::min(out.size(), piece.size() - 1);
      size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(room)));
      size_t got = 0;
      if (memory != nullptr) {
        got = want;
        // The bytes already sent from memory are size minus remaining, so that is where the next
        // slice starts.
        gather(memory->data() + (memory->size() - static_cast<size_t>(remaining)), got, path);
      } else if (input->Read(piece.data(), want, &got) != 0 || got == 0) {
        // The size line is out already: the stream cannot be brought back in step.
        LogError("Failed to read fragment: %s", path.c_str());
        *bytes_sent -= unreported;
        return RESULT_FRAGMENT_MISSING;
      } else {
        gather(piece.data(), got, path);
      }
      out_has_data = true;
      remaining -= static_cast<int64_t>(got);
      *bytes_sent += static_cast<int64_t>(got);
      unreported += static_cast<int64_t>(got);
      int64_t now = NowTick();
      // Either trigger reports: enough unreported bytes, or enough time since the last report.
      const bool report = unreported >= kProgressBytes || now - last_report > kProgressMs;
      // Reading the limit looks at the user's input devices: not for every small fragment.
      if (!limit_read || now - limit_read_at >= kLimitRecheckMs || now < limit_read_at) {
        current_limit = CurrentUploadLimit();
        limit_read = true;
        limit_read_at = now;
      }
      int32_t limit = current_limit;
      // Flushes before reporting or pacing, so what is reported or paced has really been sent;
      // unlimited, unreported uploads only flush when the buffer fills, gathering across
      // fragments.
      if (report || limit >= 0 || out.size() >= piece.size()) {
        if (int32_t result = flush(); result != RESULT_OK) return result;
      }
      if (report) {
        PostProgress(status, unreported, now - last_report);
        unreported = 0;
        last_report = now;
      }

      // Paused: waits in one-second steps, rereading the limit, until it is no longer 0 or the
      // thread is stopped.
      while (limit == 0) {
        SleepUnlessStopped(kPausedWaitMs);
        if (ThreadShouldStop()) return cancelled();
        limit = current_limit = CurrentUploadLimit();
      }
      if (limit > 0) {
        now = NowTick();
        // A new limit restarts the schedule from now.
        if (limit != schedule_limit) {
          schedule_limit = limit;
          schedule_start = now;
          schedule_bytes = 0;
        }
        schedule_bytes += static_cast<int64_t>(got);
        // Bytes at limit bits per second take bytes*8000/limit ms. E.g. a limit of 400000 with
        // 50000 bytes scheduled makes due 1000 ms after the schedule start.
        int64_t due = schedule_start + schedule_bytes * 8000 / limit;
        if (due > now) {
          SleepUnlessStopped(due - now);
        } else if (now - due > kThrottleCatchUpMs) {
          // Far behind (a stall, not sleep jitter): start afresh instead of bursting.
          schedule_start = now;
          schedule_bytes = 0;
        }
      } else {
        // No limit: forgetting the schedule makes any later limit start a fresh one.
        schedule_limit = -1;
      }
      if (ThreadShouldStop()) return cancelled();
    }
  }
  // Sends what is still gathered, then reports the bytes that no message covered.
  if (int32_t result = flush(); result != RESULT_OK) return result;
  if (unreported > 0) PostProgress(status, unreported, NowTick() - last_report);
  return RESULT_OK;
}

namespace {

// The acknowledgement side of one "backup" exchange.
class AckTracker {
 public:
  // Acknowledgements answer uploads in upload order: uploaded_ holds batch indexes as files are
  // sent, and answered_ counts how many have been answered.
  AckTracker(PreparedFileArray& batch, HistoryDetails* details, uint32_t backup_time,
             std::vector<std::string>* rejected)
      : batch_(batch), details_(details), backup_time_(backup_time), rejected_(rejected) {}

  void Uploaded(size_t index) { uploaded_.push_back(index); }
  size_t answered() const { return answered_; }

  // Handles the complete acknowledgement lines in the reader's buffer, leaving a partial one.
  // RESULT_OK, or the result that ends the exchange (the stream is then not reusable).
  int32_t Handle(ReplyReader& reader) {
    for (;;) {
      std::string_view pending = reader.Buffered();
      if (pending.empty()) return RESULT_OK;
      // An acknowledgement takes four bytes: "ack" and one byte more; fewer leave it buffered for
      // the next fill.
      if (StartsWithNoCase(pending, "ack")) {
        if (pending.size() < 4) return RESULT_OK;
        if (answered_ >= uploaded_.size()) {
          LogError("Acknowledgement from zarn servers with no file to match");
          return RESULT_BAD_REPLY;
        }
        const PreparedFile& file = batch_[uploaded_[answered_++]];
        const std::string digest = file.digest;
        // Every batch entry with the acknowledged digest gets the backup time, so duplicates ride
        // on the first entry's upload.
        for (PreparedFile& f : batch_) {
          if (f.digest == digest) f.version.SetBackupTime(backup_time_);
        }
        reader.Consume(4);
        continue;
      }
      // Only "ack" or "error" may start a reply here; anything else ends the exchange.
      if (!StartsWithNoCase(pending, "error")) return RESULT_BAD_REPLY;
      size_t end = pending.find('\n');
      if (end == std::string_view::npos) {
        // An error line still without its end is kept for the next fill, unless it has grown
        // beyond kMaxReplyLine.
        return pending.size() > kMaxReplyLine ? RESULT_BAD_REPLY : RESULT_OK;
      }
      std::string line(pending.substr(0, end));
      reader.Consume(end + 1);
      int32_t number = ParseErrorNumber(line);
      // Any error other than a bad patch ends the exchange with its number. A bad patch answers
      // the next uploaded file, which is reset to full and listed as rejected.
      if (number != SERVER_BAD_PATCH) return number;
      if (answered_ >= uploaded_.size()) {
        LogError("Acknowledgement from zarn servers with no file to match");
        return RESULT_BAD_REPLY;
      }
      const PreparedFile& file = batch_[uploaded_[answered_++]];
      LogError("%s: Bad patch detected.  Backing up full file next time.\n", file.path.c_str());
      if (HistoryFigures* detail = FindDetail(details_, file.path)) {
        // The detail gains HISTORY_BAD_PATCH and loses HISTORY_TRANSFERRED, which it got when its
        // upload ended.
        detail->flags = (detail->flags | HISTORY_BAD_PATCH) & ~(HISTORY_TRANSFERRED & 0xFFFFFF);
      }
      ResetToFull(file.path);
      if (rejected_ != nullptr) rejected_->push_back(file.path);
    }
  }

  // Polls without waiting until nothing more is there. *got_data tells whether anything came.
  int32_t Poll(ReplyReader& reader, bool* got_data) {
    *got_data = false;
    for (;;) {
      // Reads what has already arrived without blocking. A receive error becomes
      // RESULT_ACK_TIMEOUT, and nothing more to read ends the poll with RESULT_OK.
      int poll = reader.FillNonBlocking();
      if (poll == RECV_ERROR) return RESULT_ACK_TIMEOUT;
      if (poll == RECV_NOTHING) return RESULT_OK;
      *got_data = true;
      int32_t result = Handle(reader);
      if (result != RESULT_OK) return result;
    }
  }

 private:
  PreparedFileArray& batch_;
  HistoryDetails* details_;
  uint32_t backup_time_;
  std::vector<std::string>* rejected_;
  std::vector<size_t> uploaded_;
  size_t answered_ = 0;
};

// Example: "C:\\docs\\a.txt" gives "a.txt"; a path without a backslash comes back whole.
std::string LastComponent(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Steps 1 to 9 run in order on one data stream. The counters start at zero, and the batch may lose
// an entry on a bad-filesize refusal. before_commit runs once all acknowledgements are in, just
// before DONE; if it returns false, the exchange ends without a commit.
int32_t SendBackup(ServerConnection& connection, const std::string& user_name,
                   const std::string& password, const std::string& machine_id,
                   PreparedFileArray& batch, int64_t* files_uploaded, int64_t* bytes_counted,
                   MessageQueue* status, HistoryDetails* details, const Manifest& manifest,
                   std::vector<std::string>* rejected_patches,
                   const std::function<bool(uint32_t backup_time)>& before_commit) {
  *files_uploaded = 0;
  *bytes_counted = 0;

  // 1. The change list; later files with a content already in the batch ride on the first.
  std::string text = "USER\n";
  // The user text is closed with a newline if it lacks one, keeping the blank line before "FILES"
  // intact.
  const std::string& user_text = manifest.GetUserText();
  if (!user_text.empty()) {
    text += user_text;
    if (user_text.back() != '\n') text += '\n';
  }
  // The list reads "USER\n<user text>\n\nFILES\n" then "path|version\n" for each file; an empty
  // batch gets one more blank line.
  text += "\nFILES\n";
  std::unordered_map<std::string, size_t> first_with_digest;
  std::vector<bool> duplicate(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    const PreparedFile& file = batch[i];
    text += file.path;
    text += '|';
    file.version.Format(text);
    text += '\n';
    // A later file with an already-seen digest is never uploaded itself: it counts its estimated
    // coded size at once, as if sent.
    if (!first_with_digest.emplace(file.digest, i).second) {
      duplicate[i] = true;
      if (HistoryFigures* detail = FindDetail(details, file.path)) {
        detail->flags |= HISTORY_DUPLICATE;
      }
      int64_t estimate = EstimatedCodedSize(file.version.GetStoredSize());
      *bytes_counted += estimate;
      PostProgress(status, estimate, 0);
    }
  }
  if (batch.empty()) text += '\n';

  // 2. Request and change list.
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  DataExchange exchange(connection);
  int32_t result = exchange.Open();
  if (result != RESULT_OK) return result;
  Post(status, std::make_unique<PipeMessage>(MSG_CHANGES_SENT));
  // The request line reads "backup\n<client version>:<credentials>\n".
  std::string request = std::string("backup\n") + kBackupClientVersion + ":" +
                        Credentials(user_name, password, machine_id) + "\n";
  if (!SendChangeList(exchange.stream(), request, text)) {
    return exchange.Fail(RESULT_SEND_FAILED);
  }

  // 3. Refusal of the whole batch.
  ReplyReader& reader = exchange.reader();
  std::string line;
  result = reader.ReadLine(&line);
  if (result != RESULT_OK) return exchange.Fail(result);
  // Only SERVER_BAD_FILESIZE changes the batch. The named file is reset to full and removed, so
  // the same batch is not refused again for it. Every refusal still ends the call with the
  // server's number.
  if (IsErrorReply(line)) {
    std::string path;
    int32_t number = ParseErrorNumber(line, &path);
    if (number == SERVER_BAD_FILESIZE) {
      auto it = std::find_if(batch.begin(), batch.end(),
                             [&](const PreparedFile& f) { return f.path == path; });
      if (it == batch.end()) {
        // Nothing would leave the batch, and resending it would be refused the same way.
        LogError("Bad filesize reported for a file not in the backup set: %s", path.c_str());
        return exchange.Fail(RESULT_BAD_REPLY);
      }
      LogError("%s: Bad filesize in manifest.  Backing up full file next time.\n", path.c_str());
      if (HistoryFigures* detail = FindDetail(details, path)) {
        detail->flags = (detail->flags | HISTORY_BAD_PATCH) & ~(HISTORY_TRANSFERRED & 0xFFFFFF);
      }
      ResetToFull(path);
      batch.erase(it);
    }
    return exchange.Done(number);
  }

  // 4. Backup time and the length of the requested-file list.
  uint32_t backup_time = static_cast<uint32_t>(platform::CurrentClock().NowUnix());
  if (line.compare(0, 11, "backuptime ") == 0) {
    int64_t seconds = 0;
    // A time beyond 32 bits is refused rather than truncated.
    if (!ParseDecimal(std::string_view(line).substr(11), &seconds) || seconds > 0xFFFFFFFFLL) {
      return exchange.Fail(RESULT_BAD_REPLY);
    }
    backup_time = static_cast<uint32_t>(seconds);
    result = reader.ReadLine(&line);
    if (result != RESULT_OK) return exchange.Fail(result);
  }
  int64_t length = 0;
  // Each requested digest is 40 digits and a separator; anything much longer is not a list.
  const int64_t max_length = static_cast<int64_t>(batch.size() + 1) * 128 + 4096;
  if (!ParseDecimal(line, &length) || length > max_length) {
    LogError("Bad requested file list length from zarn servers");
    return exchange.Fail(RESULT_BAD_REPLY);
  }
  LogInfo("Receiving requested file list, length = %" PRId64, length);

  // 5. The requested-file list.
  std::string list;
  result = reader.ReadBytes(static_cast<size_t>(length), &list);
  if (result != RESULT_OK) return exchange.Fail(result);
  Post(status, std::make_unique<PipeMessage>(MSG_FILE_LIST_RECEIVED));
  std::vector<std::string> requested;
  // Splits on spaces, tabs and line ends, skipping empty tokens: "d1 d2\r\n" gives two digests.
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = list.size();
    if (end > start) requested.push_back(list.substr(start, end - start));
    start = end + 1;
  }

  // 6. Files the server already holds.
  std::unordered_map<std::string, bool> wanted;
  for (const std::string& digest : requested) wanted[digest] = true;
  for (size_t i = 0; i < batch.size(); ++i) {
    PreparedFile& file = batch[i];
    // An unrequested digest is already on the server. Its files get the backup time now, and each
    // counts its estimate, except duplicates, counted in step 1.
    if (wanted.count(file.digest) != 0) continue;
    if (HistoryFigures* detail = FindDetail(details, file.path)) {
      detail->flags |= HISTORY_ALREADY_STORED;
    }
    file.version.SetBackupTime(backup_time);
    if (!duplicate[i]) {
      int64_t estimate = EstimatedCodedSize(file.version.GetStoredSize());
      *bytes_counted += estimate;
      PostProgress(status, estimate, 0);
    }
  }

  // 7. Uploads, collecting acknowledgements as they come.
  AckTracker acks(batch, details, backup_time, rejected_patches);
  // Each requested digest is uploaded once, from the first batch entry with it; a digest not in
  // the batch ends the exchange.
  for (const std::string& digest : requested) {
    auto found = first_with_digest.find(digest);
    if (found == first_with_digest.end()) {
      LogError("Zarn servers requested a file not contained in the backup set");
      return exchange.Fail(RESULT_BAD_REPLY);
    }
    PreparedFile& file = batch[found->second];
    Post(status, std::make_unique<PipeMessage>(MSG_SEND_FILE, LastComponent(file.path)));
    int64_t start = GetNowMs();
    result = SendPreparedFile(exchange.stream(), file, status, bytes_counted);
    int64_t elapsed = GetNowMs() - start;
    HistoryFigures* detail = FindDetail(details, file.path);
    if (result != RESULT_OK) {
      if (detail != nullptr) {
        detail->send_time = elapsed;
        // A send that failed while the thread was stopping is not flagged as a send error.
        if (!ThreadShouldStop()) detail->flags |= HISTORY_SEND_ERROR;
      }
      return exchange.Fail(result);
    }
    if (detail != nullptr) {
      detail->flags |= HISTORY_TRANSFERRED;
      detail->send_time = elapsed;
    }
    ++*files_uploaded;
    // Recorded before polling, so an acknowledgement arriving at once has its file to match.
    acks.Uploaded(found->second);
    bool got = false;
    // Takes whatever acknowledgements have already arrived without waiting, so they do not pile up
    // in the buffer.
    result = acks.Poll(reader, &got);
    if (result != RESULT_OK) return exchange.Fail(result);
    Post(status, std::make_unique<PipeMessage>(MSG_SEND_FILE_DONE));
  }

  // 8. The remaining acknowledgements.
  Post(status, std::make_unique<PipeMessage>(MSG_ACK_WAIT_START));
  // Counts consecutive empty windows. ACK_WAIT_POLLS of them, about ACK_WAIT_POLLS times 100 ms
  // with no data, end the wait with RESULT_ACK_TIMEOUT; any data starts the count over.
  int empty_polls = 0;
  while (acks.answered() < requested.size()) {
    bool got = false;
    result = acks.Poll(reader, &got);
    if (result != RESULT_OK) return exchange.Fail(result);
    if (got) {
      empty_polls = 0;
      continue;
    }
    // An empty poll still lasts kAckPollWaitMs, but what arrives meanwhile is read at once. A
    // wake without a whole reply (a record still incomplete, or the peer's end) waits a little
    // before looking again.
    const int64_t poll_end = NowTick() + kAckPollWaitMs;
    for (int64_t rest = kAckPollWaitMs; rest > 0 && !got; rest = poll_end - NowTick()) {
      // No input within the rest of the window ends it as empty.
      if (!exchange.stream().WaitForInput(rest)) break;
      result = acks.Poll(reader, &got);
      if (result != RESULT_OK) return exchange.Fail(result);
      // Data arrived but no whole acknowledgement yet: waits up to 10 ms, never past the window's
      // end, before looking again.
      if (!got && poll_end - NowTick() > 0) {
        SleepUnlessStopped(std::min<int64_t>(poll_end - NowTick(), kAckRecheckMs));
      }
    }
    if (got) {
      empty_polls = 0;
      continue;
    }
    if (ThreadShouldStop()) return exchange.Fail(RESULT_CANCELLED);
    if (++empty_polls >= ACK_WAIT_POLLS) {
      LogError("Timeout waiting for ACKs after %d attempts. %d/%d received.", empty_polls,
               static_cast<int>(acks.answered()), static_cast<int>(requested.size()));
      return exchange.Fail(RESULT_ACK_TIMEOUT);
    }
  }

  // 9. Commit on the server.
  if (!batch.empty()) {
    // A false answer leaves the backup uncommitted on the server and ends with
    // RESULT_FILE_STATE_CORRUPT.
    if (before_commit && !before_commit(backup_time)) {
      return exchange.Fail(RESULT_FILE_STATE_CORRUPT);
    }
    if (!exchange.Send("DONE\n")) return exchange.Fail(RESULT_SEND_FAILED);
    result = reader.ReadLine(&line);
    if (result != RESULT_OK) return exchange.Fail(result);
    // A commit refusal is read whole, so Done can keep the stream.
    if (IsErrorReply(line)) return exchange.Done(ParseErrorNumber(line));
  }
  Post(status, std::make_unique<PipeMessage>(MSG_ACK_WAIT_DONE));
  return exchange.Done(RESULT_OK);
}

}  // namespace zarn
