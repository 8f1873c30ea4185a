// What the checks of zarn_service_check share: the driver's options, the count of failed
// expectations, the member's processes (this program run again as another user) and the steps
// every check takes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_session.h"

namespace zarn::service_check {

struct Options {
  std::string check;
  std::string zarnsvc;
  std::string user;
  std::string password;
  std::filesystem::path sample;
  int timeout_s = 60;
  int64_t quota = 0;
  int64_t encryption = 0;
  int64_t scheduled_at = 0;
  int64_t clock_offset = 0;
  int64_t engine_pid = 0;
  std::string script;  // the reference server's failure script
  std::string member;  // the member of group zarn to act as
  std::string other_member;  // a second member, for the checks that need two
  std::vector<std::string> flooders;  // members who flood (--flooder, repeated)
  std::string zarnfilter;
  int64_t filter_pid = 0;
  std::string filter_output;  // where the filter daemon writes its log lines
};

// Prints "FAILED: <text>" and counts it when condition is false. Gives condition.
bool Expect(bool condition, const char* format, ...) __attribute__((format(printf, 2, 3)));
// How many expectations failed so far.
int Failures();

demo::Clock::time_point After(int seconds);
// The engine's log holds text.
bool LogContains(const std::string& text);
// Runs a backup and expects it to end with 0.
bool BackUp(demo::StatusReader& status, const Options& o, const char* label);

// One of this program's parts (its arguments) run as user in the background, its standard
// input and output piped to this check.
class MemberProcess {
 public:
  MemberProcess(const std::string& user, const std::vector<std::string>& part);
  ~MemberProcess() { Finish(); }
  MemberProcess(const MemberProcess&) = delete;
  MemberProcess& operator=(const MemberProcess&) = delete;

  // True once it said it is ready.
  bool WaitReady(demo::Clock::time_point deadline);
  // Ends it (its input closes); what it printed. *status: its exit status.
  const std::string& Finish(int* status = nullptr);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace zarn::service_check
