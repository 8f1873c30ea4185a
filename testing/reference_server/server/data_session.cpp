// The data server's side of the line protocol: manifest, manifest_hash2, user_spaceused, backup
// (change list, requested contents, fragments, acknowledgements, DONE) and restore.
#include <zlib.h>

#include <chrono>
#include <deque>
#include <cinttypes>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include "server/connection.h"
#include "server/content_file.h"
#include "server/content_reader.h"
#include "server/content_rebuild.h"
#include "server/digest.h"
#include "server/fragment_decoder.h"
#include "server/reference_server.h"
#include "server/shaped_reply.h"
#include "server/upload_checks.h"
#include "server/worker_pool.h"

namespace zarn::refserver {
namespace {

// Error numbers of this server beyond the ones the client knows by name.
constexpr int kErrorNoSuchUser = 3;
constexpr int kErrorBadPassword = 4;
constexpr int kErrorBadFilesize = 5;
constexpr int kErrorNoManifest = 7;
constexpr int kErrorQuotaExceeded = 10;
constexpr int kErrorUnknownMachine = 13;
constexpr int kErrorBadPatch = 14;
constexpr int kErrorUpgradeRequired = 15;
constexpr int kErrorMalformedRequest = 16;
constexpr int kErrorCorruptUpload = 17;

// Largest compressed change list accepted; ParseSize refuses a longer announced length before any
// of the body is read.
constexpr size_t kMaxCompressed = 64u << 20;
// Limit on the inflated change list: Inflate fails as soon as its output grows past it.
constexpr size_t kMaxChangeList = 256u << 20;
// Largest restore request body accepted.
constexpr size_t kMaxRestoreBody = 16u << 20;
// Fragment bytes received at a time: an upload goes to disk as it arrives.
constexpr size_t kReceivePiece = 1u << 20;
// Bytes of acknowledgements held while uploads keep arriving, before they are sent anyway.
constexpr size_t kAckGather = 1024;
// Files of a restore rebuilt ahead of the one being sent.
constexpr size_t kRebuildAhead = 4;

// Fields of one colon-separated credential line, as split by ParseCredentials.
struct Credentials {
  std::string version;  // "backup" only
  std::string user_hash, password_hash, machine_id;
};

// One line of a backup change list. bad_patch is set when a patch entry does not apply to its
// base, and Commit then records the file without content.
struct ChangeEntry {
  std::string path;
  VersionRecord version;
  bool bad_patch = false;
};

// True for error 14 alone, as "error:14", "error:14 path" or "error:14\n", but not for
// "error:140". answer_oldest lets this refusal through without ending the session.
bool IsBadPatchLine(const std::string& line) {
  return line.rfind("error:14", 0) == 0 && (line.size() == 8 || line[8] == ' ' || line[8] == '\n');
}

// ErrorLine(13) gives "error:13\n" and ErrorLine(5, "a/b") gives "error:5 a/b\n".
std::string ErrorLine(int number, const std::string& text = "") {
  return "error:" + std::to_string(number) + (text.empty() ? "" : " " + text) + "\n";
}

// Splits on the first three colons, or the first two without a version. With a version,
// "2.1:uh:ph:m:x" gives version "2.1", user "uh", password "ph" and machine "m:x". It fails only
// when too few colons are present; empty fields are accepted.
bool ParseCredentials(const std::string& line, bool with_version, Credentials* out) {
  std::vector<std::string> parts;
  size_t start = 0;
  const size_t fields = with_version ? 4 : 3;
  while (parts.size() + 1 < fields) {
    size_t colon = line.find(':', start);
    if (colon == std::string::npos) return false;
    parts.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(line.substr(start));  // the machine id keeps any further ':'
  size_t i = 0;
  if (with_version) out->version = parts[i++];
  out->user_hash = parts[i++];
  out->password_hash = parts[i++];
  out->machine_id = parts[i];
  return true;
}

// Only plain decimal digits, at most 20 of them. strtoull saturates on overflow, so an oversized
// value is still refused as long as max is below the saturated value.
bool ParseSize(const std::string& text, size_t max, size_t* out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = static_cast<size_t>(v);
  return true;
}

// Compares dotted versions part by part as numbers; missing parts count as 0.
bool VersionBefore(const std::string& version, const std::string& minimum) {
  // Only the first four parts count, and a part that is not a number reads as 0. So "1.2" is
  // before "1.10" because 2 < 10, and "1.2" equals "1.2.0".
  std::istringstream a(version), b(minimum);
  for (int i = 0; i < 4; ++i) {
    std::string x, y;
    std::getline(a, x, '.');
    std::getline(b, y, '.');
    long vx = std::strtol(x.c_str(), nullptr, 10), vy = std::strtol(y.c_str(), nullptr, 10);
    if (vx != vy) return vx < vy;
  }
  return false;
}

// Inflates a zlib stream into memory. It returns nothing on corrupt data, on output beyond max, or
// on input that ends before the stream does.
std::optional<std::string> Inflate(const std::string& compressed, size_t max) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - zs.avail_out);
    // Forcing a code other than Z_OK ends the loop, and the check after inflateEnd then refuses
    // the result because it is not Z_STREAM_END.
    if (out.size() > max) rc = Z_MEM_ERROR;
    // All input consumed while output space is left over means the stream is truncated, so stop
    // rather than call inflate again with nothing to read.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// "USER\n" [user text "\n"] "\nFILES\n" then "path|version line\n" per file.
bool ParseChangeList(const std::string& text, std::string* user_text,
                     std::vector<ChangeEntry>* entries) {
  // "USER\nabc\n\nFILES\n..." yields user text "abc" once the trailing newline is dropped.
  // "USER\nFILES\n..." matches at index 4, the newline of "USER\n", and yields empty user text.
  if (text.rfind("USER\n", 0) != 0) return false;
  size_t files = text.find("\nFILES\n", 4);
  if (files == std::string::npos) return false;
  *user_text = files > 5 ? text.substr(5, files - 5) : "";
  if (!user_text->empty() && user_text->back() == '\n') user_text->pop_back();
  std::istringstream in(text.substr(files + 7));
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines between entries are skipped.
    if (line.empty()) continue;
    // Split at the last bar, so a path may itself contain '|'. An empty path is refused.
    size_t bar = line.rfind('|');
    if (bar == std::string::npos || bar == 0) return false;
    auto version = ParseVersionLine(line.substr(bar + 1));
    if (!version) return false;
    // Deletions carry no content, so only other versions need a hex digest and a stored size
    // within the content limit.
    if (!version->IsDeletion() && (!IsHexDigest(version->digest) || version->stored_size < 0 ||
                                   version->stored_size > kMaxContentBytes)) {
      return false;
    }
    entries->push_back({line.substr(0, bar), *version});
  }
  return true;
}

// Serves one data connection. Commands run one after another on the calling thread, while uploads
// are checked and restored files rebuilt on pool_.
class DataSession {
 public:
  DataSession(ReferenceServer& server, Connection& connection)
      : server_(server), store_(server.store()), conn_(connection), peer_(connection.Peer()) {}

