// The engine's result codes: 0 success, the server's own small positive numbers passed on, small
// negative numbers for refused or malformed replies and local failures, and the high ranges for
// transport, web-server, filter-log and restore failures. They are stored in the history, sent in
// the job end notices and turned into texts by the programs, so the values never change.
#pragma once

#include <cstdint>

namespace zarn {

constexpr int32_t Code(uint32_t bits) { return static_cast<int32_t>(bits); }

constexpr int32_t RESULT_OK = 0;
constexpr int32_t SERVER_USER_EXISTS = 2;
constexpr int32_t SERVER_NO_SUCH_USER = 3;
constexpr int32_t SERVER_BAD_PASSWORD = 4;
constexpr int32_t SERVER_BAD_FILESIZE = 5;
constexpr int32_t SERVER_MISSING_FIELD = 6;
constexpr int32_t SERVER_NO_MANIFEST = 7;
constexpr int32_t SERVER_QUOTA_EXCEEDED = 10;
constexpr int32_t SERVER_UNKNOWN_MACHINE = 13;
constexpr int32_t SERVER_BAD_PATCH = 14;
constexpr int32_t SERVER_UPGRADE_REQUIRED = 15;

// The file states could not be read or written, or a run could not record locally what the
// server accepted (file states, stored manifest, history): the run did not commit.
constexpr int32_t RESULT_FILE_STATE_CORRUPT = -3;
constexpr int32_t RESULT_ENCRYPTION_SET_FAILED = -6;
constexpr int32_t RESULT_KEY_MISMATCH = -8;
constexpr int32_t RESULT_CANCELLED = -9;
constexpr int32_t RESULT_SNAPSHOT_FAILED = -11;
constexpr int32_t RESULT_CERTIFICATE_REJECTED = -12;
constexpr int32_t RESULT_FRAGMENT_MISSING = -13;
constexpr int32_t RESULT_INVALID_EMAIL = -14;
constexpr int32_t RESULT_OPEN_FILES_DISABLED = -15;
// A file could not be opened or prepared for backup (read error, full temporary folder).
constexpr int32_t RESULT_OPEN_FAILED = -16;
constexpr int32_t RESULT_DUPLICATE_REFERRAL = -18;
constexpr int32_t RESULT_UNRECOGNIZED_REPLY = -252;
constexpr int32_t RESULT_BAD_REPLY = -253;
constexpr int32_t RESULT_OUT_OF_MEMORY = -254;

constexpr int32_t RESULT_CONNECT_FAILED = Code(0x80000001);
constexpr int32_t RESULT_SEND_FAILED = Code(0x80000002);
constexpr int32_t RESULT_RECEIVE_FAILED = Code(0x80000003);
constexpr int32_t RESULT_DATA_SEND_FAILED = Code(0x80000004);
constexpr int32_t RESULT_ACK_TIMEOUT = Code(0x80000005);
constexpr int32_t RESULT_MACHINE_CREATION_FAILED = Code(0x8000000F);
constexpr int32_t RESULT_QUOTA_INIT_FAILED = Code(0x80000011);
constexpr int32_t RESULT_MACHINE_TRANSFER_FAILED = Code(0x80000012);

constexpr int32_t FILTER_NO_OLD_LOG = Code(0xF0000001);
constexpr int32_t FILTER_REFUSED_LOG = Code(0xF0000002);
constexpr int32_t FILTER_ERROR = Code(0xF0000003);
constexpr int32_t FILTER_OPEN_FAILED = Code(0xF0000004);
constexpr int32_t FILTER_BLIND = Code(0xF0000005);
constexpr int32_t FILTER_PARSE_FAILED = Code(0xF0000006);
constexpr int32_t FILTER_LOGS_TOO_LARGE = Code(0xF0000007);
constexpr int32_t FILTER_DB_FAILED = Code(0xF0000008);

constexpr int32_t RESULT_NOT_CONFIGURED = Code(0xFF000000);
constexpr int32_t RESULT_RESTORE_WRITE_FAILED = Code(0xFFF00001);
constexpr int32_t RESULT_RESTORE_MKDIR_FAILED = Code(0xFFF00002);
constexpr int32_t RESULT_RESTORE_SAVE_FAILED = Code(0xFFF00003);
// A restore request the engine will not carry out: its rows did not come through the restore
// pipe or no longer agree with what was asked, or the request could not be taken in.
constexpr int32_t RESULT_RESTORE_REFUSED = Code(0xFFF00004);
// A restore request the engine will not carry out for its requester because no record says who
// could read some of its files when they were backed up (root may have them).
constexpr int32_t RESULT_RESTORE_UNRECORDED = Code(0xFFF00005);

// Filter-log results do not end a backup run: their top eight bits are 0xF0.
constexpr bool IsFilterLogResult(int32_t result) {
  return (static_cast<uint32_t>(result) & 0xFF000000u) == 0xF0000000u;
}

}  // namespace zarn
