#include "brivane_configuration/folder_tree_ctrl_model.h"

#include <algorithm>

#include "core/translation.h"
#include "gui/text_format.h"

namespace zarn {

CheckImage FolderCheckImage(int32_t state, bool in_set_editor) {
  switch (state) {
    case FOLDER_EXCLUDED:
    case FOLDER_SELECTED_EMPTY:
    case FOLDER_INHERITED_EXCLUDED:
      return CheckImage::kUncheck;
    case FOLDER_CONTENTS_INCLUDED:
      return in_set_editor ? CheckImage::kPartial : CheckImage::kCheck;
    case FOLDER_INCLUDED:
      return CheckImage::kCheck;
    case FOLDER_PARTIAL:
    case FOLDER_SELECTED_PARTIAL:
    case FOLDER_CONTENTS_PARTIAL:
    case FOLDER_SELECTED_EXCEPT:
      return CheckImage::kPartial;
    default:
      return CheckImage::kNone;
  }
}

bool FolderOverlay(int32_t state) { return state >= 0 && state <= 8 && state % 2 == 1; }

CheckImage RootCheckImage(const std::vector<int32_t>& child_states) {
  auto any = [&](auto test) { return std::any_of(child_states.begin(), child_states.end(), test); };
  if (any([](int32_t s) { return s >= 2 && s <= 5; })) return CheckImage::kPartial;
  if (!any([](int32_t s) { return s == 6 || s == 7; })) return CheckImage::kUncheck;
  if (any([](int32_t s) { return s == 0 || s == 1 || s == 8; })) return CheckImage::kPartial;
  return CheckImage::kCheck;
}

bool RootOverlay(const std::vector<int32_t>& child_states) {
  return !child_states.empty() &&
         std::all_of(child_states.begin(), child_states.end(), [](int32_t s) { return FolderOverlay(s); });
}

std::string FolderTooltip(const std::string& name, int32_t state) {
  if (state < 0 || state > 8) return std::string();
  std::string how_much;
  if (state == 0 || state == 1 || state == 8)
    how_much = Tr("NONE");
  else if (state == 6 || state == 7)
    how_much = Tr("ALL");
  else
    how_much = Tr("SOME");
  return FormatText("%s\n - ", name) + how_much +
         Tr(" of the items in this folder will be backed up.\n - New items in this folder ") +
         (state % 2 == 1 ? Tr("WILL") : Tr("WILL NOT")) + Tr(" be backed up.");
}

FolderToggle ToggleOf(int32_t state) {
  return state == FOLDER_CONTENTS_INCLUDED || state == FOLDER_INCLUDED ? FolderToggle::kExclude
                                                                       : FolderToggle::kInclude;
}

IncludeQuestion QuestionBeforeIncluding(bool gray_listed, bool system_disk) {
  if (gray_listed) return IncludeQuestion::kUnnecessaryFolder;
  if (system_disk) return IncludeQuestion::kSystemDisk;
  return IncludeQuestion::kNone;
}

std::string QuestionTitle(IncludeQuestion question) {
  switch (question) {
    case IncludeQuestion::kUnnecessaryFolder:
      return Tr("Unnecessary Folder");
    case IncludeQuestion::kSystemDisk:
      return Tr("Backup System Disk");
    case IncludeQuestion::kNone:
      break;
  }
  return std::string();
}

std::string QuestionText(IncludeQuestion question) {
  switch (question) {
    case IncludeQuestion::kUnnecessaryFolder:
      return Tr(
          "This folder contains items that don't normally need to be backed up,\r\n"
          "either because they are part of a program or the operating system\r\n"
          "that won't function correctly even if restored, or it is data that\r\n"
          "changes often and is easily recreated.\r\n\r\n"
          "Are you sure you want to back it up?");
    case IncludeQuestion::kSystemDisk:
      return Tr(
          "It is not recommended that you backup the entire disk that your\r\n"
          "operating system and/or programs are stored on, because much of\r\n"
          "the data won't function correctly even if restored.\r\n\r\n"
          "Are you sure you want to back it up?");
    case IncludeQuestion::kNone:
      break;
  }
  return std::string();
}

FolderToggle RootToggleOf(CheckImage root_image) {
  return root_image == CheckImage::kUncheck || root_image == CheckImage::kPartial
             ? FolderToggle::kInclude
             : FolderToggle::kExclude;
}

}  // namespace zarn