  // Each handler returns whether the session continues. A false result or an unknown command
  // closes the connection; when no command line can be read, the loop simply ends.
  void Run() {
    while (auto command = conn_.ReadLine(64)) {
      bool go_on = false;
      if (*command == "manifest" || *command == "manifest_hash2" || *command == "user_spaceused") {
        go_on = SimpleCommand(*command);
      } else if (*command == "backup") {
        go_on = Backup();
      } else if (*command == "restore") {
        go_on = Restore();
      } else {
        Log("unknown command '" + command->substr(0, 32) + "', closing");
      }
      if (!go_on) {
        conn_.Close();
        return;
      }
    }
  }

 private:
  void Log(const std::string& text) { server_.Log("data " + peer_ + " " + text); }

  // kNormal: the intended reply went out. kReplaced: a scripted error or reply went out instead.
  // kEnded: the connection failed or was deliberately ended.
  enum class Sent { kNormal, kReplaced, kEnded };

  // Sends `reply` unless the script says otherwise.
  Sent ScriptedReply(const std::string& target, const std::string& reply) {
    // Take consumes the script's action for this target, if there is one. With none, the reply is
    // sent unchanged.
    auto action = server_.script().Take(target);
    if (!action) return conn_.WriteAll(reply) ? Sent::kNormal : Sent::kEnded;
    Log("script: " + target + " " + action->action);
    const std::string& a = action->action;
    if (a == "error" || a == "reply") {
      const std::string text =
          a == "error" ? ErrorLine(static_cast<int>(action->number), action->text) : action->text;
      return conn_.WriteAll(text) ? Sent::kReplaced : Sent::kEnded;
    }
    if (a == "split") {
      // The normal reply's bytes go through ShapedReply with the scripted number, so the client
      // still receives the intended content.
      ShapedReply split(conn_, static_cast<size_t>(action->number), -1);
      return split.Write(reply) && split.Finish() ? Sent::kNormal : Sent::kEnded;
    }
    // cut, silent and close all end the session. cut writes the reply through ShapedReply given
    // half its size, silent waits for the client to close, and close aborts.
    if (a == "cut") {
      ShapedReply(conn_, 0, static_cast<int64_t>(reply.size() / 2)).Write(reply);
    } else if (a == "silent") {
      conn_.WaitForClose();
    } else if (a == "close") {
      conn_.Abort();
    } else {
      // An action this target does not know falls back to the normal reply.
      return conn_.WriteAll(reply) ? Sent::kNormal : Sent::kEnded;
    }
    return Sent::kEnded;
  }

