/*
 * Floods one of the engine's pipes or the filter device with connections that close at once, and
 * checks that root and another member still get their requests taken. RunFloods serves root's
 * config pipe, waits until each target answers, then calls FloodAndAsk for each target and each
 * Form. FloodAndAsk starts the flooding members as MemberProcesses running this program's "flood"
 * step and lets the flood run for a second. It then makes root's requests with Ask while the
 * asking member runs the "ask" step. Both members' printed lines are parsed into totals and Expect
 * results, and Failures decides the exit code.
 */
#include "connect_floods_check.h"

#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/filter_device.h"
#include "core/machine_id.h"
#include "core/pipe_io.h"
#include "core/restore_request_client.h"
#include "platform/named_pipe.h"
#include "platform/system_root.h"

namespace zarn::service_check {
namespace {

using demo::Clock;
using demo::Say;

// Requests root and the asking member each make per target and form. The command check waits for 2
// * kAsks new engine lines, one for each command from either of them.
constexpr int kAsks = 3;
// What the engine logs for each command of ours (no backup runs during the check).
constexpr char kCommandLine[] = "Attempted to stop backup while not running";
// How long a request's answer may take once the request is in (a login asks the server).
constexpr int kAnswerWaitS = 60;

// One flood arrangement: `members` flooders each fork `processes` connecting processes.
// FloodAndAsk takes the first `members` names of o.flooders, so the four-member form is why
// RunFloods demands four --flooder names.
struct Form {
  const char* what;
  int members;
  int processes;
};
constexpr Form kForms[] = {{"one member, six processes", 1, 6},
                           {"four members, two processes each", 4, 2}};

// The socket a target's clients connect to.
std::optional<std::string> SocketOf(const std::string& target) {
  if (target == "restore") return platform::PipeSocketPath(kRestorePipeName);
  if (target == "status") return platform::PipeSocketPath(kStatusPipeName);
  if (target == "command") return platform::PipeSocketPath(kCommandPipeName);
  if (target == "login") return platform::PipeSocketPath(kLoginPipeName);
  // The device target is the filter device's path, not a pipe socket. Any other name gives
  // nullopt, which ConnectFloodsPart answers with exit 2.
  if (target == "device") return platform::FilterDevicePath();
  return std::nullopt;
}

// A login request as the configuration program writes it, answered on config (the asker's own
// config pipe) by the engine.
std::string AskLogin(platform::PipeListener& config) {
  int error = platform::kPipeErrorNone;
  std::unique_ptr<platform::PipeConnection> login = platform::OpenPipe(kLoginPipeName, &error);
  if (!login) return "no connection (" + std::to_string(error) + ")";
  if (!platform::PeerIsRoot(*login)) return "the login pipe is not root's";
  std::unique_ptr<PipeMessageBase> request =
      std::make_unique<LoginPipeMessage>("flood-probe", "not the password", GetMachineId());
  if (!WritePipeMessage(login.get(), request)) return "the request was not written";
  // The login pipe is closed once the request is written, because the answer arrives as a new
  // connection on config. One deadline covers both the Accept and the read, so the whole answer
  // takes at most kAnswerWaitS seconds.
  login->Close();
  const Clock::time_point deadline = After(kAnswerWaitS);
  auto expired = [deadline] { return Clock::now() >= deadline; };
  std::unique_ptr<platform::PipeConnection> answer = config.Accept(expired);
  // Only a root peer counts as the answer, so a connection to config from anyone else is reported
  // as no answer.
  if (!answer || !platform::PeerIsRoot(*answer)) return "no answer from the engine";
  std::unique_ptr<PipeMessageBase> message;
  if (!ReadPipeMessage(answer.get(), &message, expired) ||
      message->Kind() != PipeMessageKind::kLoginResult)
    return "no login result";
  return std::string();
}

// One request on target as the programs make it: empty when it was taken, else why not.
std::string Ask(const std::string& target, platform::PipeListener* config) {
  // An empty RestoreRequest is sent. Every answer other than kTaken, whether refused, unrecorded
  // or no answer, comes back as "not taken".
  if (target == "restore") {
    int64_t id = 0;
    return AskForRestore(RestoreRequest(), &id) == RestoreRequestAnswer::kTaken ? std::string()
                                                                                 : "not taken";
  }
  if (target == "status") {
    int error = platform::kPipeErrorNone;
    std::unique_ptr<platform::PipeConnection> pipe = platform::OpenPipe(kStatusPipeName, &error);
    if (!pipe) return "no connection (" + std::to_string(error) + ")";
    if (!platform::PeerIsRoot(*pipe)) return "the status pipe is not root's";
    // Nothing is written to the status pipe. The first message read within kAnswerWaitS must be a
    // kState.
    const Clock::time_point deadline = After(kAnswerWaitS);
    std::unique_ptr<PipeMessageBase> snapshot;
    if (!ReadPipeMessage(pipe.get(), &snapshot, [deadline] { return Clock::now() >= deadline; }) ||
        snapshot->Kind() != PipeMessageKind::kState)
      return "no snapshot";
    return std::string();
  }
  // Here only the writing of the stop command is known. FloodAndAsk later counts the engine's log
  // lines to see that the commands were acted on.
  if (target == "command")
    return SendCommandMessage(std::make_unique<PipeMessage>(MSG_BACKUP_STOP)) ? std::string()
                                                                              : "not written";
  if (target == "login") return config ? AskLogin(*config) : "no config pipe";
  if (target == "device") {
    const int status = GetFilterStatus();
    return status == 0 ? std::string() : "status " + std::to_string(status);
  }
  return "no such target";
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void SayReady() {
  std::printf("ready\n");
  std::fflush(stdout);
}

// A flood ends when the check closes its input, or after this long whatever the check does.
constexpr int kLongestFloodS = 120;

void WaitForInputToClose(int most_s) {
  const Clock::time_point give_up = After(most_s);
  while (Clock::now() < give_up) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    char byte;
    // poll's 1 s timeout lets the deadline be rechecked every second. A read of 0 or less (end of
    // file or error) ends the wait, and any byte that was read is dropped.
    if (poll(&p, 1, 1000) > 0 && read(STDIN_FILENO, &byte, 1) <= 0) return;
  }
}

// The member's flood: processes that connect and close at once, without waiting for a place.
int Flood(const std::string& socket, int processes) {
  // Counts lives in a MAP_SHARED anonymous page, so the parent sees the stop flag it sets and the
  // totals that the forked children add. Each child counts locally and adds its totals once, just
  // before _exit.
  struct Counts {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> full{0};
    std::atomic<int> other_error{0};
  };
  void* page = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                    -1, 0);
  if (page == MAP_FAILED) return 1;
  Counts* counts = new (page) Counts;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      uint64_t connects = 0, full = 0;
      while (!counts->stop.load(std::memory_order_relaxed)) {
        int error = platform::kPipeErrorNone;
        // A busy error counts as the queue being full. Any other error overwrites other_error, so
        // only the last such error survives.
        if (platform::OpenSocketAt(socket, &error, {0})) ++connects;
        else if (error == platform::kPipeErrorPipeBusy) ++full;
        else counts->other_error = error;
      }
      counts->connects += connects;
      counts->full += full;
      _exit(0);
    }
    // A failed fork is skipped, so the function still runs with fewer children, but it returns 1
    // at the end.
    if (pid > 0) children.push_back(pid);
  }
  // "ready" is printed only after every fork, so the flood is running at full width by then.
  SayReady();
  WaitForInputToClose(kLongestFloodS);
  // Children add their counts before exiting, so waiting for all of them makes the printed totals
  // complete.
  counts->stop = true;
  for (pid_t child : children) waitpid(child, nullptr, 0);
  std::printf("connects %" PRIu64 " full %" PRIu64 " error %d\n", counts->connects.load(),
              counts->full.load(), counts->other_error.load());
  return children.size() == static_cast<size_t>(processes) ? 0 : 1;
}

