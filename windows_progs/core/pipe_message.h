// The messages that travel on every pipe, and their frames.
//
// Frame, all numbers little endian: code (uint32), body length (uint32), body. The code selects
// the message class and so the body's layout; texts in bodies are UTF-8 without terminator,
// each preceded by its byte count (uint32).
//
// Bodies longer than kMaxPipeMessageBody are never produced nor accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/byte_buffer.h"
#include "core/restore_item.h"

namespace zarn {

inline constexpr uint32_t kPipeFrameHeaderSize = 8;
inline constexpr uint32_t kMaxPipeMessageBody = 64 * 1024;

// Codes of the generic message (PipeMessage). Command: written to the command pipe; status:
// pushed into the engine's status queue and delivered on the status pipe.
inline constexpr uint32_t MSG_BACKUP_START = 0;        // command: start a backup; status: started
inline constexpr uint32_t MSG_BACKUP_STOP = 1;         // command: stop it; status: ended, result
inline constexpr uint32_t MSG_SCANNING_ALT = 2;        // shown like MSG_PHASE_SCANNING; never sent
inline constexpr uint32_t MSG_PHASE_SCANNING = 3;      // set and file-system scans running
inline constexpr uint32_t MSG_PHASE_BUILD_SET = 4;     // folding the filter log, building the set
inline constexpr uint32_t MSG_PHASE_CONNECTING = 5;    // talking to the servers about the manifest
inline constexpr uint32_t MSG_MANIFEST_SIZE = 6;       // amount = manifest length
inline constexpr uint32_t MSG_MANIFEST_PROGRESS = 7;   // amount = piece just received
inline constexpr uint32_t MSG_PHASE_ANALYZING = 8;     // working out the changes
inline constexpr uint32_t MSG_PHASE_CHANGES = 9;       // change list built
inline constexpr uint32_t MSG_BACKUP_TOTAL = 10;       // amount = bytes to back up
inline constexpr uint32_t MSG_PREPARE_FILE = 11;       // text = file name; preparation starts
inline constexpr uint32_t MSG_PREPARE_FILE_DONE = 12;  // preparation of that file ended
inline constexpr uint32_t MSG_SEND_FILE = 13;          // text = file name; upload starts
inline constexpr uint32_t MSG_SEND_FILE_DONE = 14;     // upload of that file ended
// 15: accepted by the factory, never written.
inline constexpr uint32_t MSG_PREPARE_PROGRESS = 16;   // amount = bytes, milliseconds = time
inline constexpr uint32_t MSG_SEND_PROGRESS = 17;      // amount = bytes (negative: taken back)
inline constexpr uint32_t MSG_PREPARE_TOTAL_ADD = 18;  // amount added to the prepare total
inline constexpr uint32_t MSG_SEND_TOTAL_ADD = 19;     // amount added to the send total
inline constexpr uint32_t MSG_CHANGES_SENT = 24;       // backup request and change list sent
inline constexpr uint32_t MSG_FILE_LIST_RECEIVED = 25;  // requested-file list received
inline constexpr uint32_t MSG_DELETIONS_START = 32;
inline constexpr uint32_t MSG_DELETIONS_DONE = 33;
inline constexpr uint32_t MSG_COMMIT_START = 34;
inline constexpr uint32_t MSG_COMMIT_DONE = 35;
inline constexpr uint32_t MSG_PREPARE_DONE = 36;       // all files prepared
inline constexpr uint32_t MSG_ACK_WAIT_START = 39;
inline constexpr uint32_t MSG_ACK_WAIT_DONE = 40;
inline constexpr uint32_t MSG_RESTORE_START = 51;
inline constexpr uint32_t MSG_RESTORE_STOP = 52;       // command: stop it; status: ended, result
inline constexpr uint32_t MSG_RESTORE_TOTAL = 53;      // amount = bytes to restore
inline constexpr uint32_t MSG_RESTORE_FILE = 54;       // text = the file being restored
inline constexpr uint32_t MSG_RESTORE_FILE_DONE = 55;
inline constexpr uint32_t MSG_RESTORE_PROGRESS = 56;   // amount = bytes written
inline constexpr uint32_t MSG_RESTORE_TOTAL_ADD = 57;  // amount added to the restore total

// Restore pipe only: the engine's answer to a restore request. result = 0 (accepted) or the
// result code of the refusal; amount = the request's restore id.
inline constexpr uint32_t MSG_RESTORE_REQUEST_RESULT = 28;

// Codes of the other message classes.
inline constexpr uint32_t MSG_PROGRESS = 20;       // StatePipeMessage
inline constexpr uint32_t MSG_UPDATE = 21;         // UpdatePipeMessage
inline constexpr uint32_t MSG_LOGIN_REQUEST = 22;  // LoginPipeMessage
inline constexpr uint32_t MSG_LOGIN_RESULT = 23;   // LoginResultPipeMessage
inline constexpr uint32_t MSG_RESTORE_REQUEST = 26;  // RestoreRequestPipeMessage
inline constexpr uint32_t MSG_RESTORE_ITEMS = 27;    // RestoreItemsPipeMessage

// True for the codes the factory reads as a PipeMessage.
bool IsPipeMessageCode(uint32_t code);

enum class PipeMessageKind : uint32_t {
  kGeneric = 0,      // PipeMessage
  kState = 1,        // StatePipeMessage
  kUpdate = 2,       // UpdatePipeMessage
  kLogin = 3,        // LoginPipeMessage
  kLoginResult = 4,  // LoginResultPipeMessage
  kRestoreRequest = 5,  // RestoreRequestPipeMessage
  kRestoreItems = 6,    // RestoreItemsPipeMessage
};

// What every message class offers. A message is used by one thread at a time.
class PipeMessageBase {
 public:
  virtual ~PipeMessageBase() = default;
  virtual PipeMessageKind Kind() const = 0;
  // The code written in the frame.
  virtual uint32_t FrameCode() const = 0;
  // Writes the whole frame at the start of buffer (growing it as needed) and sets the buffer's
  // used size to the frame length. False, with the buffer untouched, when the body would
  // exceed kMaxPipeMessageBody.
  virtual bool Serialize(ByteBuffer& buffer) const = 0;
  virtual std::unique_ptr<PipeMessageBase> Clone() const = 0;
};

// Kind 0: the generic message (MSG_* codes above). Body: result int32, amount int64,
// milliseconds int32, text length uint32, text.
class PipeMessage : public PipeMessageBase {
 public:
  PipeMessage() = default;
  explicit PipeMessage(uint32_t code_value) : code(code_value) {}
  // Overloads differ by type: pass an int32_t result, an int64_t amount.
  PipeMessage(uint32_t code_value, int32_t result_value) : code(code_value), result(result_value) {}
  PipeMessage(uint32_t code_value, int64_t amount_value) : code(code_value), amount(amount_value) {}
  PipeMessage(uint32_t code_value, int64_t amount_value, int32_t milliseconds_value)
      : code(code_value), amount(amount_value), milliseconds(milliseconds_value) {}
  PipeMessage(uint32_t code_value, std::string text_value)
      : code(code_value), text(std::move(text_value)) {}
  PipeMessage(uint32_t code_value, int32_t result_value, int64_t amount_value,
              int32_t milliseconds_value, std::string text_value)
      : code(code_value),
        result(result_value),
        amount(amount_value),
        milliseconds(milliseconds_value),
        text(std::move(text_value)) {}

