#include "core/stored_manifest.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/log.h"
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

enum class InflateOutcome { kComplete, kDamagedStream, kInvalidText };

// Decompresses zlib or gzip framing into the stream.
InflateOutcome Inflate(const unsigned char* data, size_t size, Utf8TextOutputStream& out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return InflateOutcome::kDamagedStream;
  unsigned char buffer[kChunk];
  size_t consumed = 0;
  size_t produced = 0;
  int status = Z_OK;
  InflateOutcome outcome = InflateOutcome::kDamagedStream;
  while (true) {
    if (z.avail_in == 0 && consumed < size) {
      z.next_in = const_cast<unsigned char*>(data + consumed);
      z.avail_in = static_cast<uInt>(std::min<size_t>(size - consumed, kMaxZlibBlock));
      consumed += z.avail_in;
    }
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buffer - z.avail_out;
    if (got > 0) {
      if (out.Write(buffer, got) != got) {
        outcome = InflateOutcome::kInvalidText;
        break;
      }
      produced += got;
    }
    if (status == Z_STREAM_END) {
      // Everything decoded must be text: no zero byte dropped, no sequence left open.
      bool whole = static_cast<size_t>(out.Tell()) == produced && !out.HasUnfinishedSequence();
      outcome = whole ? InflateOutcome::kComplete : InflateOutcome::kInvalidText;
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) break;
    if (got == 0 && z.avail_in == 0 && consumed == size) break;  // input ends before the stream
  }
  inflateEnd(&z);
  return outcome;
}

// zlib framing at the default level, into memory. False on a compression failure.
bool Deflate(std::string_view text, std::string& out) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  out.clear();
  out.resize(std::max<size_t>(kChunk, text.size() / 2));
  size_t fed = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < text.size()) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + fed));
      z.avail_in = static_cast<uInt>(std::min<size_t>(text.size() - fed, kMaxZlibBlock));
      fed += z.avail_in;
    }
    if (z.total_out == out.size()) out.resize(out.size() + out.size() / 2);
    size_t room = std::min<size_t>(out.size() - z.total_out, kMaxZlibBlock);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(room);
    status = deflate(&z, fed == text.size() ? Z_FINISH : Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      deflateEnd(&z);
      out.clear();
      return false;
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return true;
}

}  // namespace

std::string LoadManifestText() {
  SqlDatabase db;
  try {
    OpenStateDatabaseConnection(db);
    SqlResultSet rows = db.Query("SELECT contents FROM manifest LIMIT 1");
    if (!rows.Next()) return std::string();
    int length = 0;
    const unsigned char* blob = rows.GetBlob(0, length);
    if (blob == nullptr || length <= 0) return std::string();
    Utf8TextOutputStream stream(3 * static_cast<size_t>(length));
    switch (Inflate(blob, static_cast<size_t>(length), stream)) {
      case InflateOutcome::kComplete:
        return stream.TakeText();
      case InflateOutcome::kDamagedStream:
        LogWarning("Stored manifest is damaged (compressed data), ignoring it");
        return std::string();
      case InflateOutcome::kInvalidText:
        LogWarning("Stored manifest is damaged (not UTF-8 text), ignoring it");
        return std::string();
    }
    return std::string();
  } catch (const wxSQLite3Exception& e) {
    LogWarning("Failed to retrieve stored manifest (%d: %s)", e.GetErrorCode(),
               e.GetMessage().c_str());
    return std::string();
  }
}

bool StoreManifestText(std::string_view text) {
  std::string compressed;
  if (!Deflate(text, compressed) || compressed.empty()) {
    LogWarning("Compressed manifest to store was empty");
    return false;
  }
  SqlDatabase db;
  try {
    OpenStateDatabaseConnection(db);
    db.Begin();
    SqlStatement insert = db.Prepare("INSERT INTO manifest(contents) VALUES(?)");
    db.Execute("DELETE FROM manifest");
    insert.Bind(1, compressed.data(), compressed.size());
    insert.Execute();
    insert.Finalize();
    db.Commit();
    db.Close();
  } catch (const wxSQLite3Exception& e) {
    try {
      db.Rollback();
    } catch (const wxSQLite3Exception&) {
      // No transaction was open (the open or the begin failed).
    }
    db.Close();
    LogWarning("Failed to save stored manifest (%d: %s)", e.GetErrorCode(),
               e.GetMessage().c_str());
    return false;
  }
  ScopedLogSuppressor quiet;
  SetParamDateTime(param::kManifestMTime, platform::CurrentClock().NowUnix());
  return true;
}

}  // namespace zarn
