#include "platform/process_memory.h"

#include <malloc.h>

namespace zarn::platform {

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace zarn::platform
