#include "core/stored_manifest.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/manifest_row.h"
#include "core/piece_deflater.h"
#include "core/row_unit_source.h"
#include "core/param_names.h"
#include "core/param_store.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "core/utf8_text_output_stream.h"
#include "platform/clock.h"

namespace zarn {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uInt kMaxZlibBlock = std::numeric_limits<uInt>::max();
// How many times larger a manifest's text is than its zlib stream, rather more than less: a file
// table sized too small is built again as it fills.
constexpr size_t kTypicalInflation = 16;

enum class InflateOutcome { kComplete, kDamagedStream, kInvalidText, kTooLarge };

// Holds what a row inflates to within its bounds, measured as the bytes arrive.
class InflateBudget {
 public:
  explicit InflateBudget(const StoredManifestBounds& bounds) : bounds_(bounds) {}

  // The bytes just inflated from the first `compressed` bytes of the row; false past a bound.
  bool Take(std::string_view bytes, uint64_t compressed) {
    text_ += bytes.size();
    for (size_t at = 0; at < bytes.size();) {
      const void* found = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
      const size_t end = found ? static_cast<const char*>(found) - bytes.data() : bytes.size();
      line_ += end - at;
      if (line_ > bounds_.line_bytes) return false;
      if (!found) break;
      if (line_ > 0) ++entries_;
      line_ = 0;
      at = end + 1;
    }
    if (text_ > bounds_.text_bytes || entries_ > bounds_.entries) return false;
    return text_ <= bounds_.ratio_from || text_ / bounds_.ratio <= compressed;
  }

 private:
  const StoredManifestBounds& bounds_;
  uint64_t text_ = 0;
  uint64_t entries_ = 0;
  uint64_t line_ = 0;  // bytes of the line under way
};

// Where decompressed bytes go.
class InflateSink {
 public:
  virtual ~InflateSink() = default;
  // Room for the next bytes (never empty).
  virtual std::span<char> Room() = 0;
  // n bytes arrived in the room; false when they are not text (the load stops there).
  virtual bool Took(size_t n) = 0;
  // The stream has ended: true when what came is whole text.
  virtual bool EndsText() = 0;
};

// Decompresses zlib or gzip framing into the sink, within the bounds. unit: raw deflate data
// that ends where its bytes do (a unit of the row), not a whole stream.
InflateOutcome Inflate(const unsigned char* data, size_t size, const StoredManifestBounds& bounds,
                       InflateSink& sink, bool unit = false) {
  InflateBudget budget(bounds);
  z_stream z{};
  if (inflateInit2(&z, unit ? -15 : 15 + 32) != Z_OK) return InflateOutcome::kDamagedStream;
  size_t consumed = 0;
  int status = Z_OK;
  InflateOutcome outcome = InflateOutcome::kDamagedStream;
  while (true) {
    if (z.avail_in == 0 && consumed < size) {
      z.next_in = const_cast<unsigned char*>(data + consumed);
      z.avail_in = static_cast<uInt>(std::min<size_t>(size - consumed, kMaxZlibBlock));
      consumed += z.avail_in;
    }
    std::span<char> room = sink.Room();
    const uInt offered = static_cast<uInt>(std::min<size_t>(room.size(), kMaxZlibBlock));
    z.next_out = reinterpret_cast<Bytef*>(room.data());
    z.avail_out = offered;
    status = inflate(&z, Z_NO_FLUSH);
    size_t got = offered - z.avail_out;
    if (!budget.Take(std::string_view(room.data(), got), z.total_in)) {
      outcome = InflateOutcome::kTooLarge;
      break;
    }
    if (got > 0 && !sink.Took(got)) {
      outcome = InflateOutcome::kInvalidText;
      break;
    }
    if (status == Z_STREAM_END) {
      outcome = sink.EndsText() ? InflateOutcome::kComplete : InflateOutcome::kInvalidText;
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) break;
    if (got == 0 && z.avail_in == 0 && consumed == size) {
      // A unit ends with its bytes; a stream that does ends too early.
      if (unit) outcome = InflateOutcome::kComplete;
      break;
    }
  }
  inflateEnd(&z);
  return outcome;
}

// The whole text, checked as it arrives.
class TextSink : public InflateSink {
 public:
  // The text takes about three times the row's size; never more room than the bound up front.
  TextSink(size_t compressed_size, uint64_t text_bound)
      : stream_(static_cast<size_t>(std::min<uint64_t>(3 * uint64_t{compressed_size}, text_bound))),
        buffer_(kChunk) {}
  std::span<char> Room() override { return buffer_; }
  bool Took(size_t n) override {
    produced_ += n;
    return stream_.Write(buffer_.data(), n) == n;
  }
  // No zero byte dropped, no sequence left open.
  bool EndsText() override {
    return static_cast<size_t>(stream_.Tell()) == produced_ && !stream_.HasUnfinishedSequence();
  }
  std::string TakeText() { return stream_.TakeText(); }