  // As ScriptedReply; false when the session must end.
  bool Reply(const std::string& target, const std::string& reply) {
    return ScriptedReply(target, reply) != Sent::kEnded;
  }

  // Checks the account and, when `need_machine`, the machine. Returns the error reply or "".
  std::string Authorize(const Credentials& c, bool need_machine, Account* account) {
    // Authentication comes first, so a wrong password is reported before an unknown machine.
    switch (store_.Authenticate(c.user_hash, c.password_hash, account)) {
      case AuthResult::kNoUser: return ErrorLine(kErrorNoSuchUser);
      case AuthResult::kBadPassword: return ErrorLine(kErrorBadPassword);
      case AuthResult::kOk: break;
    }
    if (need_machine && !store_.FindMachine(c.user_hash, c.machine_id)) {
      return ErrorLine(kErrorUnknownMachine);
    }
    return "";
  }

  // Log form: the first eight characters of the user hash and the whole machine id.
  static std::string Short(const Credentials& c) {
    return "user=" + c.user_hash.substr(0, 8) + " machine=" + c.machine_id;
  }

  // Handles the three commands that take one credential line without a version and send one reply.
  // Only user_spaceused skips the machine check.
  bool SimpleCommand(const std::string& command) {
    auto line = conn_.ReadLine(512);
    Credentials c;
    if (!line || !ParseCredentials(*line, false, &c)) {
      Log(command + ": malformed credentials");
      return false;
    }
    Account account;
    std::string reply = Authorize(c, command != "user_spaceused", &account);
    if (reply.empty()) {
      if (command == "user_spaceused") {
        int64_t bytes = store_.SpaceUsedBytes(c.user_hash);
        // Rounded up to whole KiB: 0 bytes gives 0, 1 or 1024 bytes give 1, and 1025 gives 2.
        reply = std::to_string((bytes + 1023) / 1024) + "\n";
      } else {
        // manifest_hash2 sends the stored hash alone. manifest sends the text's byte length on one
        // line, followed by the text.
        if (command == "manifest_hash2") {
          auto hash = store_.ManifestHash(c.user_hash, c.machine_id);
          reply = hash ? *hash + "\n" : ErrorLine(kErrorNoManifest);
        } else if (auto manifest = store_.LoadManifest(c.user_hash, c.machine_id)) {
          std::string text = manifest->Write();
          reply = std::to_string(text.size()) + "\n" + text;
        } else {
          reply = ErrorLine(kErrorNoManifest);
        }
      }
    }
    // Logs the reply's first line, at most 60 characters. With no newline, find returns npos and
    // the 60-character cap applies.
    Log(command + " " + Short(c) + " -> " + reply.substr(0, std::min<size_t>(reply.find('\n'), 60)));
    return Reply(command, reply);
  }

  // ---- backup ----