  PipeMessageKind Kind() const override { return PipeMessageKind::kGeneric; }
  uint32_t FrameCode() const override { return code; }
  bool Serialize(ByteBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  uint32_t code = 0;
  int32_t result = 0;
  int64_t amount = 0;
  int32_t milliseconds = 0;
  std::string text;
};

// Kind 1, code MSG_PROGRESS: a snapshot of the current job. Body: phase uint32, then the four
// counters as int64.
class StatePipeMessage : public PipeMessageBase {
 public:
  StatePipeMessage() = default;
  StatePipeMessage(uint32_t phase_value, int64_t prepare_total_value, int64_t prepared_value,
                   int64_t send_total_value, int64_t sent_value)
      : phase(phase_value),
        prepare_total(prepare_total_value),
        prepared(prepared_value),
        send_total(send_total_value),
        sent(sent_value) {}

  PipeMessageKind Kind() const override { return PipeMessageKind::kState; }
  uint32_t FrameCode() const override { return MSG_PROGRESS; }
  bool Serialize(ByteBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  uint32_t phase = 0;  // a PipeMessage code
  int64_t prepare_total = 0;
  int64_t prepared = 0;
  int64_t send_total = 0;
  int64_t sent = 0;
};

// Kind 2, code MSG_UPDATE: a downloaded client installer. Body: version uint64, required uint32,
// command line length uint32, command line.
class UpdatePipeMessage : public PipeMessageBase {
 public:
  UpdatePipeMessage() = default;
  UpdatePipeMessage(uint64_t version_value, bool required_value, std::string command_line_value)
      : version(version_value),
        required(required_value),
        command_line(std::move(command_line_value)) {}