 private:
  Utf8TextOutputStream stream_;
  std::vector<char> buffer_;
  size_t produced_ = 0;
};

enum class TextCheck { kText, kZeroByte, kInvalid };

// What Utf8TextOutputStream takes, for whole lines (or the text's end). Runs of plain ASCII,
// almost all of a manifest, are passed eight bytes at a time.
TextCheck CheckText(std::string_view text, bool at_end) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  size_t pos = 0;
  while (pos + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & kHigh) || ((word - kOnes) & ~word & kHigh)) break;  // a high bit or a zero byte
    pos += 8;
  }
  while (pos < text.size() && text[pos] != 0 && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  if (pos == text.size()) return TextCheck::kText;
  if (text[pos] == 0) return TextCheck::kZeroByte;
  std::string_view rest = text.substr(pos);
  Utf8TextOutputStream stream(0);
  if (stream.Write(rest.data(), rest.size()) != rest.size()) return TextCheck::kInvalid;
  if (static_cast<size_t>(stream.Tell()) != rest.size()) return TextCheck::kZeroByte;
  if (at_end && stream.HasUnfinishedSequence()) return TextCheck::kInvalid;
  return TextCheck::kText;
}

// Whole lines go on to the parser as they arrive; only the line being decompressed is kept.
class ParserSink : public InflateSink {
 public:
  // feed takes whole lines; false stops the load.
  explicit ParserSink(std::function<bool(std::string_view)> feed)
      : feed_(std::move(feed)), buffer_(kLineBuffer) {}
  std::span<char> Room() override {
    if (used_ == buffer_.size()) buffer_.resize(2 * buffer_.size());  // a very long line
    return std::span<char>(buffer_).subspan(used_);
  }
  bool Took(size_t n) override {
    const size_t from = used_;
    used_ += n;
    if (zero_byte_) {
      used_ = 0;  // damaged: only the stream's end is still of interest
      return true;
    }
    const size_t last_end = std::string_view(buffer_.data() + from, n).rfind('\n');
    if (last_end == std::string_view::npos) return true;
    const std::string_view lines(buffer_.data(), from + last_end + 1);
    switch (CheckText(lines, false)) {
      case TextCheck::kInvalid:
        return false;
      case TextCheck::kZeroByte:
        zero_byte_ = true;
        used_ = 0;
        return true;
      case TextCheck::kText:
        break;
    }
    if (!feed_(lines)) return false;
    used_ -= lines.size();
    std::memmove(buffer_.data(), buffer_.data() + lines.size(), used_);
    return true;
  }
  bool EndsText() override {
    return !zero_byte_ && CheckText(LastLine(), true) == TextCheck::kText;
  }
  std::string_view LastLine() const { return std::string_view(buffer_.data(), used_); }

 private:
  static constexpr size_t kLineBuffer = 1 << 20;
  std::function<bool(std::string_view)> feed_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  bool zero_byte_ = false;
};

struct StoredRow {
  int64_t rowid = 0;
  std::vector<unsigned char> bytes;
};

// The stored row's bytes; nullopt when there is none or it cannot be read (logged). A copy, so
// that the engine's next store does not wait while this one is decompressed.
std::optional<StoredRow> ReadStoredRow() {
  try {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    SqlResultSet rows = db.Query("SELECT rowid, contents FROM manifest LIMIT 1");
    if (!rows.Next()) return std::nullopt;
    int length = 0;
    const unsigned char* bytes = rows.GetBlob(1, length);
    if (bytes == nullptr || length <= 0) return std::nullopt;
    return StoredRow{rows.GetInt64(0), std::vector<unsigned char>(bytes, bytes + length)};
  } catch (const wxSQLite3Exception& e) {
    LogWarning("Failed to retrieve stored manifest (%d: %s)", e.GetErrorCode(),
               e.GetMessage().c_str());
    return std::nullopt;
  }
}

// True when whole text came; otherwise says why it did not.
bool ReportInflate(InflateOutcome outcome) {
  switch (outcome) {
    case InflateOutcome::kComplete:
      return true;
    case InflateOutcome::kDamagedStream:
      LogWarning("Stored manifest is damaged (compressed data), ignoring it");
      return false;
    case InflateOutcome::kInvalidText:
      LogWarning("Stored manifest is damaged (not UTF-8 text), ignoring it");
      return false;
    case InflateOutcome::kTooLarge:
      LogWarning("Stored manifest is damaged (inflates past its bounds), ignoring it");
      return false;
  }
  return false;
}

// Whole lines on their way from the thread that decompresses to the one that parses. A few
// buffers go round, so the text in between stays a few pieces long.
class LineQueue {
 public:
  LineQueue() : free_(kBuffers) {}

