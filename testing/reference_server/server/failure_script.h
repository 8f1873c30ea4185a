// Scripted failures for the client's tests. The script is a text file that the server reads
// again whenever it changes (size or modification time); counters start afresh on each change.
// One rule per line, "#" starts a comment:
//
//   [COUNT] TARGET ACTION [ARGUMENT...]
//
// COUNT is how many times the rule fires (default 1) or "*" for every time. TARGET is a
// data-server command ("manifest", "manifest_hash2", "user_spaceused", "backup", "restore"),
// "ack" (one acknowledgement line), "done" (the reply to "DONE"), a web request
// ("machine_get_info", "machine_set_encryption", "verinfo", "installer"), or a listener's
// connection set-up ("accept-data", "accept-web", "accept-update"). ACTION is one of
//   error N [TEXT]  reply "error:N[ TEXT]\n" instead (web: body "ERROR: TEXT")
//   reply TEXT      reply TEXT instead (escapes \n \r \t \\ allowed; web: the body)
//   close           close the connection without replying
//   cut             send the first half of the normal reply, then close
//   split [N]       send the normal reply in pieces of N bytes (default 1), 15 ms apart
//   silent          never reply; hold the connection until the peer closes
//   keepalive N     (restore) send N "keepalive\n" lines before every file
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarn::refserver {

struct ScriptAction {
  std::string action;  // "error", "reply", "close", "cut", "split", "silent", "keepalive"
  long number = 0;     // error number, split size, keepalive count
  std::string text;    // error text or reply text (escapes resolved)
};

class FailureScript {
 public:
  explicit FailureScript(std::string path);  // empty path: no script
  FailureScript(const FailureScript&) = delete;
  FailureScript& operator=(const FailureScript&) = delete;

  // The first rule for `target` with firings left (consuming one), or nullopt.
  std::optional<ScriptAction> Take(const std::string& target);

  // Parses script text; bad lines are reported in `errors` and skipped.
  struct Rule {
    long remaining = 1;  // -1: unlimited
    std::string target;
    ScriptAction action;
  };
  static std::vector<Rule> Parse(const std::string& text, std::vector<std::string>* errors);

 private:
  void ReloadIfChanged();

  std::mutex mutex_;
  std::string path_;
  long long stamp_size_ = -1;
  long long stamp_time_ = -1;
  // A script replaced by rename within one tick of the file-system clock, with the same size,
  // differs only in its inode.
  long long stamp_inode_ = -1;
  std::vector<Rule> rules_;
};

std::string UnescapeScriptText(const std::string& text);

}  // namespace zarn::refserver
