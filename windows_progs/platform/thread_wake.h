// A wake-up that a thread's owner signals when it asks the thread to stop, so that a platform
// wait on that thread (a pipe accepting its next client) can sleep long and still end at once.
//
// WorkerThread (core) gives each of its threads one and registers it for the thread; platform
// waits look it up with CurrentThreadWake. A thread without one waits in short slices instead.
#pragma once

namespace zarn::platform {

class ThreadWake {
 public:
  // May fail to get its descriptor; then Valid() is false and Signal does nothing.
  ThreadWake();
  ~ThreadWake();
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Marks the wake-up as signalled for good. Any thread; never blocks.
  void Signal();
  // A descriptor that polls readable once Signal was called (platform waits only).
  int PollFd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A wake-up that can be given again and again: any thread sets it, the waiting thread clears
// it once it has looked at what it was woken for, and the platform waits that are given it end
// while it is set. For a worker that waits on a platform object and for work handed to it at
// the same time. Not copyable.
class WakeEvent {
 public:
  // May fail to get its descriptor; then Valid() is false, Set does nothing, and waits given
  // it end only for their other reasons.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Any thread; never blocks.
  void Set();
  // The waiting thread; never blocks.
  void Clear();
  // A descriptor that polls readable while the event is set (platform waits only).
  int PollFd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The calling thread's wake-up, or null. Set by the thread itself for its lifetime.
ThreadWake* CurrentThreadWake();
void SetCurrentThreadWake(ThreadWake* wake);

}  // namespace zarn::platform