  PipeMessageKind Kind() const override { return PipeMessageKind::kUpdate; }
  uint32_t FrameCode() const override { return MSG_UPDATE; }
  bool Serialize(ByteBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  uint64_t version = 0;  // a.b.c.d: a in bits 0-15 ... d in bits 48-63
  bool required = false;
  std::string command_line;  // installer path followed by " /SILENT"
};

// Kind 3, code MSG_LOGIN_REQUEST. Body: the three text lengths (uint32 each), then the three
// texts without gaps.
class LoginPipeMessage : public PipeMessageBase {
 public:
  LoginPipeMessage() = default;
  LoginPipeMessage(std::string user_name_value, std::string password_value,
                   std::string machine_id_value)
      : user_name(std::move(user_name_value)),
        password(std::move(password_value)),
        machine_id(std::move(machine_id_value)) {}

  PipeMessageKind Kind() const override { return PipeMessageKind::kLogin; }
  uint32_t FrameCode() const override { return MSG_LOGIN_REQUEST; }
  bool Serialize(ByteBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  std::string user_name;
  std::string password;
  std::string machine_id;
};

// Kind 4, code MSG_LOGIN_RESULT. Body: result int32, quota int64, used int64, encryption type
// uint32.
class LoginResultPipeMessage : public PipeMessageBase {
 public:
  LoginResultPipeMessage() = default;
  LoginResultPipeMessage(int32_t result_value, int64_t quota_value, int64_t used_value,
                         uint32_t encryption_type_value)
      : result(result_value),
        quota(quota_value),
        used(used_value),
        encryption_type(encryption_type_value) {}

  PipeMessageKind Kind() const override { return PipeMessageKind::kLoginResult; }
  uint32_t FrameCode() const override { return MSG_LOGIN_RESULT; }
  bool Serialize(ByteBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  int32_t result = 0;   // 0 or an engine result code
  int64_t quota = 0;    // kilobytes; -1 when the web server reports none
  int64_t used = 0;     // kilobytes
  uint32_t encryption_type = 0;
};

// Kind 5, code MSG_RESTORE_REQUEST: the start of a restore request on the restore pipe; its
// item_count files follow in RestoreItemsPipeMessages. Body: item count uint32, the three text
// lengths (uint32 each), then the three texts without gaps.
class RestoreRequestPipeMessage : public PipeMessageBase {
 public:
  RestoreRequestPipeMessage() = default;
  RestoreRequestPipeMessage(uint32_t item_count_value, std::string machine_id_value,
                            std::string machine_alias_value, std::string encryption_key_value)
      : item_count(item_count_value),
        machine_id(std::move(machine_id_value)),
        machine_alias(std::move(machine_alias_value)),
        encryption_key(std::move(encryption_key_value)) {}

  PipeMessageKind Kind() const override { return PipeMessageKind::kRestoreRequest; }
  uint32_t FrameCode() const override { return MSG_RESTORE_REQUEST; }
  bool Serialize(ByteBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  uint32_t item_count = 0;
  std::string machine_id;      // empty: this machine
  std::string machine_alias;
  std::string encryption_key;  // a key file's name; empty: the engine's own setting
};

// Kind 6, code MSG_RESTORE_ITEMS: files of a restore request, as many as fit one frame. Body:
// count uint32, then per file: size int64, time stamp int64, creation time int64, attributes
// uint32, overwrite uint32 (1 or 0), manifest path length uint32, target path length uint32,
// manifest path, target path. Only what a request asks for travels (never a restored state).
class RestoreItemsPipeMessage : public PipeMessageBase {
 public:
  RestoreItemsPipeMessage() = default;
  explicit RestoreItemsPipeMessage(RestoreItemArray items_value) : items(std::move(items_value)) {}

  PipeMessageKind Kind() const override { return PipeMessageKind::kRestoreItems; }
  uint32_t FrameCode() const override { return MSG_RESTORE_ITEMS; }
  bool Serialize(ByteBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;

  // Bytes one item adds to the body.
  static uint64_t ItemSize(const RestoreItem& item);
  // Bytes of a body without items.
  static constexpr uint64_t kEmptySize = 4;

  RestoreItemArray items;
};

// Builds the message a frame carries, or null when the code is unknown, the body is shorter
// than its class needs, a text length runs past the body, or the body exceeds
// kMaxPipeMessageBody. Bytes after the last field are ignored. Invalid UTF-8 in a text becomes
// U+FFFD.
std::unique_ptr<PipeMessageBase> ParsePipeMessage(uint32_t code, std::span<const uint8_t> body);

// Frees a message; a failure while doing so is logged, never passed on.
void DeletePipeMessage(std::unique_ptr<PipeMessageBase> message);

}  // namespace zarn
