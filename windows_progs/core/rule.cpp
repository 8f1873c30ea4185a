/*
 * Evaluates backup-set rules against a file path and converts rules to and from stored rows. Paths
 * and names are case-folded into code-point strings, so offsets and lengths count characters.
 * FileFacts computes the folded path, last separator, extension and file status on first need and
 * caches them for one EvaluateRules call. RuleHolds dispatches on the rule type: it uses
 * MatchFolded for name rules and FolderNameMatches to walk folder components. EvaluateRules walks
 * consecutive and-groups, skips the rest of a group after its first failing rule, and accepts as
 * soon as a group ends with no failure.
 */
#include "core/rule.h"

#include "core/date_time.h"
#include "core/text_helpers.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/utf16.h"

namespace zarn {
namespace {

// UTF-8 to folded code points. A byte that does not begin a valid sequence stands for itself
// in a private range, so that it still compares only with the same byte.
std::u32string Fold(std::string_view text) {
  std::u32string out;
  // Each byte gives at most one code point, so the byte count is an upper bound on the folded
  // length.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // NextCodePoint moves pos, so at keeps where the sequence began; the fallback takes that first
    // byte.
    size_t at = pos;
    std::optional<char32_t> c = platform::NextCodePoint(text, pos);
    // For example, a stray byte 0x80 becomes U+F0080. No valid folded character can equal it,
    // because valid ones stay below U+F0000 only if the fold maps them there; the fallback range
    // depends on the byte alone.
    out.push_back(c ? FoldCaseCodePoint(*c) : char32_t{0xF0000} + static_cast<unsigned char>(text[at]));
  }
  return out;
}

std::vector<std::u32string> FoldAll(const std::vector<std::string>& names) {
  std::vector<std::u32string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(Fold(name));
  return out;
}

bool PositiveMatch(int32_t op, const std::vector<std::u32string>& names,
                   const std::u32string& text, size_t offset, size_t length) {
  std::u32string_view all(text);
  // An offset past the end would make substr throw. An offset equal to the size yields an empty
  // slice.
  if (offset > all.size()) return false;
  // substr clamps length to what remains, so a length reaching past the end is allowed.
  std::u32string_view slice = all.substr(offset, length);
  for (const std::u32string& name : names) {
    std::u32string_view n(name);
    switch (op) {
      case OP_IS:  // the name's first characters: a name that begins with the slice counts
        // An empty slice matches every name, because each name's empty prefix equals it.
        if (n.substr(0, slice.size()) == slice) return true;
        break;
      case OP_STARTS_WITH:  // may run on past the end of a folder component
        // The name's length, not the slice length, decides how much text is compared. For example,
        // the name "docs\a" matches the folder slice "docs" in "c:\docs\a.txt".
        if (all.substr(offset, n.size()) == n) return true;
        break;
      case OP_ENDS_WITH: {  // a long name compares across "\" into the path before the slice
        // The slice ends at offset 3 with length 4, giving end 7, so the name "cs" is compared
        // with characters 5 and 6.
        size_t end = offset + slice.size();
        // The size check runs first so that end - n.size() cannot wrap below zero.
        if (n.size() <= end && all.substr(end - n.size(), n.size()) == n) return true;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

bool MatchFolded(int32_t op, const std::vector<std::u32string>& names, const std::u32string& text,
                 size_t offset, size_t length) {
  // With no names, every operator fails, negated ones included.
  if (names.empty()) return false;
  switch (op) {
    case OP_IS:
    case OP_STARTS_WITH:
    case OP_ENDS_WITH:
      return PositiveMatch(op, names, text, offset, length);
    // A negated test holds only when no name matches: "is not a; b" must let neither a nor b
    // through, not everything.
    case OP_IS_NOT:
      return !PositiveMatch(OP_IS, names, text, offset, length);
    case OP_NOT_STARTS_WITH:
      return !PositiveMatch(OP_STARTS_WITH, names, text, offset, length);
    case OP_NOT_ENDS_WITH:
      return !PositiveMatch(OP_ENDS_WITH, names, text, offset, length);
    default:
      return false;
  }
}

// The value is multiplied by 1000 to give the milliseconds that rule dates use.
int64_t NowMs() { return platform::CurrentClock().NowUnix() * 1000; }

// Same local calendar day; the invalid date-time is only on its own day.
bool SameLocalDay(int64_t a, int64_t b) {
  // The first 10 characters of "%Y-%m-%d %H:%M:%S" are the date part. An invalid date formats to
  // "", so two invalid dates count as the same day.
  std::string day_a = FormatRuleDate(a).substr(0, 10);
  std::string day_b = FormatRuleDate(b).substr(0, 10);
  return day_a == day_b;
}

// Everything EvaluateRules learns about the file, each piece fetched on first need.
class FileFacts {
 public:
  // The object keeps references to path and reader, so it must not outlive either. EvaluateRules
  // keeps both alive for the whole call.
  FileFacts(const std::string& path, const RuleStatusReader& read_status)
      : path_(path), read_status_(read_status) {}

  const std::u32string& Folded() {
    if (!folded_) folded_ = Fold(path_);
    return *folded_;
  }
  // Position of the last "\" in characters, or -1.
  int64_t LastSeparator() {
    const std::u32string& text = Folded();
    size_t pos = text.rfind(U'\\');
    // Returning -1 lets callers use LastSeparator() + 1 as the start of the file name, which is 0
    // when there is no "\".
    return pos == std::u32string::npos ? -1 : static_cast<int64_t>(pos);
  }
  // The extension, or nullopt when the file has none.
  const std::optional<std::u32string>& Extension() {
    if (!extension_done_) {
      extension_done_ = true;
      const std::u32string& text = Folded();
      size_t dot = text.rfind(U'.');
      // At least one character must lie between the separator and the dot. For "c:\a.txt" the
      // separator is at 2 and the dot at 4, so the extension is "txt". For "c:\.txt" the dot is at
      // 3, which is below 4, so there is no extension. A trailing dot gives an empty extension.
      if (dot != std::u32string::npos && static_cast<int64_t>(dot) >= LastSeparator() + 2)
        extension_ = text.substr(dot + 1);
    }
    return extension_;
  }
  // A failed read is retried by the next rule that needs the status.
  const RuleFileStatus* Status() {
    if (!status_) {
      RuleFileStatus status;
      // An empty reader counts as a failed read. Only a successful read is cached.
      if (read_status_ && read_status_(path_, &status)) status_ = status;
    }
    return status_ ? &*status_ : nullptr;
  }

 private:
  const std::string& path_;
  const RuleStatusReader& read_status_;
  std::optional<std::u32string> folded_;
  bool extension_done_ = false;
  std::optional<std::u32string> extension_;
  std::optional<RuleFileStatus> status_;
};

bool FileTypeMatches(const Rule& rule, FileFacts& facts) {
  const std::optional<std::u32string>& extension = facts.Extension();
  // A file without an extension matches only a rule that lists no extensions; include then
  // decides.
  if (!extension) return rule.names.empty();
  for (const std::string& name : rule.names)
    if (Fold(name) == *extension) return true;
  return false;
}

bool FolderNameMatches(const Rule& rule, FileFacts& facts, bool* no_folder) {
  const std::u32string& text = facts.Folded();
  int64_t pos = facts.LastSeparator();
  if (pos < 0) {
    *no_folder = true;
    return false;
  }
  bool every_folder = (rule.op & RULE_FOLDER_SCOPE_ALL) != 0;
  // The scope bit is removed so that MatchFolded sees a plain operator.
  int32_t op = rule.op & ~RULE_FOLDER_SCOPE_ALL;
  std::vector<std::u32string> names = FoldAll(rule.names);
  // The component between the previous "\" and pos; the drive before the first "\" is never
  // tested because it has no "\" before it.
  while (pos > 0) {
    // For "c:\a\b\f.txt", pos 6 gives prev 4 and the component "b". Then pos 4 gives prev 2 and
    // "a". Then no "\" lies before 2, so the walk stops.
    size_t prev = text.rfind(U'\\', static_cast<size_t>(pos - 1));
    if (prev == std::u32string::npos) return false;
    if (MatchFolded(op, names, text, prev + 1, static_cast<size_t>(pos) - prev - 1)) return true;
    // Without the scope bit, only the folder that holds the file is tested.
    if (!every_folder) return false;
    pos = static_cast<int64_t>(prev);
  }
  return false;
}

bool RuleHolds(const Rule& rule, FileFacts& facts) {
  switch (rule.type) {
    case RULE_FILE_TYPE:
      // An include rule holds on a match and an exclude rule on a mismatch.
      return FileTypeMatches(rule, facts) == rule.include;
    case RULE_SIZE: {
      const RuleFileStatus* status = facts.Status();
      // An unreadable status makes size and date rules fail, whether they include or exclude.
      if (!status) return false;
      int64_t s = status->size, r = rule.size;
      if (rule.op == OP_LESS) return rule.include ? s < r : s >= r;
      if (rule.op == OP_GREATER) return rule.include ? s > r : s <= r;
      // Any other operator makes the rule hold.
      return true;
    }
    case RULE_MODIFIED:
    case RULE_CREATED: {
      const RuleFileStatus* status = facts.Status();
      if (!status) return false;
      int64_t t = rule.type == RULE_MODIFIED ? status->modified_ms : status->created_ms;
      int64_t a = rule.start_date, b = rule.end_date;
      bool inside;
      switch (rule.op) {
        case OP_BEFORE: inside = t < a; break;
        case OP_AFTER: inside = t > a; break;
        // The range includes both ends.
        case OP_BETWEEN: inside = a <= t && t <= b; break;
        // An unknown operator holds regardless of include.
        default: return true;
      }
      return inside == rule.include;
    }
    case RULE_FILE_NAME: {
      int64_t sep = facts.LastSeparator();
      // A separator of -1 gives offset 0, so the whole path is the name.
      size_t offset = static_cast<size_t>(sep + 1);
      const std::u32string& text = facts.Folded();
      bool match = MatchFolded(rule.op, FoldAll(rule.names), text, offset, text.size() - offset);
      return match == rule.include;
    }
    case RULE_FOLDER_NAME: {
      bool no_folder = false;
      bool match = FolderNameMatches(rule, facts, &no_folder);
      if (no_folder) return true;
      return match == rule.include;
    }
    default:
      return true;
  }
}

std::string QuoteIfSpaced(const std::string& name) {
  // Quoting a name that holds a space lets SplitRuleNames keep it whole.
  return name.find(' ') == std::string::npos ? name : "\"" + name + "\"";
}

void SplitAtBlanks(std::string_view text, const char* blanks, std::vector<std::string>* out) {
  size_t pos = 0;
  // Consecutive blanks give empty pieces, which the end > pos test drops. The loop ends once pos
  // passes the last character.
  while (pos <= text.size()) {
    size_t end = text.find_first_of(blanks, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out->emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

// start_date is declared before end_date, so end_date copies the same instant.
Rule::Rule() : start_date(NowMs()), end_date(start_date) {}

Rule Rule::FileType(bool include, std::vector<std::string> extensions, int32_t group) {
  // type and op keep their defaults, RULE_FILE_TYPE and OP_IS.
  Rule r;
  r.include = include;
  r.names = std::move(extensions);
  r.and_group = group;
  return r;
}

Rule Rule::Size(bool include, int32_t op, int64_t size, int32_t group) {
  Rule r;
  r.include = include;
  r.type = RULE_SIZE;
  r.op = op;
  r.size = size;
  r.and_group = group;
  return r;
}

Rule Rule::Date(bool include, int32_t type, int32_t op, int64_t start, int32_t group) {
  Rule r;
  r.include = include;
  r.type = type;
  r.op = op;
  r.start_date = start;
  r.and_group = group;
  return r;
}

Rule Rule::DateBetween(bool include, int32_t type, int64_t start, int64_t end, int32_t group) {
  // The rule is built as an OP_BETWEEN date rule, then given its end.
  Rule r = Date(include, type, OP_BETWEEN, start, group);
  r.end_date = end;
  return r;
}

Rule Rule::Name(bool include, int32_t type, int32_t op, std::vector<std::string> names,
                int32_t group) {
  Rule r;
  r.include = include;
  r.type = type;
  r.op = op;
  r.names = std::move(names);
  r.and_group = group;
  return r;
}

bool Rule::operator==(const Rule& other) const {
  // These fields count for every type; the switch then compares only the fields the type uses.
  if (include != other.include || type != other.type || and_group != other.and_group) return false;
  switch (type) {
    case RULE_FILE_TYPE:
      return names == other.names;
    case RULE_SIZE:
      return op == other.op && size == other.size;
    case RULE_FILE_NAME:
    case RULE_FOLDER_NAME:
      return op == other.op && names == other.names;
    case RULE_MODIFIED:
    case RULE_CREATED:
      return op == other.op && SameLocalDay(start_date, other.start_date) &&
             (op != OP_BETWEEN || SameLocalDay(end_date, other.end_date));
    default:
      // An unknown type is never equal, not even to itself.
      return false;
  }
}

std::optional<Rule> RuleFromStored(const StoredRule& row) {
  // Only the type is range-checked here; operators of non-date types pass unchecked.
  if (row.type < 0 || row.type > RULE_FOLDER_NAME) return std::nullopt;
  bool include = row.include != 0;
  int32_t type = static_cast<int32_t>(row.type);
  int32_t op = static_cast<int32_t>(row.op);
  int32_t group = static_cast<int32_t>(row.and_group);
  auto date = [](const std::optional<std::string>& text) {
    // A NULL column gives kInvalidRuleDate.
    return text ? ParseRuleDate(*text) : kInvalidRuleDate;
  };
  switch (type) {
    case RULE_FILE_TYPE:
      return Rule::FileType(include, SplitRuleNames(type, row.extensions), group);
    case RULE_SIZE:
      return Rule::Size(include, op, row.size, group);
    case RULE_MODIFIED:
    case RULE_CREATED:
      // The check uses the 64-bit column, so values that would truncate into 0..3 are rejected.
      if (row.op < 0 || row.op > OP_BETWEEN) return std::nullopt;
      if (op == OP_BETWEEN)
        return Rule::DateBetween(include, type, date(row.start_date), date(row.end_date), group);
      return Rule::Date(include, type, op, date(row.start_date), group);
    default:
      // The type is bounded to 0..5, so this case handles types 4 and 5.
      return Rule::Name(include, type, op, SplitRuleNames(type, row.extensions), group);
  }
}

StoredRule RuleToStored(const Rule& rule) {
  StoredRule row;
  row.include = rule.include ? 1 : 0;
  row.type = rule.type;
  row.op = rule.op;
  row.extensions = JoinRuleNames(rule.type, rule.names);
  row.size = rule.size;
  // Dates are written for every type. An invalid date is written as an empty text rather than
  // NULL.
  row.start_date = FormatRuleDate(rule.start_date);
  row.end_date = FormatRuleDate(rule.end_date);
  row.and_group = rule.and_group;
  return row;
}

std::string JoinRuleNames(int32_t type, const std::vector<std::string>& names) {
  if (type != RULE_FILE_TYPE && type != RULE_FILE_NAME && type != RULE_FOLDER_NAME) return "";
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ' ';
    // Extensions are never quoted, since type 0 splits at every blank.
    out += type == RULE_FILE_TYPE ? name : QuoteIfSpaced(name);
  }
  return out;
}

std::vector<std::string> SplitRuleNames(int32_t type, std::string_view text) {
  std::vector<std::string> out;
  if (type == RULE_FILE_TYPE) {
    SplitAtBlanks(text, " \t\r\n", &out);
  } else if (type == RULE_FILE_NAME || type == RULE_FOLDER_NAME) {
    // Pieces alternate outside and inside quotes, starting outside.
    bool quoted = false;
    size_t pos = 0;
    while (pos <= text.size()) {
      // For `a "b c" d`, the outside piece "a " gives "a", the inside piece "b c" is kept whole,
      // and the outside piece " d" gives "d". An unclosed quote makes the rest one quoted piece.
      size_t end = text.find('"', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view piece = text.substr(pos, end - pos);
      if (quoted) {
        // Empty quotes add no name.
        if (!piece.empty()) out.emplace_back(piece);
      } else {
        SplitAtBlanks(piece, " ", &out);
      }
      quoted = !quoted;
      pos = end + 1;
    }
  }
  return out;
}

std::string FormatRuleDate(int64_t ms) {
  if (ms == kInvalidRuleDate) return "";
  return DateTime::FromUnixMs(ms).FormatLocal();
}

int64_t ParseRuleDate(std::string_view text) {
  DateTime date = DateTime::ParseLocal(text);
  return date.IsValid() ? date.GetUnixMs() : kInvalidRuleDate;
}

bool ReadRuleFileStatus(const std::string& path, RuleFileStatus* status) {
  platform::FileInfo info;
  // A nonzero result from Stat means the read failed.
  if (platform::CurrentFileSystem().Stat(path, true, &info) != 0) return false;
  status->size = info.size;
  // The file system times are multiplied by 1000 to give milliseconds.
  status->modified_ms = info.modification_time * 1000;
  status->created_ms = info.creation_time * 1000;
  return true;
}

bool EvaluateRules(const std::vector<Rule>& rules, const std::string& path) {
  return EvaluateRules(rules, path, ReadRuleFileStatus);
}

bool EvaluateRules(const std::vector<Rule>& rules, const std::string& path,
                   const RuleStatusReader& read_status) {
  // An empty list accepts every file.
  if (rules.empty()) return true;
  FileFacts facts(path, read_status);
  // A stored list need not begin with group 0; its first group is where evaluation starts.
  int32_t group = rules.front().and_group;
  bool failed = false;
  for (const Rule& rule : rules) {
    if (rule.and_group == group) {
      // Once a group has failed, its remaining rules are skipped, which also avoids status reads.
      if (failed) continue;
    } else {
      if (!failed) return true;  // the group that just ended held
      failed = false;
      group = rule.and_group;
    }
    if (!RuleHolds(rule, facts)) failed = true;
  }
  // The last group is decided here, since no later group ends it.
  return !failed;
}

bool MatchRuleNames(int32_t op, const std::vector<std::string>& names, std::string_view text,
                    size_t offset, size_t length) {
  // Names and text are folded anew on each call.
  return MatchFolded(op, FoldAll(names), Fold(text), offset, length);
}

}  // namespace zarn
