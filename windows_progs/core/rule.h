// Rules: the filters a backup set applies to the files inside its folders.
//
// A rule tests one property of a file: its extension, size, modification or creation date,
// its name or the names of the folders above it. Include rules hold when the file matches,
// exclude rules when it does not. Consecutive rules with the same and-group number form a
// group that holds when all its rules hold; a list accepts a file when any group holds.
//
// User-typed names and extensions match without regard to case (Unicode simple case folding
// of the common scripts). Paths are Windows-form; positions and lengths count characters
// (Unicode code points), not bytes.
//
// Dates are milliseconds since 1970; they are stored as local-time texts
// "%Y-%m-%d %H:%M:%S". Rules are plain values; any thread may evaluate its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

enum RuleType : int32_t {
  RULE_FILE_TYPE = 0,
  RULE_SIZE = 1,
  RULE_MODIFIED = 2,
  RULE_CREATED = 3,
  RULE_FILE_NAME = 4,
  RULE_FOLDER_NAME = 5,
};

enum RuleOperator : int32_t {
  OP_IS = 0,
  OP_LESS = 1,
  OP_BEFORE = 1,
  OP_GREATER = 2,
  OP_AFTER = 2,
  OP_BETWEEN = 3,
  OP_IS_NOT = 4,
  OP_STARTS_WITH = 5,
  OP_NOT_STARTS_WITH = 6,
  OP_ENDS_WITH = 7,
  OP_NOT_ENDS_WITH = 8,
};

// Bit 31 of a folder-name rule's operator: test every folder on the path, not only the one
// that holds the file.
constexpr int32_t RULE_FOLDER_SCOPE_ALL = INT32_MIN;

// A date-time that could not be read. It compares below every valid date.
constexpr int64_t kInvalidRuleDate = INT64_MIN;

struct Rule {
  bool include = true;
  int32_t type = RULE_FILE_TYPE;
  int32_t op = OP_IS;
  std::vector<std::string> names;  // extensions (type 0) or names (types 4, 5)
  int64_t size = 0;                // bytes (type 1)
  int64_t start_date = 0;          // ms since 1970
  int64_t end_date = 0;            // ms since 1970
  int32_t and_group = 0;

  // The editor's new row: include, file type, no names, start and end now, group 0.
  Rule();

  // One constructor per type, as loading fills them; unnamed fields take the defaults
  // (no names, size 0, dates now).
  static Rule FileType(bool include, std::vector<std::string> extensions, int32_t group);
  static Rule Size(bool include, int32_t op, int64_t size, int32_t group);
  // OP_BEFORE and OP_AFTER (and any other operator but OP_BETWEEN): end date now.
  static Rule Date(bool include, int32_t type, int32_t op, int64_t start, int32_t group);
  static Rule DateBetween(bool include, int32_t type, int64_t start, int64_t end, int32_t group);
  static Rule Name(bool include, int32_t type, int32_t op, std::vector<std::string> names,
                   int32_t group);

  // The editor's test whether a rule was changed: include, type and group equal, a known type,
  // and per type the fields that type uses (names exactly, dates by local calendar day).
  bool operator==(const Rule& other) const;
};

// One row of the rules table, as stored.
struct StoredRule {
  int64_t include = 0;
  int64_t type = 0;
  int64_t op = 0;
  std::string extensions;
  int64_t size = 0;
  std::optional<std::string> start_date;  // NULL when absent
  std::optional<std::string> end_date;
  int64_t and_group = 0;
};

// The rule a row describes, or nullopt for a row that loading skips (unknown type, date rule
// with an operator outside 0..3).
std::optional<Rule> RuleFromStored(const StoredRule& row);
// The row that stores a rule.
StoredRule RuleToStored(const Rule& rule);

// The names of a rule as one text: joined with single spaces, and for name rules a name that
// holds a space in double quotes. Other types store an empty text.
std::string JoinRuleNames(int32_t type, const std::vector<std::string>& names);
// The inverse: type 0 splits at blanks; types 4 and 5 keep quoted pieces whole and split the
// rest at spaces; empty pieces are dropped. Other types give no names.
std::vector<std::string> SplitRuleNames(int32_t type, std::string_view text);

// "%Y-%m-%d %H:%M:%S" in local time.
std::string FormatRuleDate(int64_t ms);
// The inverse with 0 milliseconds; kInvalidRuleDate for unparsable text.
int64_t ParseRuleDate(std::string_view text);

// What the date and size rules need of a file.
struct RuleFileStatus {
  int64_t size = 0;
  int64_t modified_ms = 0;
  int64_t created_ms = 0;
};
// Reads a file's status; false when it cannot be read.
using RuleStatusReader = std::function<bool(const std::string& path, RuleFileStatus* status)>;

// The status as the file system reports it (one call, links followed).
bool ReadRuleFileStatus(const std::string& path, RuleFileStatus* status);

// True when the rule list accepts the file. The status is read at most once, on first need.
bool EvaluateRules(const std::vector<Rule>& rules, const std::string& path);
bool EvaluateRules(const std::vector<Rule>& rules, const std::string& path,
                   const RuleStatusReader& read_status);

// True when the names match the slice of text at offset with length (both in characters) by
// the operator (without the scope bit). An empty name list never matches.
bool MatchRuleNames(int32_t op, const std::vector<std::string>& names, std::string_view text,
                    size_t offset, size_t length);

}  // namespace zarn
