// The eight exports of the shared library. They hold nothing between calls; every failure
// ends in the documented result and nothing is logged or shown.
#include "setupkit/setupkit.h"

#include <string>

#include "platform/system_edition.h"
#include "platform/volumes.h"
#include "platform/window_messages.h"
#include "setupkit/folder_removal.h"
#include "setupkit/installation_checks.h"
#include "setupkit/service_switch.h"
#include "setupkit/window_close.h"

namespace {

// A null pointer becomes an empty string, so the callees always get a valid std::string, matching
// the header's rule that a null text counts as an empty one.
std::string Text(const char* text) { return text ? text : ""; }

}  // namespace

extern "C" {

int ServiceStartStop(const char* service_name, int start) {
  // Any non-zero start means start, so 7 starts a service just as 1 does; the bool result is
  // turned into 1 or 0.
  return zarn::SwitchService(Text(service_name), start != 0) ? 1 : 0;
}

int IsServiceDisabled(const char* service_name) {
  return zarn::ServiceIsDisabled(Text(service_name)) ? 1 : 0;
}

int DemandStartDisabledService(const char* service_name) {
  return zarn::MakeDisabledServiceStartOnDemand(Text(service_name)) ? 1 : 0;
}

int IsWindowsClient(void) { return zarn::platform::IsWorkstationEdition() ? 1 : 0; }

int DeleteDirOnReboot(const char* folder_path) {
  return zarn::RemoveFolderAtNextBoot(Text(folder_path)) ? 1 : 0;
}

int NTFSVolumeExists(void) {
  // The machine's volumes are read afresh on each call; nothing is kept between calls.
  return zarn::NtfsVolumeMounted(zarn::platform::CurrentVolumes()) ? 1 : 0;
}

int PostCloseMessage(const char* title_prefix, const char* window_class) {
  // The close message carries 0 as its word parameter, and its third field is false, unlike the
  // command message below.
  const zarn::WindowMessage close{zarn::platform::kWindowMessageClose, 0, false};
  return zarn::SendToNamedWindows(Text(title_prefix), Text(window_class), close) ? 1 : 0;
}

int PostCloseCommandMessage(const char* title_prefix, const char* window_class) {
  // The command message carries kCloseCommandWparam and sets the third field to true; apart from
  // that it goes out exactly as the close message does.
  const zarn::WindowMessage command{zarn::platform::kWindowMessageCommand,
                                    zarn::kCloseCommandWparam, true};
  return zarn::SendToNamedWindows(Text(title_prefix), Text(window_class), command) ? 1 : 0;
}

}  // extern "C"
