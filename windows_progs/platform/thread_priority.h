// The calling thread's share of the processor and of the disks, for work that may wait for
// everything else (digesting files in the background). Any thread; affects only the caller.
#pragma once

namespace zarn::platform {

// background true: the lowest processor priority and the idle disk class, so the thread runs
// and reads only when nothing else wants to; false: back to the normal priority and class.
// False when the system refuses (the thread keeps whatever it had).
bool SetCurrentThreadBackground(bool background);

}  // namespace zarn::platform
