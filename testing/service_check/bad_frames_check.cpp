#include "bad_frames_check.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_buffer.h"
#include "core/counted_log_line.h"
#include "core/filter_device.h"
#include "core/pipe_io.h"
#include "core/pipe_message.h"
#include "platform/named_pipe.h"
#include "platform/system_root.h"

namespace zarn::service_check {
namespace {

using demo::Clock;
using demo::Say;

constexpr int kFloodS = 10;
constexpr char kCountSuffix[] = " more times within a minute)";

std::string LittleEndian(std::initializer_list<uint32_t> values) {
  std::string bytes;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  return bytes;
}

// What each target is sent, and the line of the root program that tells of one such request.
struct Target {
  const char* name;
  const char* pipe;  // as the lines name it
  std::function<std::unique_ptr<platform::PipeConnection>()> open;
  std::string request;
  const char* line;
};

std::vector<Target> Targets() {
  const std::string too_long = LittleEndian({MSG_BACKUP_START, 0x7fffffff});
  ByteBuffer no_request;
  PipeMessage(MSG_BACKUP_START).Serialize(no_request);
  auto pipe = [](const char* name) {
    return [name] { return platform::OpenPipe(name); };
  };
  return {
      {"command", kCommandPipeName, pipe(kCommandPipeName), too_long,
       "Bad pipe message (code 0, length 2147483647)"},
      {"login", kLoginPipeName, pipe(kLoginPipeName), too_long,
       "Bad pipe message (code 0, length 2147483647)"},
      {"restore", kRestorePipeName, pipe(kRestorePipeName),
       std::string(reinterpret_cast<const char*>(no_request.data()), no_request.size()),
       "Bad restore request from user "},
      {"device", kFilterDevice, [] { return platform::OpenSocketAt(platform::FilterDevicePath()); },
       LittleEndian({FILTER_IOCTL_STATUS, kFilterStatusOutput, 0x20000}),
       "Filter device: request of 131072 bytes refused"},
  };
}

// Requests sent to target for seconds, one connection after another, each closed by the server
// before the next (one refused a place may be closed before its request is written). How many
// the server took; *open counts those it did not close within 5 s.
uint64_t Flood(const Target& target, int seconds, uint64_t* open) {
  const Clock::time_point end = After(seconds);
  uint64_t taken = 0;
  while (Clock::now() < end) {
    std::unique_ptr<platform::PipeConnection> server = target.open();
    if (!server) continue;
    ++taken;
    if (!server->WriteAll(target.request.data(), target.request.size())) continue;
    const Clock::time_point give_up = After(5);
    char byte = 0;
    if (server->ReadExact(&byte, 1, [give_up] { return Clock::now() > give_up; })) ++*open;
  }
  return taken;
}

struct Lines {
  size_t count = 0;
  size_t bytes = 0;
};

Lines CountLines(const std::string& path) {
  demo::Bytes text;
  Lines lines;
  if (!demo::ReadFile(path, &text)) return lines;
  lines.bytes = text.size();
  for (char c : text) lines.count += c == '\n';
  return lines;
}

// Sums what count gives each line of path after its first skip bytes.
uint64_t SumOver(const std::string& path, size_t skip,
                 const std::function<uint64_t(const std::string&)>& count) {
  demo::Bytes text;
  if (!demo::ReadFile(path, &text)) return 0;
  std::istringstream rest(text.substr(std::min(skip, text.size())));
  uint64_t n = 0;
  for (std::string l; std::getline(rest, l);) n += count(l);
  return n;
}

// The requests a line l tells of: 1 for line as it is, n for line with the count suffix
// ("(user <uid>, <n> more times within a minute)"), 0 for another line.
uint64_t Told(const std::string& l, const std::string& line) {
  if (l.find(line) == std::string::npos) return 0;
  const size_t suffix = l.rfind(kCountSuffix);
  if (suffix == std::string::npos || suffix + std::strlen(kCountSuffix) != l.size()) return 1;
  const size_t number = l.find_last_not_of("0123456789", suffix - 1);
  return number == std::string::npos ? 1 : std::strtoull(l.c_str() + number + 1, nullptr, 10);
}

// The clients of pipe a line l says were refused a place ("Refused <n> <clients> of <pipe>:"):
// a client that connects again at once may come before its last connection's place is free.
uint64_t Refused(const std::string& l, const std::string& pipe) {
  const size_t at = l.find("Refused ");
  if (at == std::string::npos || l.find(std::string(" of ") + pipe + ":") == std::string::npos)
    return 0;
  return std::strtoull(l.c_str() + at + 8, nullptr, 10);
}

}  // namespace

int BadFramesPart(int argc, char** argv) {
  const int seconds = argc == 3 ? std::atoi(argv[2]) : 0;
  if (seconds <= 0) return 2;
  const std::vector<Target> targets = Targets();
  std::vector<uint64_t> taken(targets.size());
  std::vector<uint64_t> open(targets.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < targets.size(); ++i)
    threads.emplace_back([&, i] { taken[i] = Flood(targets[i], seconds, &open[i]); });
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < targets.size(); ++i)
    std::printf("%s %" PRIu64 "\n", targets[i].name, taken[i]);
  // A request the server neither answered nor closed on is a fault of its own.
  return std::all_of(open.begin(), open.end(), [](uint64_t n) { return n == 0; }) ? 0 : 1;
}