  bool Backup() {
    // The whole request, compressed body included, is read before any check, so a refusal leaves
    // the stream at the start of the next command.
    auto line = conn_.ReadLine(512);
    auto length_line = conn_.ReadLine(32);
    Credentials c;
    size_t length = 0;
    if (!line || !ParseCredentials(*line, true, &c) || !length_line ||
        !ParseSize(*length_line, kMaxCompressed, &length)) {
      Log("backup: malformed request");
      return false;
    }
    auto compressed = conn_.ReadExact(length);
    if (!compressed) return false;
    Account account;
    std::string refusal = Authorize(c, true, &account);
    const std::string& minimum = server_.options().min_client_version;
    // Only an account that passed authorization is version-checked, and an empty minimum turns the
    // check off.
    if (refusal.empty() && !minimum.empty() && VersionBefore(c.version, minimum)) {
      refusal = ErrorLine(kErrorUpgradeRequired);
    }
    std::string user_text;
    std::vector<ChangeEntry> entries;
    // Each later step runs only while refusal is still empty.
    if (refusal.empty()) {
      auto text = Inflate(*compressed, kMaxChangeList);
      if (!text || !ParseChangeList(*text, &user_text, &entries)) {
        refusal = ErrorLine(kErrorMalformedRequest);
      }
    }
    // What the checks need of the manifest: the versions of the batch's own paths.
    ServerManifest manifest;
    // The batch's contents the store lacks, each looked up once.
    std::set<std::string> missing;
    if (refusal.empty()) {
      std::vector<std::string> paths;
      paths.reserve(entries.size());
      for (const ChangeEntry& e : entries) paths.push_back(e.path);
      // A machine with no manifest yet is treated as having an empty one.
      manifest = store_.LoadManifestPart(c.user_hash, c.machine_id, paths).value_or(ServerManifest());
      std::set<std::string> looked_up;
      for (const ChangeEntry& e : entries) {
        // looked_up ensures that a digest shared by several entries costs one store lookup.
        if (!e.version.IsDeletion() && looked_up.insert(e.version.digest).second &&
            !store_.HasContent(c.user_hash, e.version.digest)) {
          missing.insert(e.version.digest);
        }
      }
      refusal = CheckBatch(c, account, manifest, entries, missing);
    }
    Log("backup " + Short(c) + " version=" + c.version + " files=" + std::to_string(entries.size()) +
        (refusal.empty() ? "" : " -> " + refusal.substr(0, refusal.size() - 1)));
    // A refusal is an ordinary reply: the session goes on if it was sent.
    if (!refusal.empty()) return Reply("backup", refusal);

    // Contents the store lacks, each asked for once, in batch order.
    std::vector<std::string> requested;
    std::set<std::string> seen;
    for (ChangeEntry& e : entries) {
      // seen keeps only the first occurrence of each digest, so requested follows batch order
      // without duplicates.
      if (e.version.IsDeletion() || seen.count(e.version.digest)) continue;
      seen.insert(e.version.digest);
      if (missing.count(e.version.digest)) {
        requested.push_back(e.version.digest);
      } else if (e.version.IsPatch()) {
        ValidateStoredPatch(c, manifest, entries, e.version.digest);
      }
    }
    // The single time stamped on every version this batch commits.
    const uint32_t backup_time = static_cast<uint32_t>(server_.Now());
    std::string list;
    for (const std::string& d : requested) list += d + "\n";
    // With two digests of 40 hex characters each, the list is 82 bytes, so the reply is
    // "backuptime T\n82\n" followed by the two lines.
    std::string reply = "backuptime " + std::to_string(backup_time) + "\n" +
                        std::to_string(list.size()) + "\n" + list;
    Log("backup requests " + std::to_string(requested.size()) + " contents");
    switch (ScriptedReply("backup", reply)) {
      case Sent::kEnded: return false;
      case Sent::kReplaced: return true;  // the client gives up this command: no uploads follow
      case Sent::kNormal: break;
    }

    // Uploads are checked and stored on helper threads while the next ones arrive; their
    // acknowledgements still go out in upload order, each only once its content is verified
    // and stored. Those due together go out in one write; none is held back while the client
    // sends nothing. After the last upload, with nothing more to receive, the session works
    // through the checks no worker has started yet rather than wait for the workers.
    UploadChecks checks(pool_);
    // Set by a scripted silent ack. After that no acknowledgement is queued, and once every upload
    // is received the session waits for the client to close.
    bool withhold_acks = false;
    std::string due_acks;
    // Flushes the queued acknowledgements in one write; an empty queue counts as success.
    auto send_due = [&]() -> bool {
      if (due_acks.empty()) return true;
      const bool sent = conn_.WriteAll(due_acks);
      due_acks.clear();
      return sent;
    };
    // Takes the oldest check's answer; false when the session must end.
    auto answer_oldest = [&]() -> bool {
      // Checks are answered oldest first, which keeps the acknowledgements in upload order.
      UploadCheck check = checks.TakeOldest();
      if (!check.why.empty()) Log("upload " + check.digest + ": " + check.why);
      std::string ack = std::move(check.ack);
      auto action = server_.script().Take("ack");
      if (action) {
        Log("script: ack " + action->action);
        if (action->action == "silent") withhold_acks = true;
        // Acknowledgements already queued are flushed before the connection is aborted.
        if (action->action == "close" || action->action == "cut") {
          send_due();
          conn_.Abort();
          return false;
        }
        if (action->action == "error") {
          // A scripted error names the upload's path. Error 14 also flags its entries, so Commit
          // records them without content.
          ack = ErrorLine(static_cast<int>(action->number), PathOf(entries, check.digest));
          if (action->number == kErrorBadPatch) MarkBadPatch(entries, check.digest);
        }
        if (action->action == "reply") ack = action->text;
      }
      if (withhold_acks) return true;
      due_acks += ack;
      // After any other refusal the client abandons the command mid-stream: end the session.
      if (ack.rfind("error:", 0) == 0 && !IsBadPatchLine(ack)) {
        send_due();
        return false;
      }
      return true;
    };
    // Each requested digest is received in turn. Its check starts at once and is answered in a
    // later pass.
    for (const std::string& digest : requested) {
      // Answer what is done; while the client sends nothing, wait for the checks instead (a
      // client may wait for each acknowledgement before it sends the next upload).
      bool input_pending = false;
      for (;;) {
        if (checks.OldestDue()) {
          if (!answer_oldest()) return false;
        } else if (checks.empty() || (input_pending = conn_.HasPendingInput())) {
          break;
        } else {
          // Flushes before waiting, so a client that waits for each acknowledgement is not
          // stalled. It then waits up to 2 ms for the oldest check.
          if (!send_due()) return false;
          checks.WaitOldest(std::chrono::milliseconds(2));
        }
      }
      // While the client goes on sending, acknowledgements may gather a little longer.
      if ((due_acks.size() >= kAckGather || !input_pending) && !send_due()) return false;
      int64_t stored_size = 0;
      // The last entry carrying this digest supplies the stored size.
      for (const ChangeEntry& e : entries) {
        if (e.version.digest == digest) stored_size = e.version.stored_size;
      }
      // Held by shared pointer, so the check's callable owns the received file after this
      // iteration ends.
      auto content = std::make_shared<std::optional<PendingContent>>();
      // False means a malformed header or a short read. An upload the store could not take still
      // returns true and is refused later by AcceptUpload.
      if (!ReceiveFragments(c.user_hash, digest, stored_size, content.get())) return false;
      // Total bytes of all fragments of this upload, passed with the check.
      const int64_t bytes = FragmentSizeFor(stored_size) * kFragmentCount;
      checks.Start(digest, bytes, [this, &c, &manifest, &entries, digest, stored_size,
                                   content](std::string* why) {
        return AcceptUpload(c, manifest, entries, digest, stored_size, std::move(*content), why);
      });
    }
    // After the last upload: answer finished checks, otherwise run a waiting check on this thread.
    // Only when none is waiting, flush and wait for the workers.
    while (!checks.empty()) {
      if (checks.OldestDone()) {
        if (!answer_oldest()) return false;
      } else if (!checks.RunWaiting()) {
        if (!send_due()) return false;
        checks.WaitOldest(std::chrono::milliseconds(2));
      }
    }
    if (!send_due()) return false;
    if (withhold_acks) {
      conn_.WaitForClose();
      return false;
    }
    // An empty batch requests nothing and exchanges neither DONE nor OK, yet it is still
    // committed.
    if (!entries.empty()) {
      auto done = conn_.ReadLine(16);
      if (!done || *done != "DONE") {
        Log("backup: expected DONE");
        return false;
      }
    }
    // A Commit failure is only logged; the client still receives OK.
    Commit(c, user_text, entries, backup_time);
    return entries.empty() ? true : Reply("done", "OK\n");
  }

