// One running instance per user of a program: a lock held for the life of an object, keyed by a
// name, in the user's private temporary folder (user_temp_files.h). The lock ends with the
// process, however it ends. Not copyable.
#pragma once

#include <memory>
#include <string>

namespace zarn::platform {

class SingleInstanceLock {
 public:
  // The lock for name, or null when another process of this user holds it (or no private
  // folder can be had: *held_elsewhere false then). Any thread.
  static std::unique_ptr<SingleInstanceLock> Acquire(const std::string& name,
                                                     bool* held_elsewhere = nullptr);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zarn::platform
