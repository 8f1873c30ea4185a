/*
 * Resolves each standard folder token for the running user and builds one set per distinct
 * resolved folder, dropping folders that are empty, equal to the profile folder, or equal to one
 * taken earlier.
 */
#include "brivane_configuration/model/default_sets.h"

#include <algorithm>
#include <string>

#include "core/shell_folders.h"
#include "platform/windows_path.h"

namespace zarn {

const std::vector<DefaultSetDefinition>& DefaultSetDefinitions() {
  // A function-local static, built once on the first call and shared by every later one.
  static const std::vector<DefaultSetDefinition> definitions = {
      {"Documents", "%my documents%"}, {"Pictures", "%my pictures%"}, {"Music", "%my music%"},
      {"Videos", "%my videos%"},       {"Desktop", "%desktop%"},
  };
  return definitions;
}

BackupSetArray MakeDefaultBackupSets() {
  BackupSetArray sets;
  const std::string home = ResolveShellFolderName("%profile%");
  std::vector<std::string> taken;
  for (const DefaultSetDefinition& d : DefaultSetDefinitions()) {
    const std::string folder = ResolveShellFolderName(d.folder);
    auto same = [&folder](const std::string& other) { return platform::SamePath(folder, other); };
    // SamePath compares both against the profile and against every folder taken so far, so two
    // tokens that resolve to one folder give only the first set.
    if (folder.empty() || same(home) || std::any_of(taken.begin(), taken.end(), same)) continue;
    taken.push_back(folder);
    // The set's tree holds just this folder, marked included, and it has no rules.
    sets.emplace_back(d.name, std::vector<Rule>{}, FolderTree::FromList({{folder, FOLDER_INCLUDED}}, false),
                      false, false);
  }
  return sets;
}

bool AddDefaultBackupSets(BackupSetList& list) {
  // A list that already holds sets is left untouched.
  if (!list.sets.empty()) return false;
  list.sets = MakeDefaultBackupSets();
  // False when no folder resolved to a usable set.
  return !list.sets.empty();
}

}  // namespace zarn