// The other member's requests, one after another.
int AskAsMember(const std::string& target, int count) {
  // Only login needs a listener, because the engine answers a login on the asker's own config
  // pipe.
  std::unique_ptr<platform::PipeListener> config;
  if (target == "login") {
    int error = platform::kPipeErrorNone;
    config = platform::PipeListener::Create(kConfigPipeName, &error);
    if (!config) {
      std::printf("failed 0 cannot serve its config pipe (%d)\n", error);
      return 1;
    }
  }
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    const std::string why = Ask(target, config.get());
    // FloodAndAsk parses these lines as word, seconds, then for failures the rest of the line.
    if (why.empty()) std::printf("taken %.3f\n", SecondsSince(start));
    else std::printf("failed %.3f %s\n", SecondsSince(start), why.c_str());
    std::fflush(stdout);
  }
  return 0;
}

size_t CountInLog(const std::string& text) {
  demo::Bytes log;
  if (!demo::ReadFile(platform::DefaultDataFolder() + "/zarn.log", &log)) return 0;
  size_t n = 0;
  // Each search restarts one byte past the last match, so overlapping matches count too. An
  // unreadable log counts 0.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// What the requests of one asker came to.
struct Asked {
  int taken = 0;
  double slowest_s = 0;
  std::string failures;
};

void Note(Asked& asked, const std::string& why, double seconds) {
  // Failed requests count toward the slowest time as well.
  asked.slowest_s = std::max(asked.slowest_s, seconds);
  if (why.empty()) ++asked.taken;
  else asked.failures += " [" + why + "]";
}

bool FloodAndAsk(const Options& o, const std::string& target, const Form& form,
                 platform::PipeListener& config) {
  std::vector<std::unique_ptr<MemberProcess>> flooders;
  for (int m = 0; m < form.members; ++m) {
    flooders.push_back(std::make_unique<MemberProcess>(
        o.flooders[m], std::vector<std::string>{kConnectFloodsPart, "flood", target,
                                                std::to_string(form.processes)}));
    if (!flooders.back()->WaitReady(After(o.timeout_s))) {
      Expect(false, "%s could not flood: %s", o.flooders[m].c_str(),
             flooders.back()->Finish().c_str());
      return false;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood in full swing
  // The baseline is taken before this form's commands, so lines from earlier forms and from
  // RunFloods' readiness probes are not counted.
  const size_t commands_before = CountInLog(kCommandLine);

  // The member's asker starts here and makes its requests while root makes its own below.
  MemberProcess asker(o.member, {kConnectFloodsPart, "ask", target, std::to_string(kAsks)});
  Asked roots;
  for (int i = 0; i < kAsks; ++i) {
    const Clock::time_point start = Clock::now();
    const std::string why = Ask(target, &config);
    Note(roots, why, SecondsSince(start));
  }
  Asked members;
  std::istringstream lines(asker.Finish());
  for (std::string word; lines >> word;) {
    double seconds = 0;
    std::string why;
    lines >> seconds;
    if (word == "failed") std::getline(lines, why);
    // getline keeps the space after the seconds, e.g. "failed 0 cannot serve its config pipe (12)"
    // gives why " cannot serve…". A line starting with any other word is noted as a failure named
    // by that word.
    Note(members, word == "taken" ? std::string() : why.empty() ? word : why, seconds);
  }

  uint64_t connects = 0, full = 0;
  for (auto& flooder : flooders) {
    const std::string said = flooder->Finish();
    // Output before "connects" is skipped. When "connects" is missing, the substring is empty, the
    // parse fails, and c stays 0, which fails the Expect below.
    std::istringstream counts(said.substr(std::min(said.find("connects"), said.size())));
    std::string word;
    uint64_t c = 0, f = 0;
    int e = 0;
    if (counts >> word >> c >> word >> f >> word >> e) {
      connects += c;
      full += f;
    }
    Expect(c > 0 && e == 0, "a flooding member did not flood: %s", said.c_str());
  }
  Say("  %-7s %s: %" PRIu64 " connects, the queue full %" PRIu64
      " times; root's %d requests taken, the slowest in %.2f s; the member's %d, %.2f s\n",
      target.c_str(), form.what, connects, full, roots.taken, roots.slowest_s, members.taken,
      members.slowest_s);
  Expect(roots.taken == kAsks, "%s, %s: root's requests not taken:%s", target.c_str(), form.what,
         roots.failures.c_str());
  Expect(members.taken == kAsks, "%s, %s: the member's requests not taken:%s", target.c_str(),
         form.what, members.failures.c_str());
  if (target == "command") {
    // Written is not yet acted on: the engine's line for each command says it was.
    const Clock::time_point deadline = After(kAnswerWaitS);
    // The loop polls every 100 ms for up to kAnswerWaitS seconds. It waits for root's three
    // commands and the member's three, i.e. 2 * kAsks lines.
    while (CountInLog(kCommandLine) < commands_before + 2 * kAsks && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Expect(CountInLog(kCommandLine) >= commands_before + 2 * kAsks,
           "%s: %zu of the %d commands were acted on", form.what,
           CountInLog(kCommandLine) - commands_before, 2 * kAsks);
  }
  return true;
}

int RunFloods(const Options& o, const std::vector<std::string>& targets) {
  if (!Expect(o.flooders.size() >= 4 && !o.member.empty(),
              "four flooding members (--flooder) and another member (--member) are needed"))
    return 1;
  // The asking member's runtime folder, where its config pipe is (as a desktop session has it).
  const passwd* member = getpwnam(o.member.c_str());
  if (!Expect(member != nullptr, "no user %s", o.member.c_str())) return 1;
  // The folder is run/user/UID under the system root, owned by the member with mode 0700.
  const std::string runtime = platform::UnderRoot("run/user/" + std::to_string(member->pw_uid));
  std::filesystem::create_directories(runtime);
  if (!Expect(chown(runtime.c_str(), member->pw_uid, member->pw_gid) == 0 &&
                  chmod(runtime.c_str(), 0700) == 0,
              "cannot make the member's runtime folder"))
    return 1;
  std::filesystem::create_directories(o.sample);
  if (!demo::ConfigureEngine(o.user, o.password, demo::WindowsForm(o.sample))) return 1;
  int error = platform::kPipeErrorNone;
  // This is root's own config pipe, used by Ask when root makes login requests.
  std::unique_ptr<platform::PipeListener> config =
      platform::PipeListener::Create(kConfigPipeName, &error);
  if (!Expect(config != nullptr, "cannot serve the config pipe (error %d)", error)) return 1;
  // Every pipe served before the floods begin.
  for (const std::string& target : targets) {
    const Clock::time_point deadline = After(o.timeout_s);
    std::string why;
    // A target is retried every 200 ms until one request is taken or o.timeout_s passes. The last
    // reason for failing is reported.
    while (!(why = Ask(target, config.get())).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!Expect(why.empty(), "%s is not served: %s", target.c_str(), why.c_str())) return 1;
  }
  for (const std::string& target : targets) {
    for (const Form& form : kForms) {
      // Only a flooder that cannot start stops the run early. Other failed expectations accumulate
      // and show up through Failures.
      if (!FloodAndAsk(o, target, form, *config)) return 1;
    }
  }
  return Failures() == 0 ? 0 : 1;
}

}  // namespace

int ConnectFloodsPart(int argc, char** argv) {
  // argv[2] is the step, argv[3] the target and argv[4] the count. With exactly four arguments the
  // count is 0, which is rejected with exit 2.
  const std::string how = argc >= 4 ? argv[2] : "";
  const std::optional<std::string> socket = argc >= 4 ? SocketOf(argv[3]) : std::nullopt;
  const int number = argc >= 5 ? std::atoi(argv[4]) : 0;
  if (!socket || number <= 0) return 2;
  if (how == "flood") return Flood(*socket, number);
  if (how == "ask") return AskAsMember(argv[3], number);
  return 2;
}

int CheckConnectFloods(const Options& o) { return RunFloods(o, {"restore"}); }

int CheckConnectFloodsEverywhere(const Options& o) {
  return RunFloods(o, {"restore", "status", "command", "login", "device"});
}

}  // namespace zarn::service_check
