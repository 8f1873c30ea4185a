// The change watcher's raw log as the engine folds it: the bytes are the log file (UTF-16LE
// lines), folded by ParseFilterLog into a change database in a temporary installation. Each line
// is also split and its fields read on their own, as the fold does.
#include <cstdio>
#include <string>

#include "core/change_database.h"
#include "core/file_id_cache.h"
#include "core/filter_log_line.h"
#include "core/filter_log_parser.h"
#include "core/install_paths.h"
#include "core/result_codes.h"
#include "fake_filter_log_environment.h"
#include "fuzz_support.h"
#include "platform/utf16.h"
#include "support/temp_data_folder.h"

namespace {

void ReadFields(std::string_view line) {
  std::optional<zarn::FilterLogFields> fields = zarn::SplitFilterLogLine(line);
  if (!fields) return;
  (void)zarn::ParseFilterLogTime(fields->time);
  (void)zarn::FilterLogOperationType(fields->operation);
  if (fields->parameter) {
    (void)zarn::ParseFilterLogWriteParam(*fields->parameter);
    (void)zarn::ParseFilterLogTruncateParam(*fields->parameter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::fuzz::QuietLog();
  static zarn::testing::TempDataFolder folder;
  static int runs = 0;
  // The database only grows; start it afresh now and then so every run costs about the same.
  if (++runs % 500 == 0) {
    zarn::ClearChangeDatabase();
    zarn::ProcessFileIdCache().Clear();
  }

  const std::string text = zarn::platform::DecodeUtf16Le(data, size & ~size_t{1});
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ReadFields(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }

  const std::string log = zarn::GetDataFilePath(4);
  const std::string posix = folder.File("filter_raw.log");
  std::FILE* file = std::fopen(posix.c_str(), "wb");
  if (!file) zarn::fuzz::Fail("cannot write the log");
  if (size > 0 && std::fwrite(data, 1, size, file) != size) zarn::fuzz::Fail("cannot write the log");
  std::fclose(file);

  zarn::testing::FakeFilterLogEnvironment env;
  int64_t blind_time = -1;
  int32_t result = zarn::ParseFilterLog(log, env, blind_time);
  // The log can be read and the database is healthy: whatever the lines say, the fold ends.
  if (result != zarn::RESULT_OK && result != zarn::FILTER_BLIND)
    zarn::fuzz::Fail("a readable log failed to fold");
  return 0;
}