  // Path of the first entry with this digest, or empty when there is none; it names the file in
  // refusal lines.
  static std::string PathOf(const std::vector<ChangeEntry>& entries, const std::string& digest) {
    for (const ChangeEntry& e : entries) {
      if (e.version.digest == digest) return e.path;
    }
    return "";
  }

  // Flags every entry sharing the digest, since they all refer to the same upload.
  static void MarkBadPatch(std::vector<ChangeEntry>& entries, const std::string& digest) {
    for (ChangeEntry& e : entries) {
      if (e.version.digest == digest) e.bad_patch = true;
    }
  }

  // Returns error 5 with the path for a patch whose path has no versions or whose latest version
  // is a deletion. Otherwise it returns error 10 when the quota would be exceeded, and empty when
  // neither applies.
  std::string CheckBatch(const Credentials& c, const Account& account,
                         const ServerManifest& manifest, const std::vector<ChangeEntry>& entries,
                         const std::set<std::string>& missing) {
    int64_t incoming = 0;
    std::set<std::string> counted;
    for (const ChangeEntry& e : entries) {
      if (e.version.IsPatch()) {
        const auto* versions = manifest.Versions(e.path);
        if (versions == nullptr || versions->back().IsDeletion()) {
          return ErrorLine(kErrorBadFilesize, e.path);
        }
      }
      // Each missing digest counts once; contents already stored add nothing to the incoming
      // total.
      if (!e.version.IsDeletion() && missing.count(e.version.digest) &&
          counted.insert(e.version.digest).second) {
        incoming += e.version.stored_size;
      }
    }
    // A negative quota means no limit. With 900 KiB used, 200 KiB incoming and a quota of 1000
    // KiB, 921600 + 204800 = 1126400 exceeds 1024000 bytes, so the batch is refused.
    if (account.quota_kb >= 0 &&
        store_.SpaceUsedBytes(c.user_hash) + incoming > account.quota_kb * 1024) {
      return ErrorLine(kErrorQuotaExceeded);
    }
    return "";
  }