  // Queues a copy of the lines; false once the reader has left.
  bool Put(std::string_view lines) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return !free_.empty() || left_; });
    if (left_) return false;
    std::string buffer = std::move(free_.back());
    free_.pop_back();
    hold.unlock();
    buffer.assign(lines);
    hold.lock();
    full_.push_back(std::move(buffer));
    changed_.notify_all();
    return true;
  }
  // Nothing more comes.
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  // The next lines, in place of the last ones; false when all have been taken.
  bool Get(std::string& lines) {
    std::unique_lock<std::mutex> hold(lock_);
    free_.push_back(std::move(lines));
    changed_.notify_all();
    changed_.wait(hold, [this] { return !full_.empty() || closed_; });
    if (full_.empty()) return false;
    lines = std::move(full_.front());
    full_.pop_front();
    return true;
  }
  // The reader takes no more: the writer's next Put fails at once.
  void Leave() {
    std::lock_guard<std::mutex> hold(lock_);
    left_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr size_t kBuffers = 4;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> free_;
  std::deque<std::string> full_;
  bool closed_ = false;
  bool left_ = false;
};

}  // namespace

std::string LoadManifestText(const StoredManifestBounds& bounds) {
  std::optional<StoredRow> row = ReadStoredRow();
  if (!row) return std::string();
  const std::vector<unsigned char>* blob = &row->bytes;
  TextSink sink(blob->size(), bounds.text_bytes);
  if (!ReportInflate(Inflate(blob->data(), blob->size(), bounds, sink))) return std::string();
  return sink.TakeText();
}

namespace {

// The row the engine stored and knows (checked): the text before the files and the open unit
// parsed, the sealed units left for the manifest to read when it needs them. Null when those
// parts are damaged.
std::unique_ptr<Manifest> LoadByUnits(std::vector<unsigned char> bytes,
                                      const StoredManifestLayout& layout,
                                      const StoredManifestBounds& bounds, size_t* text_bytes) {
  auto row = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
  const int64_t sealed_end = layout.sealed.empty()
                                 ? layout.header.length
                                 : layout.sealed.back().offset + layout.sealed.back().length;
  constexpr int64_t kZlibHeader = 2;
  constexpr int64_t kStreamEnd = 6;  // the final block and the Adler-32
  if (layout.header.length < kZlibHeader || layout.used - kStreamEnd < sealed_end ||
      layout.used > static_cast<int64_t>(row->size())) {
    return nullptr;
  }
  ManifestParser parser(0);
  size_t fed = 0;
  ParserSink sink([&](std::string_view lines) {
    fed += lines.size();
    parser.Feed(lines);
    return true;
  });
  const unsigned char* data = row->data();
  if (Inflate(data + kZlibHeader, static_cast<size_t>(layout.header.length - kZlibHeader), bounds,
              sink, true) != InflateOutcome::kComplete ||
      Inflate(data + sealed_end, static_cast<size_t>(layout.used - kStreamEnd - sealed_end),
              bounds, sink, true) != InflateOutcome::kComplete ||
      !sink.EndsText()) {
    return nullptr;
  }
  const std::string last_line(sink.LastLine());
  std::unique_ptr<Manifest> manifest = parser.Finish(last_line);
  if (!manifest) return nullptr;
  *text_bytes = fed + last_line.size();  // never 0: the text before the files is there
  manifest->SetUnitSource(std::make_unique<RowUnitSource>(row, layout));
  return manifest;
}

// LoadStoredManifest; *text_bytes is the length of the text parsed (0 when there is none or it
// is damaged). layout (may be null): the row this engine last stored; when the row is still
// that one, the files read from its sealed units are marked with them, otherwise the layout is
// forgotten.
std::unique_ptr<Manifest> StreamStoredManifest(const StoredManifestBounds& bounds,
                                               size_t* text_bytes, StoredManifestLayout* layout) {
  *text_bytes = 0;
  std::optional<StoredRow> row = ReadStoredRow();
  if (!row) {
    if (layout) layout->known = false;
    return ParseManifest(std::string_view());
  }
  const std::vector<unsigned char>* blob = &row->bytes;
  // Sized for the row's likely text, never for more than the bound allows.
  ManifestParser parser(static_cast<size_t>(
      std::min<uint64_t>(kTypicalInflation * uint64_t{blob->size()}, bounds.text_bytes)));
  if (layout && layout->known) {
    if (RowMatchesLayout(row->rowid, *blob, *layout)) {
      std::unique_ptr<Manifest> manifest = LoadByUnits(std::move(row->bytes), *layout, bounds,
                                                       text_bytes);
      if (manifest) return manifest;
      blob = nullptr;
    }
    layout->known = false;
    if (!blob) return StreamStoredManifest(bounds, text_bytes, nullptr);
  }
  InflateOutcome outcome = InflateOutcome::kDamagedStream;
  std::string last_line;
  auto inflate = [&](std::function<bool(std::string_view)> feed) {
    ParserSink sink(std::move(feed));
    outcome = Inflate(blob->data(), blob->size(), bounds, sink);
    last_line = sink.LastLine();
  };
  // Decompressing on a thread of its own while this one parses takes the inflate off the time
  // a load costs.
  LineQueue queue;
  std::thread inflater;
  try {
    inflater = std::thread([&] {
      inflate([&](std::string_view lines) { return queue.Put(lines); });
      queue.Close();
    });
  } catch (const std::system_error&) {
    // Without a thread, this one decompresses as it goes.
  }
  if (inflater.joinable()) {
    struct JoinOnExit {
      LineQueue& queue;
      std::thread& thread;
      ~JoinOnExit() {
        queue.Leave();
        thread.join();
      }
    } join{queue, inflater};
    for (std::string lines; queue.Get(lines);) {
      *text_bytes += lines.size();
      parser.Feed(lines);
    }
  } else {
    inflate([&](std::string_view lines) {
      *text_bytes += lines.size();
      parser.Feed(lines);
      return true;
    });
  }
  if (!ReportInflate(outcome)) {
    *text_bytes = 0;
    if (layout) layout->known = false;
    return ParseManifest(std::string_view());
  }
  *text_bytes += last_line.size();
  return parser.Finish(last_line);
}

}  // namespace

