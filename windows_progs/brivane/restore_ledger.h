// The engine's own record of the restore requests it accepted on the restore pipe: who asked
// (the pipe's peer credentials) and what was asked for.
//
// The StateDatabase that carries the requests' rows may be written by every member of group
// "zarn", so nothing in it can tell who asked nor vouch for what was asked. This record can: it
// is the file "restores.dat" (0600) in the engine's record folder (platform::EngineRecordFolder,
// 0700), which only the engine's own user can reach. The engine carries out a request's rows
// only as far as they agree with its record, and as the user recorded there; rows that have no
// record, or no longer agree with it, are refused. A record lives from the request's acceptance
// to its end.
//
// A file found damaged, when opened or by any later read or write, is set aside (logged) and a
// new one made: the requests it held are then refused as unrecorded, and new ones are taken.
//
// Each RestoreLedger is one connection: one thread at a time; several may be open at once.
// Every operation reports failure by its result and logs it; nothing is thrown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brivane/engine_record_file.h"
#include "core/restore_request.h"

namespace zarn {

struct RecordedRestore {
  uint32_t requester_uid = 0;
  RestoreRequest request;
};

class RestoreLedger {
 public:
  // Opens the record, creating it (and its folder) when missing. When it cannot be opened, or
  // its folder or file could be reached or written by anyone but the engine's user, ok() is
  // false and the error "Unable to open the restore record: <reason>" is logged.
  RestoreLedger();
  ~RestoreLedger();
  RestoreLedger(const RestoreLedger&) = delete;
  RestoreLedger& operator=(const RestoreLedger&) = delete;

  bool ok() const { return file_.ok(); }

  // Records request under restore_id for requester_uid, replacing whatever an earlier request
  // of that id left. True once it is committed.
  bool Record(int64_t restore_id, uint32_t requester_uid, const RestoreRequest& request);
  // What was recorded under restore_id into *record (nullopt when nothing was). False (logged)
  // when the record could not be read.
  bool Find(int64_t restore_id, std::optional<RecordedRestore>* record);
  // Every recorded request's id and requester. False (logged) when they could not be read.
  bool Requesters(std::map<int64_t, uint32_t>* requesters);
  // Drops the record of restore_id (nothing when there is none).
  void Forget(int64_t restore_id);

 private:
  EngineRecordFile file_;
};

// Whether a request as its rows give it (RestoreQueue::Next) is the recorded one: the same
// machine, key and files in the same order, each file the same in everything the request set.
// Only a file already restored may have another target path (the restore may have given it a
// free name).
bool RowsMatchRecord(const RecordedRestore& record, const RestoreItemArray& items,
                     const std::string& machine_id, const std::string& encryption_key);

}  // namespace zarn