  // Checks every patch entry of an already stored digest against its base and flags the ones that
  // fail. Nothing is refused at this point.
  void ValidateStoredPatch(const Credentials& c, const ServerManifest& manifest,
                           std::vector<ChangeEntry>& entries, const std::string& digest) {
    for (ChangeEntry& e : entries) {
      if (e.version.digest != digest || !e.version.IsPatch()) continue;
      std::string why;
      if (!PatchApplies(store_, c.user_hash, manifest, e.path, e.version, &why)) {
        Log("stored patch for " + e.path + " does not apply: " + why);
        e.bad_patch = true;
      }
    }
  }

  // Receives the twelve fragments of an upload straight into a new content file of the store,
  // a piece at a time. False when the session must end (a malformed header or a short read);
  // *content is left empty, the bytes still read, when the store cannot take them.
  bool ReceiveFragments(const std::string& user_hash, const std::string& digest,
                        int64_t stored_size, std::optional<PendingContent>* content) {
    // Every fragment has this same length, derived from the stored size.
    const int64_t expected = FragmentSizeFor(stored_size);
    FragmentLengths lengths;
    lengths.fill(expected);
    *content = store_.NewContent(user_hash, digest);
    // The index goes into the file before any fragment. If writing it fails, the content is
    // dropped but reading continues.
    if (*content && !WriteContentIndex((*content)->fd(), stored_size, lengths)) content->reset();
    for (int i = 0; i < kFragmentCount; ++i) {
      auto name = conn_.ReadLine(128);
      auto size_line = conn_.ReadLine(32);
      size_t size = 0;
      // Each fragment header is its index and the digest, such as "0.<digest>", followed by a size
      // that must equal the common fragment length.
      if (!name || *name != std::to_string(i) + "." + digest || !size_line ||
          !ParseSize(*size_line, static_cast<size_t>(kMaxContentBytes), &size) ||
          static_cast<int64_t>(size) != expected) {
        Log("upload of " + digest + ": bad fragment header " + std::to_string(i) +
            " (expected size " + std::to_string(expected) + ")");
        return false;
      }
      // A fragment's place in the file comes from the index layout, not from the order in which
      // bytes arrive.
      int64_t at = ContentFragmentOffset(lengths, i);
      for (int64_t left = expected; left > 0;) {
        // At most kReceivePiece bytes are read at once, so memory stays bounded whatever the
        // fragment size.
        auto piece = conn_.ReadSome(static_cast<size_t>(std::min<int64_t>(left, kReceivePiece)));
        if (!piece) return false;
        if (*content && !WriteContentAt((*content)->fd(), at, *piece)) {
          Log("upload of " + digest + ": cannot write its fragments");
          // After a write failure the remaining bytes are still read, but no longer written.
          content->reset();
        }
        at += static_cast<int64_t>(piece->size());
        left -= static_cast<int64_t>(piece->size());
      }
    }
    return true;
  }

