// Where the filter learns of changes: folder watches that report what happens to the entries of
// each watched folder (inotify on Linux). The daemon owns one source; tests wrap it in a
// ForwardingChangeSource to make a watch fail or to lose events on purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarn::platform {
class HeldFolders;
}

namespace zarn::filter {

enum ChangeFlag : uint32_t {
  kChangeCreated = 0x1,      // an entry appeared in the folder
  kChangeModified = 0x2,     // a file's content or length changed
  kChangeClosedWrite = 0x4,  // a file opened for writing was closed
  kChangeDeleted = 0x8,      // an entry was removed
  kChangeMovedFrom = 0x10,   // an entry was renamed away (cookie pairs it with kChangeMovedTo)
  kChangeMovedTo = 0x20,     // an entry was renamed into the folder
  kChangeSelfGone = 0x40,    // the watched folder itself was removed or renamed
  kChangeIgnored = 0x80,     // the watch is gone; its number may be given out again
  kChangeOverflow = 0x100,   // events were lost (watch -1)
  kChangeIsFolder = 0x200,   // the entry is a folder
  // With kChangeSelfGone: how the folder went (neither: its file system was unmounted).
  kChangeSelfDeleted = 0x400,
  kChangeSelfMoved = 0x800,
};

struct ChangeEvent {
  int watch = -1;
  uint32_t flags = 0;
  uint32_t cookie = 0;
  std::string name;  // entry name within the watched folder; empty for the folder itself
};

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Watches a folder (never through a symbolic link a user could have placed on its path:
  // platform/path_walk.h; at any depth). 0 with *watch set, else an errno value.
  // Watching a folder that is already watched gives its existing number. Any thread.
  virtual int AddWatch(const std::string& posix_folder, int* watch) = 0;
  // Ends a watch; a kChangeIgnored event for it follows. Any thread.
  virtual void RemoveWatch(int watch) = 0;
  // Waits up to timeout_ms for events and appends those that arrived. 0 (also on time-out) or
  // an errno value. One thread at a time.
  virtual int Wait(int timeout_ms, std::vector<ChangeEvent>* events) = 0;
};

class ForwardingChangeSource : public ChangeSource {
 public:
  explicit ForwardingChangeSource(ChangeSource& target) : target_(target) {}
  int AddWatch(const std::string& posix_folder, int* watch) override {
    return target_.AddWatch(posix_folder, watch);
  }
  void RemoveWatch(int watch) override { target_.RemoveWatch(watch); }
  int Wait(int timeout_ms, std::vector<ChangeEvent>* events) override {
    return target_.Wait(timeout_ms, events);
  }

 private:
  ChangeSource& target_;
};

// inotify. Null with *error set when the kernel refuses an instance. folders: what watched
// folders are reached through (platform/held_folders.h; none: each walked afresh); it outlives
// the source.
std::unique_ptr<ChangeSource> CreateInotifySource(int* error,
                                                  platform::HeldFolders* folders = nullptr);

}  // namespace zarn::filter
