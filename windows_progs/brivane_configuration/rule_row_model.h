// What a rule row of the set editor shows and how its controls become a rule: the choice tables,
// the mapping between choices and operators, the value texts, and the numbering of "And" and
// "Or" groups. Toolkit-free; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/rule.h"

namespace zarn {

// The choices of the row's combos, untranslated (the row translates them when it shows them).
const std::vector<std::string>& JoinChoices();         // "And", "Or"
const std::vector<std::string>& KindChoices();         // "Include", "Exclude"
const std::vector<std::string>& FieldChoices();        // rule types 0 to 5
const std::vector<std::string>& SizeOperatorChoices();  // "is less than", "is greater than"
const std::vector<std::string>& DateOperatorChoices();  // "before", "after", "between"
const std::vector<std::string>& NameOperatorChoices();  // "is" ... "doesn't end with"
const std::vector<std::string>& ScopeChoices();         // "Files", "Files and folders"

// Choice index <-> operator.
int SizeOperatorIndex(int32_t op);         // 2 -> 1, else 0
int32_t SizeOperatorOf(int index);         // 0 -> 1, 1 -> 2
int DateOperatorIndex(int32_t op);         // 2 -> 1, 3 -> 2, else 0
int32_t DateOperatorOf(int index);         // index + 1
int NameOperatorIndex(int32_t op);         // bit 31 ignored; 4..8 -> 1..5, else 0
int32_t NameOperatorOf(int index, bool all_folders);  // 0, 4..8, with bit 31 for folders

// The extensions typed: split at ";", "," and blanks; a leading "*." is dropped from a piece
// longer than 2 characters, else a leading "." from a piece of 2 or more.
std::vector<std::string> ParseExtensions(const std::string& text);
// The names typed: quoted pieces whole, the rest split at blanks; empty pieces dropped.
std::vector<std::string> ParseNames(const std::string& text);
// The names as the row shows them (a name with a blank in double quotes).
std::string NamesText(int32_t type, const std::vector<std::string>& names);

// The size field: kilobytes, the rule's bytes rounded up.
std::string SizeText(int64_t bytes);
// The size field read back as bytes. A text that is not a number gives 0; a negative number or
// one whose bytes do not fit 64 bits gives nullopt (the editor refuses it).
std::optional<int64_t> ParseSizeKilobytes(const std::string& text);

// "Or" on a row whose and-group differs from the previous row's (the first compared with 0).
std::vector<bool> JoinsShowingOr(const std::vector<Rule>& rules);
// The and-group of each row: the number of "Or" rows up to and including it.
std::vector<int32_t> GroupsFromJoins(const std::vector<bool>& shows_or);

}  // namespace zarn