  // Stores an upload whose fragments rebuild its digest; checks patches against their base.
  std::string AcceptUpload(const Credentials& c, const ServerManifest& manifest,
                           std::vector<ChangeEntry>& entries, const std::string& digest,
                           int64_t stored_size, std::optional<PendingContent> content,
                           std::string* why) {
    // An empty content means ReceiveFragments could not store the upload, so it is refused with
    // error 17.
    if (!content) {
      *why = "cannot store the fragments";
      return ErrorLine(kErrorCorruptUpload, PathOf(entries, digest));
    }
    // Decode from the coded fragments too, not only the plain data pieces.
    std::optional<ContentReader> reader;
    if (auto written = StoredContent::OpenDescriptor(content->fd())) {
      // The reader is opened over the file just written, with the listed fragment numbers, and is
      // then asked whether it yields the announced digest.
      reader = ContentReader::Open(std::move(*written), stored_size, {3, 4, 5, 6, 7, 8, 9, 10, 11});
    }
    if (!reader || !reader->HasDigest(digest)) {
      *why = "fragments do not rebuild the announced content";
      return ErrorLine(kErrorCorruptUpload, PathOf(entries, digest));
    }
    reader.reset();
    if (!store_.PutContent(std::move(*content), stored_size)) {
      *why = "cannot store the fragments";
      return ErrorLine(kErrorCorruptUpload, PathOf(entries, digest));
    }
    std::string reply = "ack\n";
    // Patch entries are checked only after the content is stored. A failure flags them and turns
    // the ack into error 14 naming the last failing path, which the session tolerates.
    for (ChangeEntry& e : entries) {
      if (e.version.digest != digest || !e.version.IsPatch()) continue;
      if (!PatchApplies(store_, c.user_hash, manifest, e.path, e.version, why)) {
        e.bad_patch = true;
        reply = ErrorLine(kErrorBadPatch, e.path);
      }
    }
    return reply;
  }

  // Builds one CommittedFile per entry, each stamped with backup_time. The third field is false
  // for refused patches.
  void Commit(const Credentials& c, const std::string& user_text,
              const std::vector<ChangeEntry>& entries, uint32_t backup_time) {
    // Onto the manifest as it is now: another connection may have committed meanwhile.
    std::vector<CommittedFile> files;
    files.reserve(entries.size());
    for (const ChangeEntry& e : entries) {
      CommittedFile f{e.path, e.version, !e.bad_patch};
      // A refused patch: the client records it too, but there is no content for it.
      f.version.backup_time = backup_time;
      files.push_back(std::move(f));
    }
    // The store returns the new manifest hash, or nothing when it could not save.
    auto hash = store_.CommitBatch(c.user_hash, c.machine_id, user_text, files);
    if (!hash) {
      Log("cannot save the manifest of " + c.machine_id);
      return;
    }
    Log("backup committed " + std::to_string(entries.size()) + " files, hash " + *hash);
  }

  // ---- restore ----

