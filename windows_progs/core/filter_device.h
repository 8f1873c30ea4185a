// Control of the change-recording filter through its device "\\.\ZarnFilter".
//
// The filter (the zarnfilter daemon) serves the device as a stream socket at
// platform::FilterDevicePath(). Each call opens the device, makes one control request and closes
// it again; the filter-device lock is held from the open to the close, so calls from several
// threads of one process never overlap. Between processes nothing is serialised: the filter
// accepts any request at any time.
//
// One request on the wire (all integers little-endian):
//   u32 control code, u32 output capacity in bytes, u32 input length, input bytes
// and its answer:
//   u32 error (0: the call succeeded; else a Windows-style error value), u32 output length
//   (at most the capacity), output bytes.
// Input is capped at kFilterMaxInput bytes; a request over the cap ends the connection.
//
// Paths in the buffers are UTF-16LE. Since the filter runs as root and acts on the paths it is
// given, it takes a new log, and a list other than the installation's own ("zarn.flt" in the
// Windows folder), only from a root caller; status and reloads of that list are open to root
// and group "zarn". The caller checks that the filter is root before it believes an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

inline constexpr char kFilterDevice[] = "\\\\.\\ZarnFilter";

inline constexpr uint32_t FILTER_IOCTL_SET_LOG = 0x88004;
inline constexpr uint32_t FILTER_IOCTL_STATUS = 0x84008;
inline constexpr uint32_t FILTER_IOCTL_LOAD_LIST = 0x8800C;

// Output buffers offered by the callers.
inline constexpr uint32_t kFilterSetLogOutput = 8192;
inline constexpr uint32_t kFilterStatusOutput = 4;
inline constexpr uint32_t kFilterLoadListOutput = 8192;
inline constexpr uint32_t kFilterMaxInput = 65536;

// Status words (FILTER_IOCTL_STATUS): 0 while the filter works; anything else means changes
// are not being recorded.
inline constexpr uint32_t kFilterStatusWorking = 0;
// A line could not be written to the log.
inline constexpr uint32_t kFilterStatusLogWriteFailed = 1;
// The list the filter was told to use cannot be read, so no folder is watched; writing the
// list again (and asking the filter to load it) ends this.
inline constexpr uint32_t kFilterStatusListUnreadable = 2;

// Error values in an answer.
inline constexpr uint32_t kFilterErrorNone = 0;
inline constexpr uint32_t kFilterErrorAccessDenied = 5;
inline constexpr uint32_t kFilterErrorGenFailure = 31;
inline constexpr uint32_t kFilterErrorInvalidParameter = 87;
inline constexpr uint32_t kFilterErrorInsufficientBuffer = 122;
inline constexpr uint32_t kFilterErrorInvalidFunction = 1;

// "\??\" in front of any path that does not already begin with it.
std::string ToNtPath(const std::string& path);
// The path without a leading "\??\".
std::string StripNtPrefix(const std::string& path);

struct FilterRequest {
  uint32_t code = 0;
  uint32_t output_capacity = 0;
  std::vector<uint8_t> input;
};
struct FilterReply {
  uint32_t error = 0;
  std::vector<uint8_t> output;
};

std::vector<uint8_t> EncodeFilterRequest(const FilterRequest& request);
std::vector<uint8_t> EncodeFilterReply(const FilterReply& reply);

// Result of one device call.
enum class FilterCallResult { kOk, kNoDevice, kFailed };

// Opens the device, sends the request, reads the answer, closes. kNoDevice when nothing serves
// the device (or its server is not root); kFailed when the exchange breaks or the answer carries
// an error (then *error holds it, or kFilterErrorGenFailure for a broken exchange). The caller
// holds the filter-device lock.
FilterCallResult CallFilterDevice(const FilterRequest& request, std::vector<uint8_t>* output,
                                  uint32_t* error = nullptr);

// true takes the process-wide filter-device lock, false releases it. Calls pair on one thread.
void LockFilterDevice(bool take);

// Switches the filter to a new raw log (a Windows-form full path). True when the filter took
// it; *previous_path is then the log it wrote until now, without "\??\" (empty when none).
bool SwitchFilterLogFile(const std::string& new_log_path, std::string* previous_path);

// -2 when the device cannot be opened, -3 when the call fails, else the status word (0: the
// filter works).
int GetFilterStatus();

// Asks the filter to load the list file (Windows-form path). False when the device cannot be
// opened or the filter refused.
bool ReloadFilterList(const std::string& list_path);

}  // namespace zarn
