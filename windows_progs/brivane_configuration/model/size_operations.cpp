/*
 * Carries out the size operations in small steps, counting and uncounting only through the shared
 * CountedFiles. A folder operation first gives back the files under any exceptions added to it. It
 * then either walks its tree (include), listing one folder at a time and counting the files it
 * covers, or sweeps the counted files within its path (exclude or cancelled), uncounting those it
 * covers. When the budget runs out, it keeps a resume point and goes on from there at the next
 * Step. Path and set operations count or uncount their paths directly; a set moves an index
 * forward.
 */
#include "brivane_configuration/model/size_operations.h"

#include <algorithm>

#include "brivane_configuration/model/shell_item.h"
#include "platform/windows_path.h"

namespace zarn {

// With no black list nothing is skipped; otherwise only a path whose black-list state is
// FOLDER_INCLUDED is skipped.
bool SizeContext::IsSkipped(const std::string& path) const {
  return black_list != nullptr && black_list->GetState(path) == FOLDER_INCLUDED;
}

// An exact lookup in the set, so a path with a trailing separator would not match a stored mount
// point.
bool SizeContext::IsPseudoMount(const std::string& path) const {
  return pseudo_mounts != nullptr && pseudo_mounts->count(path) != 0;
}

int64_t SizeContext::FileSize(const std::string& path) const { return ShellItem(path).GetSize(); }

// Hands FileSize to CountIfNew as a callback rather than a value; whether the file was added is
// CountIfNew's answer.
bool SizeContext::Count(const std::string& path) {
  return counted.CountIfNew(path, [&] { return FileSize(path); });
}

// Defaults for operations without a folder: nothing lies inside them, they take no exceptions or
// flags, and cancelling only switches the mode, which makes their next step uncount.
bool SizeOperation::Contains(const SizeOperation&) const { return false; }
void SizeOperation::AddException(const SizeOperation&) {}
void SizeOperation::Cancel() { mode_ = SizeOpMode::kCancelled; }
void SizeOperation::TakeOver(const SizeOperation&) {}
void SizeOperation::AbsorbFlags(const SizeOperation&) {}

FolderSizeOperation::FolderSizeOperation(std::string path, SizeOpMode mode, bool ignore_black_list)
    : SizeOperation(mode), path_(std::move(path)), ignore_black_list_(ignore_black_list) {
  while (!path_.empty() && path_.back() == '\\') path_.pop_back();
  // The folder itself is the first pending path, so the first walk step reads its status and then
  // lists it or counts it.
  pending_.push_back(path_);
}

// Strictly below only: the other path must be longer, so C:\a contains C:\a\b but neither C:\a
// itself nor C:\ab.
bool FolderSizeOperation::Contains(const SizeOperation& other) const {
  if (other.Kind() != SizeOpKind::kFolder) return false;
  const auto& folder = static_cast<const FolderSizeOperation&>(other);
  return folder.path_.size() > path_.size() && platform::PathIsWithin(folder.path_, path_);
}

bool FolderSizeOperation::SameTarget(const SizeOperation& other) const {
  return other.Kind() == SizeOpKind::kFolder &&
         platform::SamePath(static_cast<const FolderSizeOperation&>(other).path_, path_);
}

// The sub-folder becomes both a lasting exception, so Covers keeps the walk out of it, and a
// give-back entry, so files already counted there are uncounted; the other's black-list flag goes
// with it.
void FolderSizeOperation::AddException(const SizeOperation& other) {
  if (other.Kind() != SizeOpKind::kFolder) return;
  const auto& folder = static_cast<const FolderSizeOperation&>(other);
  Exception exception{folder.path_, folder.ignore_black_list_};
  exceptions_.push_back(exception);
  give_back_.push_back(exception);
}

// With exceptions and the sweep position cleared, the next Step sweeps the whole folder from its
// start, including what the exceptions had left out.
void FolderSizeOperation::Cancel() {
  mode_ = SizeOpMode::kCancelled;
  CloseFolder();
  ClearExceptions();
  sweep_from_.clear();
}

void FolderSizeOperation::ClearExceptions() {
  exceptions_.clear();
  give_back_.clear();
  give_back_from_.clear();
}

// Walks again from the folder itself; files already counted stay counted, and the walk passes over
// them.
void FolderSizeOperation::Restart() {
  CloseFolder();
  pending_.assign(1, path_);
  sweep_from_.clear();
}

// The include under way becomes the wider operation in place, keeping its spot in the active list.
void FolderSizeOperation::TakeOver(const SizeOperation& other) {
  if (other.Kind() != SizeOpKind::kFolder) return;
  const auto& folder = static_cast<const FolderSizeOperation&>(other);
  path_ = folder.path_;
  mode_ = folder.mode_;
  ignore_black_list_ = folder.ignore_black_list_;
  Restart();
}

void FolderSizeOperation::AbsorbFlags(const SizeOperation& other) {
  // Only a sweep may pass the black list by: a walk never counts black-listed files.
  if (mode_ == SizeOpMode::kInclude || other.Kind() != SizeOpKind::kFolder) return;
  // The flag is only ever set here, never cleared.
  if (static_cast<const FolderSizeOperation&>(other).ignore_black_list_) ignore_black_list_ = true;
}

// For example, with folder C:\a and exception C:\a\b, the file C:\a\b\f is not covered, whatever
// the black list says.
bool FolderSizeOperation::Covers(const SizeContext& context, const std::string& path) const {
  if (!platform::PathIsWithin(path, path_)) return false;
  for (const Exception& exception : exceptions_) {
    if (platform::PathIsWithin(path, exception.path)) return false;
  }
  return ignore_black_list_ || !context.IsSkipped(path);
}

void FolderSizeOperation::CloseFolder() {
  listing_ = false;
  listed_.clear();
  listed_folder_.clear();
  listed_next_ = 0;
}

// Give-back comes first and shares the budget; while any exception remains, the step reports
// unfinished. Walk and Sweep return true while work remains, hence the negation.
bool FolderSizeOperation::Step(SizeContext& context, int budget) {
  GiveBack(context, budget);
  if (!give_back_.empty()) return false;
  if (mode_ == SizeOpMode::kInclude) return !Walk(context, budget);
  return !Sweep(context, budget);
}

namespace {

// Uncounts the file at it and moves on to the next counted file within folder.
CountedFiles::Map::const_iterator UncountAndNext(CountedFiles& counted, const std::string& folder,
                                                 CountedFiles::Map::const_iterator it) {
  it = counted.Uncount(it);
  if (it == counted.end() || platform::PathIsWithin(it->first, folder)) return it;
  return counted.FirstWithin(folder, it->first);
}

}  // namespace

// Each visited file costs one budget unit, whether it is uncounted or left alone. A
// black-list-skipped file stays counted unless the exception ignores the black list.
void FolderSizeOperation::GiveBack(SizeContext& context, int& budget) {
  while (!give_back_.empty()) {
    const Exception& exception = give_back_.front();
    auto it = context.counted.FirstWithin(exception.path, give_back_from_);
    while (it != context.counted.end()) {
      if (budget <= 0) {
        // Saves the key of the file not yet worked, so the next step resumes there.
        give_back_from_ = it->first;
        return;
      }
      --budget;
      if (exception.ignore_black_list || !context.IsSkipped(it->first))
        it = UncountAndNext(context.counted, exception.path, it);
      else
        it = context.counted.NextWithin(exception.path, it);
    }
    give_back_.pop_front();
    give_back_from_.clear();
  }
}

// Returns true when the budget ran out with work left, and false once nothing is pending and no
// listing is open.
bool FolderSizeOperation::Walk(SizeContext& context, int& budget) {
  for (;;) {
    if (listing_) {
      if (listed_next_ >= listed_.size()) {
        CloseFolder();
        continue;
      }
      // The budget is tested before an entry is taken, so listed_next_ only moves past entries
      // that were worked.
      if (budget <= 0) return true;
      --budget;
      const platform::DirEntry& entry = listed_[listed_next_++];
      std::string path = listed_folder_ + '\\' + entry.name;
      // Entries that are not covered are dropped here, so excepted and skipped sub-folders are
      // never queued.
      if (!Covers(context, path)) continue;
      if (entry.kind == platform::EntryKind::kFolder)
        pending_.push_back(std::move(path));
      else if (entry.kind == platform::EntryKind::kFile)
        context.Count(path);
      continue;  // links and devices are never counted nor followed
    }
    if (pending_.empty()) return false;
    if (budget <= 0) return true;
    --budget;
    std::string path = std::move(pending_.front());
    pending_.pop_front();
    // Coverage is tested again because exceptions may have been added after this path was queued.
    if (!Covers(context, path) || context.counted.Contains(path)) continue;
    std::optional<platform::ShellItemStatus> status = context.shell.GetStatus(path);
    if (!status) continue;
    if (status->kind == platform::EntryKind::kFolder) {
      if (context.IsPseudoMount(path)) continue;
      // Only a return of 0 opens the listing; any other value leaves the folder unwalked.
      if (context.shell.ListFolder(path, &listed_) == 0) {
        listing_ = true;
        listed_folder_ = std::move(path);
        listed_next_ = 0;
      }
    } else if (status->kind == platform::EntryKind::kFile) {
      // Uses the size from the status already read instead of reading it again through FileSize.
      context.counted.Count(path, status->size);
    }
  }
}

// For example, with 100 covered files and a budget of 65: the first step uncounts 65 and saves the
// 66th key, and the next step uncounts the other 35 and returns false.
bool FolderSizeOperation::Sweep(SizeContext& context, int& budget) {
  auto it = context.counted.FirstWithin(path_, sweep_from_);
  while (it != context.counted.end()) {
    if (budget <= 0) {
      sweep_from_ = it->first;
      return true;
    }
    --budget;
    if (Covers(context, it->first))
      it = UncountAndNext(context.counted, path_, it);
    else
      it = context.counted.NextWithin(path_, it);
  }
  sweep_from_.clear();
  return false;
}

bool PathSizeOperation::SameTarget(const SizeOperation& other) const {
  return other.Kind() == SizeOpKind::kPath &&
         platform::SamePath(static_cast<const PathSizeOperation&>(other).path_, path_);
}

// The budget is ignored: one path is a single item, and the operation always finishes in one step.
bool PathSizeOperation::Step(SizeContext& context, int) {
  if (mode_ == SizeOpMode::kInclude)
    context.Count(path_);
  else
    context.counted.Uncount(path_);
  return true;
}

SetSizeOperation::SetSizeOperation(const std::unordered_set<std::string>& paths, SizeOpMode mode)
    : SizeOperation(mode), paths_(paths.begin(), paths.end()) {
  // Sorting makes SameTarget's vector comparison independent of the set's iteration order.
  std::sort(paths_.begin(), paths_.end());
}

bool SetSizeOperation::SameTarget(const SizeOperation& other) const {
  return other.Kind() == SizeOpKind::kSet &&
         static_cast<const SetSizeOperation&>(other).paths_ == paths_;
}

// Starts again from the first path, so the cancelled set uncounts everything it had counted.
void SetSizeOperation::Cancel() {
  mode_ = SizeOpMode::kCancelled;
  next_ = 0;
}

// Each path costs one budget unit. For example, 150 paths with a budget of 65 finish on the third
// step (65, 65, then 20).
bool SetSizeOperation::Step(SizeContext& context, int budget) {
  for (; next_ < paths_.size() && budget > 0; ++next_, --budget) {
    if (mode_ == SizeOpMode::kInclude)
      context.Count(paths_[next_]);
    else
      context.counted.Uncount(paths_[next_]);
  }
  return next_ >= paths_.size();
}

}  // namespace zarn
