/*
 * Translates the raw text of server replies into the engine's result codes, version numbers and
 * machine settings. Web-server bodies are matched against ServerErrorTable, and data-server error
 * lines yield a positive server number plus the text after it. Machine-information and version
 * bodies are cut into pieces by the local Tokens helper and read as key/value pairs. The only
 * shared state is the read-only table, so every function can run on any thread.
 */
#include "brivane/server_reply.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"

namespace zarn {

// Searched in order and compared whole, so the first matching text decides. Several texts share
// one result: both machine-creation texts, and all four missing-field texts.
const ServerErrorEntry ServerErrorTable[] = {
    {REPLY_INVALID_EMAIL_ADDRESS, RESULT_INVALID_EMAIL},
    {REPLY_MACHINE_TRANSFER_FAILED, RESULT_MACHINE_TRANSFER_FAILED},
    {REPLY_MACHINE_CREATION_FAILED, RESULT_MACHINE_CREATION_FAILED},
    {REPLY_USER_CREATION_FAILED, SERVER_USER_EXISTS},
    {REPLY_QUOTA_INIT_FAILED, RESULT_QUOTA_INIT_FAILED},
    {REPLY_INVALID_PASSWORD, SERVER_BAD_PASSWORD},
    {REPLY_TOO_MANY_MACHINES, RESULT_MACHINE_CREATION_FAILED},
    {REPLY_COULD_NOT_FIND_MACHINE, SERVER_UNKNOWN_MACHINE},
    {REPLY_ENCRYPTION_ALREADY_SET, RESULT_ENCRYPTION_SET_FAILED},
    {REPLY_REFERRAL_DUPLICATE_MACHINE, RESULT_DUPLICATE_REFERRAL},
    {REPLY_MISSING_FIELD[0], SERVER_MISSING_FIELD},
    {REPLY_MISSING_FIELD[1], SERVER_MISSING_FIELD},
    {REPLY_MISSING_FIELD[2], SERVER_MISSING_FIELD},
    {REPLY_MISSING_FIELD[3], SERVER_MISSING_FIELD},
    {REPLY_COULD_NOT_FIND_USER, SERVER_NO_SUCH_USER},
};
const size_t ServerErrorTableSize = sizeof(ServerErrorTable) / sizeof(ServerErrorTable[0]);

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only case folding, so bytes outside A–Z must match exactly.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// Pieces between separators, keeping empty ones; a last piece only when not empty.
std::vector<std::string_view> Tokens(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Because a separator always pushes the piece before it, "a::b:" with ":" gives "a", "", "b":
  // the inner empty piece is kept and the trailing one is dropped.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A part of a version number: decimal digits only, at most 65535.
bool ReadVersionPart(std::string_view text, uint16_t* out) {
  // Five digits at most keep the uint32 accumulator from overflowing (99999 fits), and the check
  // below still rejects 65536 through 99999.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int32_t ParseServerReply(std::string_view body) {
  // Only a body of exactly two bytes counts, so "OK" followed by a line end falls through to the
  // error check.
  if (body.size() == 2 && StartsWithNoCase(body, "ok")) return RESULT_OK;
  static constexpr std::string_view kError = "ERROR: ";
  // Both log messages are cut to kMaxReplyLine bytes, however long the body is.
  std::string shown(body.substr(0, kMaxReplyLine));
  if (body.substr(0, kError.size()) != kError) {
    LogError("Unrecognized response from Zarn servers: %s", shown.c_str());
    return RESULT_UNRECOGNIZED_REPLY;
  }
  std::string_view text = body.substr(kError.size());
  // The text after "ERROR: " must equal an entry exactly, with no trailing bytes allowed.
  for (size_t i = 0; i < ServerErrorTableSize; ++i)
    if (text == ServerErrorTable[i].reply) return ServerErrorTable[i].result;
  std::string shown_text(text.substr(0, kMaxReplyLine));
  LogError("Unrecognized Zarn server error: %s", shown_text.c_str());
  return RESULT_BAD_REPLY;
}

bool IsErrorReply(std::string_view reply) { return StartsWithNoCase(reply, "error"); }

int32_t ParseErrorNumber(std::string_view line, std::string* text) {
  if (text) text->clear();
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return RESULT_UNRECOGNIZED_REPLY;
  // strtol needs a terminated text; bound the copy so a long line costs nothing.
  std::string rest(line.substr(colon + 1, 64));
  const char* begin = rest.c_str();
  char* end = nullptr;
  errno = 0;
  // strtol skips leading whitespace, so the usual space after the colon is accepted.
  long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value <= 0 || value > INT32_MAX) return RESULT_BAD_REPLY;
  if (text) {
    // For "error: 42 disk full\r\n" the colon is at 5 and strtol consumes " 42" (3 bytes), so
    // after = 5+1+3+1 = 10 and *text becomes "disk full" once the "\r\n" is removed.
    size_t after = colon + 1 + static_cast<size_t>(end - begin) + 1;  // one separator
    std::string_view tail = after < line.size() ? line.substr(after) : std::string_view();
    if (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
    if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
    *text = std::string(tail);
  }
  return static_cast<int32_t>(value);
}

int32_t ParseMachineInfoBody(std::string_view body, int64_t* quota_kb, int* encryption_type) {
  // Requiring more than four bytes keeps a body of just "error" on the key/value path, where it
  // fails as RESULT_BAD_REPLY.
  if (body.size() > 4 && IsErrorReply(body)) return ParseServerReply(body);
  std::vector<std::string_view> tokens = Tokens(body, "\r\n:");
  bool have_quota = false;
  bool have_encryption = false;
  int64_t quota = 0;
  int type = ENCRYPTION_NOT_SET;
  // Pieces are taken in pairs. "quota:1024\nencryption:0\n" gives quota=1024 and
  // encryption=built-in key. Unknown keys are skipped but still need a value, and a repeated key
  // lets the later value win.
  for (size_t i = 0; i < tokens.size(); i += 2) {
    std::string_view key = tokens[i];
    std::string_view value = i + 1 < tokens.size() ? tokens[i + 1] : std::string_view();
    if (key.empty() || value.empty()) return RESULT_BAD_REPLY;
    if (key == "encryption") {
      if (value == "NOT SET") type = ENCRYPTION_NOT_SET;
      else type = value[0] == '0' ? ENCRYPTION_BUILT_IN_KEY : ENCRYPTION_PERSONAL_KEY;
      have_encryption = true;
    } else if (key == "quota") {
      std::string number(value.substr(0, 64));
      char* end = nullptr;
      errno = 0;
      long long parsed = std::strtoll(number.c_str(), &end, 10);
      if (end == number.c_str() || errno == ERANGE) return RESULT_BAD_REPLY;
      quota = parsed;
      have_quota = true;
    }
  }
  if (!have_quota || !have_encryption) return RESULT_BAD_REPLY;
  *quota_kb = quota;
  *encryption_type = type;
  return RESULT_OK;
}

int32_t ParseVersionInfoBody(std::string_view body, ClientVersion* latest) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Tokens(body, "\n"))
    if (!line.empty()) lines.push_back(line);
  // Blank lines are dropped first, so at least three non-empty lines are needed: "verinfo" and two
  // more.
  if (lines.size() <= 2 || lines[0] != "verinfo") return RESULT_BAD_REPLY;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> parts = Tokens(lines[i], ":");
    if (parts.size() < 2 || parts[0] != "latest") continue;
    std::vector<std::string_view> numbers = Tokens(parts[1], ".");
    ClientVersion v;
    // Extra dotted parts after the fourth are ignored, so "1.2.3.4.5" reads as 1.2.3.4.
    if (numbers.size() < 4 || !ReadVersionPart(numbers[0], &v.a) ||
        !ReadVersionPart(numbers[1], &v.b) || !ReadVersionPart(numbers[2], &v.c) ||
        !ReadVersionPart(numbers[3], &v.d)) {
      continue;
    }
    *latest = v;
  }
  return RESULT_OK;
}

bool IsNewerVersion(const ClientVersion& latest, const ClientVersion& own) {
  const uint16_t l[] = {latest.a, latest.b, latest.c, latest.d};
  const uint16_t o[] = {own.a, own.b, own.c, own.d};
  for (int i = 0; i < 4; ++i) {
    if (l[i] != o[i]) return l[i] > o[i];
  }
  return false;
}

}  // namespace zarn