std::unique_ptr<Manifest> LoadStoredManifest(const StoredManifestBounds& bounds) {
  size_t text_bytes = 0;
  return StreamStoredManifest(bounds, &text_bytes, nullptr);
}

std::unique_ptr<Manifest> LoadStoredManifestIfAny(const StoredManifestBounds& bounds) {
  return LoadStoredManifestIfAny(nullptr, bounds);
}

std::unique_ptr<Manifest> LoadStoredManifestIfAny(StoredManifestLayout* layout,
                                                  const StoredManifestBounds& bounds) {
  size_t text_bytes = 0;
  std::unique_ptr<Manifest> manifest = StreamStoredManifest(bounds, &text_bytes, layout);
  if (text_bytes == 0) return nullptr;
  return manifest;
}

namespace {

void StampManifestTime() {
  ScopedLogSuppressor quiet;
  SetParamDateTime(param::kManifestMTime, platform::CurrentClock().NowUnix());
}

void ReportStoreFailure(SqlDatabase& db, const wxSQLite3Exception& e) {
  try {
    db.Rollback();
  } catch (const wxSQLite3Exception&) {
    // No transaction was open (the open or the begin failed).
  }
  db.Close();
  LogWarning("Failed to save stored manifest (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
}

// Replaces the stored row with the compressed text; see StoreManifestText.
bool StoreCompressed(const std::vector<std::string>& compressed) {
  int64_t size = 0;
  for (const std::string& piece : compressed) size += static_cast<int64_t>(piece.size());
  if (size == 0) {
    LogWarning("Compressed manifest to store was empty");
    return false;
  }
  SqlDatabase db;
  try {
    OpenStateDatabaseConnection(db);
    db.Begin();
    SqlStatement insert = db.Prepare("INSERT INTO manifest(contents) VALUES(zeroblob(?))");
    db.Execute("DELETE FROM manifest");
    // Megabytes after a large run: written into the row piece by piece, never as one record.
    insert.Bind(1, size);
    insert.Execute();
    insert.Finalize();
    db.WriteBlob("manifest", "contents", db.GetLastRowId(), compressed);
    db.Commit();
    db.Close();
  } catch (const wxSQLite3Exception& e) {
    ReportStoreFailure(db, e);
    return false;
  }
  StampManifestTime();
  return true;
}

}  // namespace

bool StoreManifestText(std::string_view text) {
  PieceDeflater deflater(kManifestStoreLevel, 15);
  deflater.Add(text);
  return StoreCompressed(deflater.Finish(Z_FINISH));
}

bool StoreManifest(Manifest& manifest, StoredManifestLayout* layout) {
  // Until this store commits, nothing is known of the row.
  StoredManifestLayout last;
  if (layout) {
    last = std::move(*layout);
    *layout = StoredManifestLayout();
  }
  StoredManifestLayout written;
  SqlDatabase db;
  try {
    OpenStateDatabaseConnection(db);
    db.Begin();
    if (!WriteManifestRow(db, manifest, last, &written)) {
      db.Rollback();
      db.Close();
      LogWarning("Compressed manifest to store was empty");
      return false;
    }
    db.Commit();
    db.Close();
  } catch (const wxSQLite3Exception& e) {
    ReportStoreFailure(db, e);
    return false;
  }
  if (layout) *layout = std::move(written);
  StampManifestTime();
  return true;
}

}  // namespace zarn
