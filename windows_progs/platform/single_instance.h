// One running instance per user of a program: a lock held for the life of an object, keyed by a
// name. The lock ends with the process, however it ends. Not copyable.
//
// The lock file lies where no other user can make or replace anything: the user's private folder
// (UserTempFolder, user_temp_files.h), never a shared temporary folder, where another user could
// make the name first and so keep the program from ever starting.
#pragma once

#include <memory>
#include <string>

namespace zarn::platform {

class SingleInstanceLock {
 public:
  // The lock for name, or null: *held_elsewhere is true when another process of this user holds
  // it; otherwise *error tells why it could not be taken (an errno value: no private folder, the
  // file cannot be made or locked). *error is 0 when the lock was taken or is held elsewhere.
  // Any thread.
  static std::unique_ptr<SingleInstanceLock> Acquire(const std::string& name,
                                                     bool* held_elsewhere = nullptr,
                                                     int* error = nullptr);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zarn::platform
