// The size operations the size calculator works off: every change of the selection becomes one
// (include or exclude a folder, a single path, or a set of files) and is run in small steps on
// the calculator's thread, which also merges operations that later clicks make pointless.
//
// Every operation counts and uncounts only through CountedFiles, so a file is counted once
// however many operations reach it, and uncounting gives back exactly what was counted.
// Paths compare by whole components ("C:\a\b" never holds "C:\a\bc"). A folder walk never
// follows a symbolic link and never counts one: links are not backed up.
//
// Operations belong to the calculator's thread once queued.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "brivane_configuration/model/counted_files.h"
#include "core/folder_tree.h"
#include "platform/shell_namespace.h"

namespace zarn {

enum class SizeOpKind { kFolder = 0, kPath = 1, kSet = 2 };
enum class SizeOpMode { kInclude = 0, kExclude = 1, kCancelled = 2 };  // cancelled works as exclude

// What a step works with, for the length of one cycle.
struct SizeContext {
  CountedFiles& counted;
  platform::ShellNamespace& shell;
  const FolderTree* black_list;  // null: nothing is black-listed
  // Mount points of the pseudo file systems (no trailing "\"): never walked into.
  const std::unordered_set<std::string>* pseudo_mounts;

  // Black-list state 7: a walk skips the path unless it ignores the black list.
  bool IsSkipped(const std::string& path) const;
  bool IsPseudoMount(const std::string& path) const;
  // The size of a file as its ShellItem reads it (0 when its status cannot be read).
  int64_t FileSize(const std::string& path) const;
  // Counts the file unless counted; true when it was added.
  bool Count(const std::string& path);
};

class SizeOperation {
 public:
  explicit SizeOperation(SizeOpMode mode) : mode_(mode) {}
  virtual ~SizeOperation() = default;
  SizeOperation(const SizeOperation&) = delete;
  SizeOperation& operator=(const SizeOperation&) = delete;

  virtual SizeOpKind Kind() const = 0;
  SizeOpMode Mode() const { return mode_; }
  // The other lies inside this one (a folder operation below this folder).
  virtual bool Contains(const SizeOperation& other) const;
  virtual bool SameTarget(const SizeOperation& other) const = 0;
  // Skips the other's folder from now on and gives back what lies in it.
  virtual void AddException(const SizeOperation& other);
  virtual void Cancel();
  virtual void ClearExceptions() {}
  virtual void Restart() {}
  // Takes the other's target and mode, then restarts.
  virtual void TakeOver(const SizeOperation& other);
  // Takes over the other's wish to ignore the black list (when one absorbs the other).
  virtual void AbsorbFlags(const SizeOperation& other);
  // Works at most budget items; true when the operation has finished.
  virtual bool Step(SizeContext& context, int budget) = 0;

 protected:
  SizeOpMode mode_;
};

// A folder (or a single path) and everything below it.
class FolderSizeOperation : public SizeOperation {
 public:
  // A trailing "\" of the path is dropped ("C:\" becomes "C:"): coverage compares whole
  // components, so a folder and its path with a separator are the same target.
  FolderSizeOperation(std::string path, SizeOpMode mode, bool ignore_black_list);

  const std::string& path() const { return path_; }
  bool ignores_black_list() const { return ignore_black_list_; }

  SizeOpKind Kind() const override { return SizeOpKind::kFolder; }
  bool Contains(const SizeOperation& other) const override;
  bool SameTarget(const SizeOperation& other) const override;
  void AddException(const SizeOperation& other) override;
  void Cancel() override;
  void ClearExceptions() override;
  void Restart() override;
  void TakeOver(const SizeOperation& other) override;
  void AbsorbFlags(const SizeOperation& other) override;
  bool Step(SizeContext& context, int budget) override;

 private:
  struct Exception {
    std::string path;
    bool ignore_black_list;
  };
  // The path lies within this folder, within none of the exceptions, and is not skipped for the
  // black list.
  bool Covers(const SizeContext& context, const std::string& path) const;
  // Gives back the counted files within the exceptions still to be given back.
  void GiveBack(SizeContext& context, int& budget);
  // Include: lists folders and counts files. False once nothing is left to walk.
  bool Walk(SizeContext& context, int& budget);
  // Exclude and cancelled: uncounts every counted file it covers. False once none is left.
  bool Sweep(SizeContext& context, int& budget);
  void CloseFolder();

  std::string path_;
  bool ignore_black_list_;
  std::vector<Exception> exceptions_;
  std::deque<Exception> give_back_;   // exceptions whose files are still to be given back
  std::string give_back_from_;        // resume point of the first one
  std::string sweep_from_;            // resume point of the sweep
  std::deque<std::string> pending_;   // folders (or the path itself) still to look at
  std::string listed_folder_;         // the folder whose entries are being worked, if any
  std::vector<platform::DirEntry> listed_;
  size_t listed_next_ = 0;
  bool listing_ = false;
};

// One path.
class PathSizeOperation : public SizeOperation {
 public:
  PathSizeOperation(std::string path, SizeOpMode mode) : SizeOperation(mode), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  SizeOpKind Kind() const override { return SizeOpKind::kPath; }
  bool SameTarget(const SizeOperation& other) const override;
  bool Step(SizeContext& context, int budget) override;

 private:
  std::string path_;
};

// A set of files (a backup set's matched files), worked in order.
class SetSizeOperation : public SizeOperation {
 public:
  SetSizeOperation(const std::unordered_set<std::string>& paths, SizeOpMode mode);
  SizeOpKind Kind() const override { return SizeOpKind::kSet; }
  bool SameTarget(const SizeOperation& other) const override;
  void Cancel() override;
  void Restart() override { next_ = 0; }
  bool Step(SizeContext& context, int budget) override;

 private:
  std::vector<std::string> paths_;  // sorted, so two copies of one set compare equal
  size_t next_ = 0;
};

}  // namespace zarn
