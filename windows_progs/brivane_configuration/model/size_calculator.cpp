#include "brivane_configuration/model/size_calculator.h"

#include "core/black_list.h"
#include "platform/shell_namespace.h"
#include "platform/volumes.h"

namespace zarn {

SizeCalculator::SizeCalculator() {
  thread_.Start([this] { Run(); });
}

SizeCalculator::~SizeCalculator() {
  thread_.RequestStop();
  thread_.Join();
}

void SizeCalculator::QueueFolder(const std::string& path, SizeOpMode mode, bool ignore_black_list) {
  Queue(std::make_unique<FolderSizeOperation>(path, mode, ignore_black_list));
}

void SizeCalculator::QueuePath(const std::string& path, SizeOpMode mode) {
  Queue(std::make_unique<PathSizeOperation>(path, mode));
}

void SizeCalculator::QueuePaths(const std::vector<std::pair<std::string, SizeOpMode>>& paths) {
  if (paths.empty()) return;
  outstanding_.fetch_add(static_cast<int64_t>(paths.size()), std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    for (const auto& [path, mode] : paths) incoming_.push_back(std::make_unique<PathSizeOperation>(path, mode));
  }
  thread_.Notify();
}

void SizeCalculator::QueueSet(const std::unordered_set<std::string>& paths, SizeOpMode mode) {
  Queue(std::make_unique<SetSizeOperation>(paths, mode));
}

void SizeCalculator::Queue(std::unique_ptr<SizeOperation> operation) {
  outstanding_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    incoming_.push_back(std::move(operation));
  }
  thread_.Notify();
}

void SizeCalculator::Run() {
  for (const std::string& mount : platform::CurrentVolumes().ListPseudoMountPoints()) {
    std::string path = mount;
    while (path.size() > 2 && path.back() == '\\') path.pop_back();
    pseudo_mounts_.insert(path);
  }
  while (!ThreadShouldStop()) {
    std::unique_ptr<SizeOperation> incoming;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      if (!incoming_.empty()) {
        incoming = std::move(incoming_.front());
        incoming_.pop_front();
      }
    }
    if (incoming) Merge(std::move(incoming));
    if (active_.empty()) {
      SleepUntilNotified(kIdleSleepMs);
      continue;
    }
    BlackListRef black_list = AcquireBlackList();
    SizeContext context{counted_, platform::CurrentShellNamespace(), black_list.get(), &pseudo_mounts_};
    for (int step = 0; step < kStepsPerCycle && !active_.empty(); ++step) {
      if (active_.front()->Step(context, kStepBudget)) {
        Remove(active_.begin());
        Done();
      }
    }
  }
}

void SizeCalculator::Append(std::unique_ptr<SizeOperation> operation) {
  if (operation->Kind() == SizeOpKind::kPath)
    ++active_paths_[static_cast<const PathSizeOperation&>(*operation).path()];
  active_.push_back(std::move(operation));
}

std::list<std::unique_ptr<SizeOperation>>::iterator SizeCalculator::Remove(
    std::list<std::unique_ptr<SizeOperation>>::iterator it) {
  if ((*it)->Kind() == SizeOpKind::kPath) {
    auto count = active_paths_.find(static_cast<const PathSizeOperation&>(**it).path());
    if (--count->second == 0) active_paths_.erase(count);
  }
  return active_.erase(it);
}

void SizeCalculator::Merge(std::unique_ptr<SizeOperation> added) {
  const bool is_path = added->Kind() == SizeOpKind::kPath;
  // A path operation concerns only path operations of the same path.
  if (is_path && !active_paths_.count(static_cast<const PathSizeOperation&>(*added).path())) {
    Append(std::move(added));
    return;
  }
  const bool excludes = added->Mode() == SizeOpMode::kExclude;
  // Queued operations that the new one makes pointless go; the first is being worked on. A
  // sweep past the black list stays before an include, which would not count what it sweeps.
  if (active_.size() >= 2) {
    for (auto it = std::next(active_.begin()); it != active_.end();) {
      bool superseded = added->SameTarget(**it) || (!is_path && added->Contains(**it));
      if (superseded && !excludes && (*it)->Mode() != SizeOpMode::kInclude &&
          (*it)->Kind() == SizeOpKind::kFolder &&
          static_cast<const FolderSizeOperation&>(**it).ignores_black_list())
        superseded = false;
      if (superseded) {
        added->AbsorbFlags(**it);
        it = Remove(it);
        Done();
      } else {
        ++it;
      }
    }
  }
  // An include under way that the new operation concerns takes on its effect at once. The new
  // operation is absorbed only when nothing is queued behind that include: otherwise the
  // operations in between would come after it, so it still runs in its place.
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    SizeOperation& existing = **it;
    if (existing.Mode() != SizeOpMode::kInclude) continue;
    const bool last = std::next(it) == active_.end();
    bool absorbed = false;
    if (existing.SameTarget(*added)) {
      if (excludes) {
        existing.Cancel();
        existing.AbsorbFlags(*added);
        absorbed = last;
      } else if (last) {
        existing.ClearExceptions();
        existing.Restart();
        absorbed = true;
      }
    } else if (existing.Contains(*added)) {
      if (excludes) {
        // The walk skips the sub-folder from now on and gives back every counted file in it,
        // whoever counted it.
        existing.AddException(*added);
        absorbed = last;
      }
    } else if (added->Contains(existing)) {
      if (excludes || last) {
        existing.ClearExceptions();
        existing.TakeOver(*added);
        absorbed = last;
      }
    } else {
      continue;
    }
    if (absorbed) {
      Done();
      return;
    }
    break;
  }
  Append(std::move(added));
}

}  // namespace zarn
