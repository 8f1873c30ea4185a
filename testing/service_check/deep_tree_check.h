// The "deep_tree" check of zarn_service_check: folders whose whole path passes the kernel's
// 4,096-byte PATH_MAX hold files like any other, with the real programs.
//
// After a first backup of the sample tree, a file is made below a folder 5,000 bytes deep and
// the sample's "data" folder is moved three folders below that one. The watcher cannot carry
// such paths in its lines and marks its log instead; the next run scans, backs both up and ends
// with 0, with the moved files live on the server at their new paths. Then everything below the
// deep folders is restored into another folder through the engine's restore pipe and comes
// back byte for byte.
#pragma once

#include "service_check_support.h"

namespace zarn::service_check {

int CheckDeepTree(const Options& o);

}  // namespace zarn::service_check
