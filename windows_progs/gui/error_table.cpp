/*
 * Maps each result code to a translated message and a web-page key through one table built from
 * the fixed kRows list. The first lookup, from any thread, builds both maps under a once flag;
 * after that, the three lookups only read them. Codes are written as unsigned values and stored in
 * their signed 32-bit form, which is what callers pass.
 */
#include "gui/error_table.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/translation.h"
#include "gui/web_site.h"

namespace zarn {
namespace {

// One line of the table holds three things: the code's unsigned bit pattern, the untranslated
// message that Tr looks up, and the page key.
struct Row {
  uint32_t code;
  const char* message;
  const char* page_key;
};

// Negative codes are written as static_cast<uint32_t>(-n), so -9 names the same code as
// 0xFFFFFFF7u. Many codes share a message, and a few share a page key.
constexpr Row kRows[] = {
    {0, "No error", "none"},
    {1, "Backend server error", "ZarnServerError0"},
    {2, "User account already exists", "AccountError0"},
    {3, "User account does not exist", "AccountError1"},
    {4, "Invalid username and/or password", "AccountError2"},
    {5, "Backend server error", "ZarnServerError1"},
    {6, "Backend server error", "ZarnServerError2"},
    {7, "Requested file not found", "ZarnServerError3"},
    {8, "Backend server error", "ZarnServerError4"},
    {9, "Backend server error", "ZarnServerError5"},
    {10, "Backup size exceeds quota", "AccountError3"},
    {11, "User account in use", "ZarnServerError6"},
    {12, "Backend server error", "ZarnServerError7"},
    {13, "Machine not recognized", "AccountError4"},
    {14, "Invalid file patch", "ZarnServerError8"},
    {0x80000000u, "Unable to connect to Zarn servers", "ConnectionError0"},
    {0x80000001u, "Unable to connect to Zarn servers", "ConnectionError1"},
    {0x80000002u, "Connection lost", "ConnectionError2"},
    {0x80000003u, "Connection lost", "ConnectionError3"},
    {0x80000004u, "Connection lost", "ConnectionError4"},
    {0x80000005u, "Connection lost", "ConnectionError5"},
    {0x8000000Fu, "Unable to create machine account", "AccountError5"},
    {0x80000011u, "Backend server error", "ZarnServerError9"},
    {0x80000012u, "Backend server error", "ZarnServerError10"},
    {15, "Client update required", "ZarnClientError"},
    {static_cast<uint32_t>(-1), "Backend server error", "ZarnServerError11"},
    {static_cast<uint32_t>(-2), "Backend server error", "ZarnServerError12"},
    {0xF0000001u, "Unable to update log", "LogRotationError0"},
    {0xF0000002u, "Unable to update log", "LogRotationError1"},
    {0xF0000003u, "Unable to update log", "LogRotationError2"},
    {0xF0000004u, "Unable to update log", "LogRotationError3"},
    {0xF0000005u, "Unable to update log", "LogRotationError4"},
    {0xF0000006u, "Unable to update log", "LogRotationError5"},
    {0xF0000007u, "Unable to update log", "LogRotationError6"},
    {0xF0000008u, "Unable to update log", "LogRotationError7"},
    {0xFFF00001u, "Unable to write to file", "RestoreError0"},
    {0xFFF00002u, "Unable to create directory", "RestoreError1"},
    {0xFFF00003u, "Unable to save file", "RestoreError2"},
    {0xFF000000u, "Zarn has not been configured", "ZarnClientError6"},
    {0xFF000001u, "Zarn service not configured correctly", "ZarnClientError7"},
    {0xFF000002u, "Autologin not set", "ZarnClientError8"},
    {0xFF000003u, "Zarn service not started", "ZarnClientError9"},
    {0xFF000004u, "Unable to update backup set cache.", "ZarnDBError2"},
    {0xFF000005u, "Unable to update file state cache.", "ZarnDBError3"},
    {static_cast<uint32_t>(-255), "Unable to prepare server message", "ZarnClientError0"},
    {static_cast<uint32_t>(-254), "Out of memory", "ZarnClientError1"},
    {static_cast<uint32_t>(-253), "Bad message from Zarn servers", "ZarnClientError2"},
    {static_cast<uint32_t>(-252), "Unknown error", "ZarnClientError3"},
    {static_cast<uint32_t>(-16), "Unable to open a file for backup", "ZarnClientError10"},
    {static_cast<uint32_t>(-15), "Open file support is disabled", "SnapshotError1"},
    {static_cast<uint32_t>(-14), "Invalid email address", "ZarnClientError7"},
    {static_cast<uint32_t>(-13), "Unable to open prepared file", "ZarnClientError6"},
    {static_cast<uint32_t>(-12), "Unsecure connection to Zarn servers", "EncryptionError3"},
    {static_cast<uint32_t>(-11), "Unable to snapshot drive", "SnapshotError0"},
    {static_cast<uint32_t>(-10), "Unable to determine changes", "FilesystemError0"},
    {static_cast<uint32_t>(-9), "Canceled by user", "CancelError0"},
    {static_cast<uint32_t>(-8), "Encryption settings do not match", "EncryptionError0"},
    {static_cast<uint32_t>(-7), "Unable to prepare files for backup", "ZarnClientError4"},
    {static_cast<uint32_t>(-6), "Unable to set encryption preference", "EncryptionError1"},
    {static_cast<uint32_t>(-5), "Unable to determine encryption preference", "EncryptionError2"},
    {static_cast<uint32_t>(-4), "Corrupted backup set cache", "ZarnDBError0"},
    {static_cast<uint32_t>(-3), "Corrupted file state cache", "ZarnDBError1"},
    {static_cast<uint32_t>(-18), "Duplicate referral machine detected", "ReferrerFraud0"},
    {static_cast<uint32_t>(-17), "Unknown error", "ZarnClientError5"},
};

struct Table {
  std::unordered_map<int32_t, std::string> messages;
  std::unordered_map<int32_t, std::string> page_keys;
};

// Built once under its flag; never changed afterwards, so readers need no lock.
const Table& TheTable() {
  static std::once_flag built;
  static Table* table = nullptr;
  // call_once makes concurrent first callers wait until one of them has filled the table. The
  // pointer is set only after every row is in.
  std::call_once(built, [] {
    // The table is allocated and never deleted, so the references returned stay valid for the rest
    // of the process.
    auto* t = new Table;
    for (const Row& row : kRows) {
      // The code is stored under its signed value, so 0x80000000u becomes INT32_MIN. That is the
      // key a caller passing the code as int32_t looks up.
      const auto code = static_cast<int32_t>(row.code);
      t->messages[code] = Tr(row.message);
      t->page_keys[code] = row.page_key;
    }
    table = t;
  });
  return *table;
}

}  // namespace

// Calling this early moves the cost of building the table, and the choice of message language, to
// a moment the caller picks.
void BuildErrorTable() { TheTable(); }

std::string GetErrorMessage(int32_t code) {
  const Table& t = TheTable();
  auto it = t.messages.find(code);
  // A code without a row gets "Unknown Error", translated afresh at each call, unlike the table's
  // messages.
  return it != t.messages.end() ? it->second : Tr("Unknown Error");
}

std::string GetErrorPageKey(int32_t code) {
  const Table& t = TheTable();
  auto it = t.page_keys.find(code);
  if (it != t.page_keys.end()) return it->second;
  char text[16];
  // Example: code -100 has no row, so its key is its unsigned form, "0xffffff9c". The 16-byte
  // buffer holds those 10 characters and the terminator.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(code));
  return text;
}

std::string GetErrorPageAddress(const std::string& page_key) {
  // The key is appended as is, with no separator added between it and the base address.
  return ErrorPagesAddress() + page_key;
}

}  // namespace zarn
