// What the filter remembers across a restart, in its own state folder (root's, mode 0700): the
// log it was last told to use, the list it last loaded, and when it last stopped in order.
//
// The filter runs as root, so whatever it reads back is checked before it is used: the log must
// be a raw log ("filter_raw.log" or "filter_raw.log.<n>") directly in the data folder, the list
// must be "zarn.flt" in the Windows folder, both as plain absolute paths. A damaged or foreign
// value is ignored with a warning; it never makes the filter create or read a file elsewhere.
// One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::filter {

class FilterState {
 public:
  // folder: POSIX path of the state folder (created 0700 with its parents when missing).
  explicit FilterState(std::string folder);

  const std::string& folder() const { return folder_; }

  // POSIX paths. Remembering writes a file beside and renames it into place.
  void RememberLog(const std::string& log);
  std::optional<std::string> RecallLog() const;
  void RememberList(const std::string& list);
  // *refused: a list was remembered but is not the filter's list (it then watches nothing).
  std::optional<std::string> RecallList(bool* refused) const;

  // The time of an orderly stop (Unix nanoseconds). TakeStopTime gives it once and forgets it,
  // so that a stop that was not orderly leaves none.
  void RememberStopTime(int64_t unix_ns);
  std::optional<int64_t> TakeStopTime();

  // Where the filter may keep raw logs: the data folder (DataPath, or the default one).
  static std::string DataFolder();
  static std::string ListPath();
  static bool IsRawLogPath(const std::string& posix);

 private:
  void Remember(const char* name, const std::string& value);
  std::optional<std::string> Recall(const char* name) const;

  std::string folder_;
};

}  // namespace zarn::filter
