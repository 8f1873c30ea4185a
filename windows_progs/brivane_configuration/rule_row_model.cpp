/*
 * Holds the rule row's choice tables, each a function-local static built on first use and returned
 * by reference, and the pure conversions RulePanel uses between combo indices, rule operators and
 * the texts of its value controls. The operator and text functions run both when a row is built
 * and when Store reads it back. The last pair turns the rules' and-groups into the rows' "Or"
 * joins and joins back into group numbers.
 */
#include "brivane_configuration/rule_row_model.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace zarn {

const std::vector<std::string>& JoinChoices() {
  static const std::vector<std::string> choices = {"And", "Or"};
  return choices;
}
const std::vector<std::string>& KindChoices() {
  static const std::vector<std::string> choices = {"Include", "Exclude"};
  return choices;
}
const std::vector<std::string>& FieldChoices() {
  // The order is the rule type numbering: index 0 is file type, 5 folder name.
  static const std::vector<std::string> choices = {"File type",     "Size",      "Last modified",
                                                   "Created",       "File name", "Folder name"};
  return choices;
}
const std::vector<std::string>& SizeOperatorChoices() {
  static const std::vector<std::string> choices = {"is less than", "is greater than"};
  return choices;
}
const std::vector<std::string>& DateOperatorChoices() {
  static const std::vector<std::string> choices = {"before", "after", "between"};
  return choices;
}
const std::vector<std::string>& NameOperatorChoices() {
  static const std::vector<std::string> choices = {
      "is", "is not", "starts with", "doesn't start with", "ends with", "doesn't end with"};
  return choices;
}
const std::vector<std::string>& ScopeChoices() {
  static const std::vector<std::string> choices = {"Files", "Files and folders"};
  return choices;
}

int SizeOperatorIndex(int32_t op) { return op == OP_GREATER ? 1 : 0; }
int32_t SizeOperatorOf(int index) { return index == 1 ? OP_GREATER : OP_LESS; }
int DateOperatorIndex(int32_t op) { return op == OP_AFTER ? 1 : op == OP_BETWEEN ? 2 : 0; }
int32_t DateOperatorOf(int index) { return index == 1 ? OP_AFTER : index == 2 ? OP_BETWEEN : OP_BEFORE; }

int NameOperatorIndex(int32_t op) {
  // The folder-scope bit is stripped first; e.g. OP_IS_NOT + 2 gives index 3, and any operator
  // outside the range shows as "is".
  const int32_t plain = op & ~RULE_FOLDER_SCOPE_ALL;
  return plain >= OP_IS_NOT && plain <= OP_NOT_ENDS_WITH ? plain - OP_IS_NOT + 1 : 0;
}

int32_t NameOperatorOf(int index, bool all_folders) {
  // Indices 1 to 5 map to consecutive operators from OP_IS_NOT; any other index is OP_IS.
  const int32_t op = index >= 1 && index <= 5 ? OP_IS_NOT + index - 1 : OP_IS;
  return all_folders ? (op | RULE_FOLDER_SCOPE_ALL) : op;
}

std::vector<std::string> ParseExtensions(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    // "*.jpg, .png;txt" gives jpg, png and txt; a lone "*." or "." is kept as typed.
    if (piece.size() > 2 && piece.compare(0, 2, "*.") == 0) piece.erase(0, 2);
    else if (piece.size() >= 2 && piece[0] == '.') piece.erase(0, 1);
    out.push_back(piece);
    piece.clear();
  };
  for (char c : text) {
    // Consecutive separators make empty pieces, which flush skips.
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') flush();
    else piece += c;
  }
  // The last piece has no separator after it.
  flush();
  return out;
}

std::vector<std::string> ParseNames(const std::string& text) {
  // Folder names split the same way as file names.
  return SplitRuleNames(RULE_FILE_NAME, text);
}

std::string NamesText(int32_t type, const std::vector<std::string>& names) {
  // Every type but file type formats as names.
  return JoinRuleNames(type == RULE_FILE_TYPE ? RULE_FILE_TYPE : RULE_FILE_NAME, names);
}

std::string SizeText(int64_t bytes) {
  if (bytes <= 0) return "0";
  // Ceiling division: 1 byte shows 1, 1024 shows 1, 1025 shows 2.
  return std::to_string(bytes / 1024 + (bytes % 1024 ? 1 : 0));
}

std::optional<int64_t> ParseSizeKilobytes(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long kb = std::strtoll(begin, &end, 10);
  // strtoll stops at the first non-digit, so "12kb" reads as 12 KB; only text with no leading
  // number gives 0.
  if (end == begin) return 0;  // not a number
  // The limit keeps the multiplication by 1024 within int64_t.
  if (errno == ERANGE || kb < 0 || kb > std::numeric_limits<int64_t>::max() / 1024) {
    return std::nullopt;
  }
  return static_cast<int64_t>(kb) * 1024;
}

std::vector<bool> JoinsShowingOr(const std::vector<Rule>& rules) {
  std::vector<bool> out;
  int32_t group = 0;
  for (const Rule& rule : rules) {
    // Groups 0, 0, 1, 1, 3 give false, false, true, false, true; a first row in group 2 shows
    // "Or".
    out.push_back(rule.and_group != group);
    group = rule.and_group;
  }
  return out;
}

std::vector<int32_t> GroupsFromJoins(const std::vector<bool>& shows_or) {
  std::vector<int32_t> out;
  int32_t group = 0;
  for (bool is_or : shows_or) {
    // The inverse renumbers consecutively: false, false, true, false, true gives 0, 0, 1, 1, 2.
    if (is_or) ++group;
    out.push_back(group);
  }
  return out;
}

}  // namespace zarn
