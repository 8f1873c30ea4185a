/*
 * Parses failure-script text into rules and hands out their actions one firing at a time. Take
 * holds the mutex while it reloads the file when its size, nanosecond modification time or inode
 * differs from the stored stamp, then scans the rules in file order for the target. A reload
 * replaces every rule, so all counters restart. A missing file empties the rules and resets the
 * stamp, so the file's return counts as a change.
 */
#include "server/failure_script.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "server/account_store.h"

namespace zarn::refserver {

// A backslash turns n, r and t into control characters and any other next character into itself.
// So "a\nb" gives a, newline, b, and "\\" gives one backslash; a trailing lone backslash is kept.
std::string UnescapeScriptText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

std::vector<FailureScript::Rule> FailureScript::Parse(const std::string& text,
                                                      std::vector<std::string>* errors) {
  std::vector<Rule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Drops the CR of CRLF scripts so that the last word does not carry it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    // A '#' only makes a comment as the first non-blank character.
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::string word;
    Rule rule;
    words >> word;
    // The first word is a count only when it is "*" or all digits; otherwise it is already the
    // target and the count stays 1. A count of 0 gives a rule that never fires.
    if (word == "*") {
      rule.remaining = -1;
      words >> word;
    } else if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
      rule.remaining = std::atol(word.c_str());
      words >> word;
    }
    rule.target = word;
    words >> rule.action.action;
    std::string rest;
    std::getline(words, rest);
    // Only leading blanks are removed, so reply and error texts keep their inner spaces.
    size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string::npos ? "" : rest.substr(start);
    const std::string& a = rule.action.action;
    bool ok = !rule.target.empty();
    if (a == "error") {
      char* end = nullptr;
      // "error 5 disk full" gives number 5 and text "disk full"; a missing number leaves end at
      // the start and rejects the line.
      rule.action.number = std::strtol(rest.c_str(), &end, 10);
      ok = ok && end != rest.c_str();
      std::string tail = end;
      size_t t = tail.find_first_not_of(" \t");
      rule.action.text = t == std::string::npos ? "" : UnescapeScriptText(tail.substr(t));
    } else if (a == "reply") {
      rule.action.text = UnescapeScriptText(rest);
    } else if (a == "split") {
      // A non-numeric or non-positive size is rejected.
      rule.action.number = rest.empty() ? 1 : std::atol(rest.c_str());
      ok = ok && rule.action.number > 0;
    } else if (a == "keepalive") {
      // Not checked: a missing or non-numeric count gives 0.
      rule.action.number = std::atol(rest.c_str());
    } else if (a != "close" && a != "cut" && a != "silent") {
      ok = false;
    }
    // The whole line is reported and dropped; the good rules keep their order.
    if (!ok) {
      if (errors != nullptr) errors->push_back(line);
      continue;
    }
    rules.push_back(rule);
  }
  return rules;
}

FailureScript::FailureScript(std::string path) : path_(std::move(path)) {}

void FailureScript::ReloadIfChanged() {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    rules_.clear();
    stamp_size_ = stamp_time_ = stamp_inode_ = -1;
    return;
  }
  long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const auto inode = static_cast<long long>(st.st_ino);
  // An unchanged stamp keeps the rules and their remaining counts.
  if (st.st_size == stamp_size_ && mtime == stamp_time_ && inode == stamp_inode_) return;
  stamp_size_ = st.st_size;
  stamp_time_ = mtime;
  stamp_inode_ = inode;
  // An unreadable file parses as empty, and its parse errors are discarded.
  rules_ = Parse(ReadWholeFile(path_).value_or(""), nullptr);
}

std::optional<ScriptAction> FailureScript::Take(const std::string& target) {
  // Returns before locking when there is no script.
  if (path_.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  ReloadIfChanged();
  for (Rule& rule : rules_) {
    // The first rule with firings left wins, so once a rule is used up, a later rule for the same
    // target takes over.
    if (rule.target != target || rule.remaining == 0) continue;
    // Unlimited rules (-1) are never decremented.
    if (rule.remaining > 0) --rule.remaining;
    return rule.action;
  }
  return std::nullopt;
}

}  // namespace zarn::refserver
