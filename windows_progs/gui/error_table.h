// Every result code the engine reports (login results, job results, the history's result column)
// shown to the user through one table: a translated message and the key of the web page that
// explains it. Built once per process on first use (any thread), read-only afterwards, so the
// messages are in the language active at that first use.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// Results the programs make themselves when the service cannot be reached.
inline constexpr int32_t RESULT_SERVICE_CONFIG_ERROR = static_cast<int32_t>(0xFF000001u);
inline constexpr int32_t RESULT_AUTOLOGIN_NOT_SET = static_cast<int32_t>(0xFF000002u);
inline constexpr int32_t RESULT_SERVICE_NOT_STARTED = static_cast<int32_t>(0xFF000003u);

// Builds the table if it does not exist yet. Any thread.
void BuildErrorTable();
// The code's message; "Unknown Error" for a code the table lacks.
std::string GetErrorMessage(int32_t code);
// The code's page key; for a code the table lacks, "0x%08x" of its unsigned value.
std::string GetErrorPageKey(int32_t code);
// The address of the page explaining a page key: the web site's error pages plus the key.
std::string GetErrorPageAddress(const std::string& page_key);

}  // namespace zarn