  bool Restore() {
    // Request: a credential line without a version, the body length, then a body of alternating
    // time and path lines.
    auto line = conn_.ReadLine(512);
    auto length_line = conn_.ReadLine(32);
    Credentials c;
    size_t length = 0;
    if (!line || !ParseCredentials(*line, false, &c) || !length_line ||
        !ParseSize(*length_line, kMaxRestoreBody, &length)) {
      Log("restore: malformed request");
      return false;
    }
    // The body is read before authorization, so a refusal leaves the stream aligned.
    auto body = conn_.ReadExact(length);
    if (!body) return false;
    Account account;
    std::string refusal = Authorize(c, true, &account);
    std::vector<std::pair<uint32_t, std::string>> items;
    std::istringstream in(*body);
    std::string when, path;
    // A trailing time line without a path is ignored, and a time that is not a number becomes 0.
    while (std::getline(in, when) && std::getline(in, path)) {
      items.emplace_back(static_cast<uint32_t>(std::strtoul(when.c_str(), nullptr, 10)), path);
    }
    Log("restore " + Short(c) + " items=" + std::to_string(items.size()) +
        (refusal.empty() ? "" : " -> " + refusal.substr(0, refusal.size() - 1)));
    // The script is consulted before the refusal goes out, so a scripted reply takes precedence
    // over an authorization error.
    auto action = server_.script().Take("restore");
    if (action && action->action != "keepalive") {
      // Replies other than keepalive replace the whole restore stream.
      Log("script: restore " + action->action);
      // These return the write's result, so the session continues after a successful scripted
      // reply.
      if (action->action == "error") return conn_.WriteAll(ErrorLine(static_cast<int>(action->number), action->text));
      if (action->action == "reply") return conn_.WriteAll(action->text);
      if (action->action == "silent") {
        conn_.WaitForClose();
        return false;
      }
      if (action->action == "close") {
        conn_.Abort();
        return false;
      }
    }
    // An authorization refusal is sent only when no scripted reply replaced the stream.
    if (!refusal.empty()) return conn_.WriteAll(refusal);
    // keepalive adds lines before each file, while cut and split shape each file's reply. Any
    // other action leaves the stream as it is.
    const long extra_keepalives = action && action->action == "keepalive" ? action->number : 0;
    const bool cut = action && action->action == "cut";
    const size_t split = action && action->action == "split" ? static_cast<size_t>(action->number) : 0;

    std::vector<std::string> paths;
    for (const auto& item : items) paths.push_back(item.second);
    // Only the requested paths are loaded. With no manifest, nothing is rebuilt and only DONE is
    // sent.
    auto manifest = store_.LoadManifestPart(c.user_hash, c.machine_id, paths);
    // The files to send, in order; a few are rebuilt ahead while earlier ones go out.
    struct Rebuild {
      std::string path;
      VersionRecord version;
      std::string why;
      // Result of ComposeVersion on the pool. When rebuilding fails it is empty and why says why.
      std::future<std::optional<VersionContent>> content;
    };
    std::deque<Rebuild> ahead;
    size_t next = 0;
    auto rebuild_more = [&] {
      // Keeps at most kRebuildAhead rebuilds queued. Items with no version at their time are
      // logged, skipped and never sent.
      while (manifest && next < items.size() && ahead.size() < kRebuildAhead) {
        const auto& [time, item_path] = items[next++];
        auto index = manifest->SelectVersion(item_path, time);
        if (!index) {
          Log("restore: no live version of " + item_path + " at " + std::to_string(time));
          continue;
        }
        Rebuild& r = ahead.emplace_back();
        r.path = item_path;
        r.version = (*manifest->Versions(item_path))[*index];
        const ServerManifest& m = *manifest;
        // r is captured by reference; this works because deque keeps references to its other
        // elements valid across emplace_back and pop_front, so r stays in place until it is
        // popped.
        r.content = pool_.Submit([this, &r, &m, user = c.user_hash, idx = *index] {
          return ComposeVersion(store_, user, m, r.path, idx, &r.why);
        });
      }
    };
    // Rebuilds still running use `ahead` and the manifest: wait for them whatever happens.
    struct WaitForRebuilds {
      std::deque<Rebuild>& ahead;
      // Declared after ahead, so it runs first on every return and waits for each task that still
      // refers to the deque or the manifest.
      ~WaitForRebuilds() {
        for (Rebuild& r : ahead) {
          if (r.content.valid()) r.content.wait();
        }
      }
    } wait_for_rebuilds{ahead};
    // Sends the front file, pops it and tops up the queue, so rebuilding stays up to kRebuildAhead
    // files ahead of sending.
    for (rebuild_more(); !ahead.empty(); ahead.pop_front(), rebuild_more()) {
      Rebuild& r = ahead.front();
      const std::string& item_path = r.path;
      const VersionRecord& v = r.version;
      // Scripted keepalives go out before each file, however far its rebuild has got.
      for (long k = 0; k < extra_keepalives; ++k) {
        if (!conn_.WriteAll("keepalive\n")) return false;
      }
      // Rebuilding may take long: keep the client's reads alive meanwhile.
      while (r.content.wait_for(std::chrono::milliseconds(server_.options().keepalive_ms)) !=
             std::future_status::ready) {
        if (!conn_.WriteAll("keepalive\n")) return false;
      }
      auto content = r.content.get();
      // A failed rebuild is logged and skipped; the client receives nothing for that item.
      if (!content) {
        Log("restore: cannot rebuild " + item_path + ": " + r.why);
        continue;
      }
      // For five bytes at path a/b with modified time 42, the header is "a/b|42\n5\n".
      const std::string header = item_path + "|" + std::to_string(v.modified_time) + "\n" +
                                 std::to_string(content->size()) + "\n";
      // Header and content count as one reply; the content goes out a piece at a time.
      const int64_t reply_size = static_cast<int64_t>(header.size()) + content->size();
      // split and cut apply to each file separately; cut is given half of header plus content.
      ShapedReply reply(conn_, split, cut ? reply_size / 2 : -1);
      if (!reply.Write(header)) return false;
      if (!content->Send([&reply](std::string_view piece) { return reply.Write(piece); })) {
        Log("restore: sending " + item_path + " failed");
        return false;
      }
      if (!reply.Finish()) return false;
      Log("restore sent " + item_path + " (" + std::to_string(content->size()) + " bytes)");
    }
    // DONE ends the stream even when some items were skipped.
    return conn_.WriteAll("DONE\n");
  }

  ReferenceServer& server_;
  AccountStore& store_;
  Connection& conn_;
  // Peer description taken once at construction, for log lines.
  std::string peer_;
  // Checks uploads and rebuilds restored files beside the session's own thread.
  WorkerPool pool_{4};
};

}  // namespace

// Runs one data session until the connection closes or a command ends it.
void ServeDataSession(ReferenceServer& server, Connection& connection) {
  DataSession(server, connection).Run();
}

}  // namespace zarn::refserver
