// zarnsetup: the installer support functions for the package's maintainer scripts, one per
// call. The exit status is 0 when the function gave 1, 1 when it gave 0, 2 for a wrong call.
//   zarnsetup start-service NAME | stop-service NAME
//   zarnsetup is-service-disabled NAME | demand-start-disabled-service NAME
//   zarnsetup is-workstation | ntfs-volume-exists
//   zarnsetup delete-dir-on-reboot WINDOWS-PATH
//   zarnsetup post-close-message TITLE CLASS | post-close-command-message TITLE CLASS
#include <cstdio>
#include <cstring>
#include <string>

#include "setupkit/setupkit.h"

namespace {

int Usage() {
  std::fputs(
      "usage: zarnsetup start-service NAME | stop-service NAME | is-service-disabled NAME |\n"
      "                 demand-start-disabled-service NAME | is-workstation | "
      "ntfs-volume-exists |\n"
      "                 delete-dir-on-reboot WINDOWS-PATH | post-close-message TITLE CLASS |\n"
      "                 post-close-command-message TITLE CLASS\n",
      stderr);
  return 2;
}

int Status(int result) { return result == 1 ? 0 : 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const int given = argc - 2;
  const char* a = given > 0 ? argv[2] : nullptr;
  const char* b = given > 1 ? argv[3] : nullptr;
  if (given == 0) {
    if (command == "is-workstation") return Status(IsWindowsClient());
    if (command == "ntfs-volume-exists") return Status(NTFSVolumeExists());
  } else if (given == 1) {
    if (command == "start-service") return Status(ServiceStartStop(a, 1));
    if (command == "stop-service") return Status(ServiceStartStop(a, 0));
    if (command == "is-service-disabled") return Status(IsServiceDisabled(a));
    if (command == "demand-start-disabled-service") return Status(DemandStartDisabledService(a));
    if (command == "delete-dir-on-reboot") return Status(DeleteDirOnReboot(a));
  } else if (given == 2) {
    if (command == "post-close-message") return Status(PostCloseMessage(a, b));
    if (command == "post-close-command-message") return Status(PostCloseCommandMessage(a, b));
  }
  return Usage();
}
