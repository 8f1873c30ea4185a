// The engine's record of who could read each version it backed up: the file's owner, group and
// permission bits as the engine read it, whether every folder above let every account through
// (read_rights.h), and the version's size and modification time (what the server's reply for it
// must show), per path and backup time.
//
// The shared databases may be written by every member of group "zarn", so the record is the file
// "reads.dat" (0600) in the engine's record folder (engine_record_file.h), which only the engine
// can reach; the server's formats are unchanged. Records written before sizes and times were
// kept still read: their rows give neither (RecordedVersion::size -1).
//
// A version is recorded before the server commits it, as not yet committed, and confirmed once
// the server says it did (RecordPending, Confirm): so no version is ever on the server without
// its record. A version whose commit was never confirmed (the connection broke after the
// commit was asked for) may or may not be there; Find then also gives the version before it.
// The record's commits are not flushed to the disk one by one: a power cut may lose the last
// ones, and a version without its row is then refused to members (Find), never judged by
// another's; only the very first rows, which tell when the record began, are flushed at once.
//
// The record keeps what the manifest keeps (Prune): a path that left the manifest takes its
// records with it, and records older than a path's oldest version go, except below a row without
// a size that the manifest still keeps (such a version is judged by every older one, Reach). What
// is left of a path is never a gap in its versions, so a shortened manifest (members may write
// the stored one) can make the record refuse more, never give more.
//
// Each ReadRightsRecord is one connection, which keeps its statements compiled while it lives:
// one thread at a time; several may be open at once.
// Every operation reports failure by its result and logs it; nothing is thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivane/engine_record_file.h"
#include "brivane/read_rights.h"

namespace zarn {

class Manifest;

struct VersionRead {
  std::string path;
  ReadRights rights;
  int64_t size = -1;     // the version's size as the manifest gives it; -1: not known
  int64_t modified = 0;  // its modification time, Unix seconds
};

// One recorded version.
struct RecordedVersion {
  ReadRights rights;
  int64_t size = -1;     // -1 where the row holds none (written before sizes were recorded)
  int64_t modified = 0;
};

// What the server may give for a request of one version of a path (the version's backup time).
struct RecordedVersions {
  // The recorded versions it may give, newest first: the version's own row, and before it as
  // many as follow an unconfirmed one. Empty when the version has no row of its own.
  std::vector<RecordedVersion> versions;
  enum class Before {
    kNothing,   // nothing older: the list ends with a confirmed version
    kUnrecorded,  // a version backed up before anything was recorded (or none)
    kUnknown,   // a version the record cannot account for: backed up since the record began
                // without a row of its own (by a release that kept no record, or its row
                // pruned or lost), or none named (time 0)
  };
  Before before = Before::kUnrecorded;
  // When the record began, on this machine's clock (Unix seconds); nullopt while it holds
  // nothing.
  std::optional<int64_t> began;
};

class ReadRightsRecord {
 public:
  // Opens the record, creating it (and its folder) when missing. When it cannot be used, ok()
  // is false and "Unable to open the read-rights record: <reason>" is logged.
  ReadRightsRecord();
  ReadRightsRecord(const ReadRightsRecord&) = delete;
  ReadRightsRecord& operator=(const ReadRightsRecord&) = delete;

  bool ok() const { return file_.ok(); }

  // Records the versions of one batch about to be committed at backup_time, as not yet
  // committed (replacing what that path and time held), in one transaction. True once written.
  bool RecordPending(uint32_t backup_time, const std::vector<VersionRead>& reads);
  // The server committed the batch of backup_time: the versions of those paths are confirmed.
  // True once written.
  bool Confirm(uint32_t backup_time, const std::vector<VersionRead>& committed);
  // The same for several committed batches, in one transaction.
  struct Committed {
    uint32_t backup_time = 0;
    const std::vector<VersionRead>* reads = nullptr;
  };
  bool Confirm(const std::vector<Committed>& batches);
  // How far back Find looks below a version's own row.
  enum class Reach {
    kServerKeeps,  // the versions the server gives while it keeps every version it committed
    kEveryOlder,   // every row at or before the time: with versions removed from the server, it
                   // gives any older one it still has. Below the oldest row lies a version from
                   // before the record when that row is as old as the record (kUnrecorded),
                   // else none (kNothing): the record has a row of every version since it began
                   // and keeps what lies below a row without size (Prune).
  };
  // What the server may give for the version of path backed up at `when`: only a row recorded
  // for that very backup time is the version's own (a row of another time never stands in for
  // it); time 0 names no version. False (logged) when the record could not be read.
  bool Find(std::string_view path, uint32_t when, RecordedVersions* found,
            Reach reach = Reach::kServerKeeps);
  // Drops what the manifest no longer keeps (see above), looking only at the paths recorded
  // since the last prune: a manifest only gains versions while a run holds it. Every path is
  // looked at when every_path is set (the manifest was taken anew, versions may have left it)
  // and once a week by `now` (Unix seconds), for what older records hold. False (logged) on
  // failure.
  bool Prune(const Manifest& manifest, bool every_path, int64_t now);

 private:
  // Runs work in one write transaction. False (logged) on failure.
  bool Write(const std::function<void(SqlDatabase&)>& work);

  EngineRecordFile file_;
  // The earliest backup time this connection saw recorded, and in which file: it only ever
  // goes down, so a batch at or after it need not look.
  std::optional<int64_t> since_;
  std::pair<uint64_t, uint64_t> since_file_;
};

}  // namespace zarn
