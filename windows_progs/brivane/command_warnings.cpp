#include "brivane/command_warnings.h"

#include <cinttypes>
#include <iterator>

#include "core/log.h"
#include "platform/clock.h"

namespace zarn {

namespace {

const char* Text(CommandWarnings::Kind kind) {
  switch (kind) {
    case CommandWarnings::Kind::kStartWhileRunning:
      return "Attempted to start backup while already running";
    case CommandWarnings::Kind::kStopBackupIdle:
      return "Attempted to stop backup while not running";
    case CommandWarnings::Kind::kStopRestoreIdle:
      return "Attempted to stop restore while not running";
    case CommandWarnings::Kind::kStopOthersRestore:
      return "Attempted to stop another user's restore";
  }
  return "";
}

}  // namespace

CommandWarnings::~CommandWarnings() {
  std::lock_guard<std::mutex> hold(lock_);
  WriteDueLocked(platform::CurrentClock().TickMs(), true);
}

void CommandWarnings::Warn(Kind kind, uint32_t asker) {
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> hold(lock_);
  const Key key{kind, asker};
  CountedLogLine& line = lines_[key];
  const bool first = line.Idle(now);
  if (const int64_t count = line.Add(now)) Write(key, count, !first);
}

void CommandWarnings::WriteDue() {
  std::lock_guard<std::mutex> hold(lock_);
  WriteDueLocked(platform::CurrentClock().TickMs(), false);
}

void CommandWarnings::WriteDueLocked(int64_t now_ms, bool all) {
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (const int64_t count = it->second.TakeDue(now_ms, all)) Write(it->first, count, true);
    it = it->second.Idle(now_ms) ? lines_.erase(it) : std::next(it);
  }
}

void CommandWarnings::Write(const Key& key, int64_t count, bool counted) {
  const auto [kind, asker] = key;
  const unsigned uid = static_cast<unsigned>(asker);
  if (counted) {
    LogWarning("%s (user %u, %" PRId64 " more times within a minute)", Text(kind), uid, count);
  } else if (kind == Kind::kStopOthersRestore) {
    LogWarning("%s (user %u)", Text(kind), uid);
  } else {
    LogWarning("%s", Text(kind));
  }
}

}  // namespace zarn