int CheckBadFrames(const Options& o) {
  if (!Expect(!o.member.empty() && !o.filter_output.empty(),
              "a member (--member) and the filter's output (--filter-output) are needed"))
    return 1;
  const std::string log = platform::DefaultDataFolder() + "/zarn.log";
  demo::StatusReader status;  // the engine serves its pipes
  if (!Expect(status.Connect(After(o.timeout_s)), "the status pipe did not answer")) return 1;
  const Lines log_before = CountLines(log);
  const Lines filter_before = CountLines(o.filter_output);

  const Clock::time_point start = Clock::now();
  MemberProcess part(o.member, {kBadFramesPart, std::to_string(kFloodS)});
  int part_status = -1;
  std::istringstream said(part.Finish(&part_status));
  const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
  const Lines log_flood = CountLines(log);
  const Lines filter_flood = CountLines(o.filter_output);
  if (!Expect(part_status == 0, "the member's flood failed")) return 1;
  std::map<std::string, uint64_t> sent;
  uint64_t all = 0;
  std::string name;
  uint64_t count = 0;
  while (said >> name >> count) {
    sent[name] = count;
    all += count;
  }

  const std::vector<Target> targets = Targets();
  // The lines of path after skip bytes that tell of the flood.
  auto flood_lines = [&](const std::string& path, size_t skip) {
    return SumOver(path, skip, [&](const std::string& l) -> uint64_t {
      return std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
        return Told(l, t.line) > 0 || Refused(l, t.pipe) > 0;
      });
    });
  };
  const uint64_t log_flood_lines = flood_lines(log, log_before.bytes);
  const uint64_t filter_flood_lines = flood_lines(o.filter_output, filter_before.bytes);
  Say("  a member's bad requests for %.1f s: %" PRIu64 " (command %" PRIu64 ", login %" PRIu64
      ", restore %" PRIu64 ", device %" PRIu64 ")\n",
      flood_s, all, sent["command"], sent["login"], sent["restore"], sent["device"]);
  Say("  meanwhile the engine's log gained %zu lines (%zu bytes; %" PRIu64
      " of them of the flood), the filter's output %zu lines (%zu bytes; %" PRIu64 ")\n",
      log_flood.count - log_before.count, log_flood.bytes - log_before.bytes, log_flood_lines,
      filter_flood.count - filter_before.count, filter_flood.bytes - filter_before.bytes,
      filter_flood_lines);

  // Every request is in some line's count once its minute is up: the line of its kind, or a
  // refusal. The command and login pipes' requests share their line.
  auto output = [&](const Target& t) {
    return std::string(t.name) == "device" ? std::make_pair(o.filter_output, filter_before.bytes)
                                           : std::make_pair(log, log_before.bytes);
  };
  auto told = [&](const Target& t) {
    const auto [path, skip] = output(t);
    uint64_t n = SumOver(path, skip, [&](const std::string& l) { return Told(l, t.line); });
    for (const Target& other : targets) {
      if (std::string(other.line) != t.line) continue;
      n += SumOver(path, skip, [&](const std::string& l) { return Refused(l, other.pipe); });
    }
    return n;
  };
  auto expected = [&](const Target& t) {
    uint64_t n = 0;
    for (const Target& other : targets)
      if (std::string(other.line) == t.line) n += sent[other.name];
    return n;
  };
  auto all_told = [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [&](const Target& t) { return told(t) >= expected(t); });
  };
  const Clock::time_point deadline = After(CountedLogLine::kIntervalMs / 1000 + 15);
  while (!all_told() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Lines log_after = CountLines(log);
  const Lines filter_after = CountLines(o.filter_output);
  Say("  a minute later: the engine's log %zu lines more (%" PRIu64
      " of the flood), the filter's output %zu (%" PRIu64 ")\n",
      log_after.count - log_flood.count, flood_lines(log, log_flood.bytes),
      filter_after.count - filter_flood.count, flood_lines(o.filter_output, filter_flood.bytes));
  for (const Target& t : targets) {
    Expect(sent[t.name] > 0, "no bad request reached the %s", t.name);
    Expect(told(t) == expected(t), "the lines \"%s\" and refusals count %" PRIu64
           " requests, not %" PRIu64, t.line, told(t), expected(t));
  }
  return Failures() == 0 ? 0 : 1;
}

}  // namespace zarn::service_check
