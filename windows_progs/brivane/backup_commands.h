// The data server's backup commands: the manifest and its hash, the account's space used, and
// "backup", which sends one batch of prepared files (change list, requested-file list, fragment
// uploads, acknowledgements, "DONE").
//
// Each command uses the connection's kept data stream when there is one, else opens one (kept
// when keep-alive is on). Each first tests ThreadShouldStop (RESULT_CANCELLED), and a failure
// while a stop is pending reports RESULT_CANCELLED. After a failure, or whenever the stream may
// hold bytes of an unfinished exchange, the stream is closed and forgotten; after success or a
// clean "error" reply it is kept. Credentials go out as SHA-1 hex of the user name and password.
// Runs on the calling worker's thread; the connection belongs to that thread meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brivane/prepared_file.h"
#include "core/history_entry.h"
#include "core/manifest.h"

namespace zarn {

class MessageQueue;
class ServerConnection;
class Socket;

inline constexpr const char* kBackupClientVersion = "1.6.4.6";
// Empty polls, 100 ms apart, after which the acknowledgements count as lost.
inline constexpr int ACK_WAIT_POLLS = 3000;
// Pieces in which fragments are read and sent.
inline constexpr size_t kFragmentPieceSize = 65536;

// The hash text of the server's manifest (trailing white space removed), or the server's error
// number.
int32_t GetManifestHash(ServerConnection& connection, const std::string& user_name,
                        const std::string& password, const std::string& machine_id,
                        std::string* hash);

// The server's manifest. RESULT_OK only with *manifest set; a reply whose length line or text is
// malformed (not UTF-8, not a manifest, longer than kMaxManifestLength) is RESULT_BAD_REPLY.
// Posts MSG_MANIFEST_SIZE and MSG_MANIFEST_PROGRESS when status is given.
int32_t GetManifest(ServerConnection& connection, const std::string& user_name,
                    const std::string& password, const std::string& machine_id,
                    std::unique_ptr<Manifest>* manifest, MessageQueue* status);

// Kilobytes the account uses.
int32_t GetSpaceUsed(ServerConnection& connection, const std::string& user_name,
                     const std::string& password, const std::string& machine_id,
                     int64_t* kilobytes);

// The request lines, then the change list text zlib-compressed as "<length>\n" and the bytes, in
// one write (each write is a packet of its own). False on failure (logged).
bool SendChangeList(Socket& stream, const std::string& request, const std::string& text);

// Uploads the twelve fragments of file: "<i>.<digest>\n", "<size>\n", the bytes, read in
// kFragmentPieceSize pieces and sent gathered up to a piece at a time, under the upload throttle
// (the limit read at most every 100 ms, and whenever the upload is paused). Adds the bytes sent to *bytes_sent (taking back those not
// yet reported on a failure or stop) and posts MSG_SEND_PROGRESS at most every 64 KiB or 250 ms.
// RESULT_OK, RESULT_FRAGMENT_MISSING, RESULT_DATA_SEND_FAILED or RESULT_CANCELLED.
int32_t SendPreparedFile(Socket& stream, const PreparedFile& file, MessageQueue* status,
                         int64_t* bytes_sent);

// Sends one batch with the "backup" command. On RESULT_OK every accepted file's version carries
// the server's backup time. A file named by an "error:5 PATH" reply leaves the batch (its file
// state goes back to full) and 5 is returned; a reply naming no file of the batch is
// RESULT_BAD_REPLY. Paths whose patch the server refused (error 14) are appended to
// *rejected_patches when given: they are reset to full and must not be committed as tracked.
// details (the run's history) and status may be null. before_commit, when given, is called
// with the batch's backup time once every file is acknowledged, before the server is asked to
// commit (the rejected patches are known by then); when it returns false nothing is committed
// and the result is RESULT_FILE_STATE_CORRUPT.
int32_t SendBackup(ServerConnection& connection, const std::string& user_name,
                   const std::string& password, const std::string& machine_id,
                   PreparedFileArray& batch, int64_t* files_uploaded, int64_t* bytes_counted,
                   MessageQueue* status, HistoryDetails* details, const Manifest& manifest,
                   std::vector<std::string>* rejected_patches = nullptr,
                   const std::function<bool(uint32_t backup_time)>& before_commit = nullptr);

// The upload limit in bits per second (-1 none, 0 paused) that SendPreparedFile applies: the
// throttle schedules (GetCurrentThrottle) unless a test or benchmark installed a source.
int32_t CurrentUploadLimit();
class ScopedUploadLimitOverride {
 public:
  explicit ScopedUploadLimitOverride(std::function<int32_t()> source);
  ~ScopedUploadLimitOverride();
  ScopedUploadLimitOverride(const ScopedUploadLimitOverride&) = delete;
  ScopedUploadLimitOverride& operator=(const ScopedUploadLimitOverride&) = delete;

 private:
  std::function<int32_t()> previous_;
};

}  // namespace zarn
