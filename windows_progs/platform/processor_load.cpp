/*
 * Measures total processor load from /proc/stat by turning its cumulative "cpu " line into busy
 * and total tick counts and comparing two readings. ParseProcessorTimes does the text work.
 * ProcStatLoad rereads its file on every Start or Sample and keeps the latest good reading in
 * previous_, so each Sample covers the time since the reading before it. Start comes first:
 * without it, the first Sample only stores a reading and returns nullopt.
 */
#include "platform/processor_load.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace zarn::platform {

std::optional<ProcessorTimes> ParseProcessorTimes(std::string_view proc_stat) {
  size_t pos = 0;
  // The trailing space keeps per-processor lines such as "cpu0" from matching.
  while (pos < proc_stat.size() && proc_stat.substr(pos, 4) != "cpu ") {
    size_t next = proc_stat.find('\n', pos);
    if (next == std::string_view::npos) return std::nullopt;
    pos = next + 1;
  }
  if (pos >= proc_stat.size()) return std::nullopt;
  size_t end = proc_stat.find('\n', pos);
  // The 4 skips "cpu "; the rest of the line, or of the text when no newline follows, is read as
  // numbers.
  std::istringstream line(std::string(proc_stat.substr(pos + 4, end == std::string_view::npos ? end : end - pos - 4)));
  // user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is already
  // counted in user and nice.
  std::vector<uint64_t> fields;
  uint64_t value = 0;
  while (fields.size() < 8 && line >> value) fields.push_back(value);
  if (fields.size() < 4) return std::nullopt;
  ProcessorTimes times;
  for (uint64_t f : fields) times.total += f;
  // Idle includes iowait when present. Example: fields 100 5 50 800 20 0 5 0 give a total of 980,
  // idle of 820 and busy of 160.
  uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  times.busy = times.total - idle;
  return times;
}

namespace {

class ProcStatLoad : public ProcessorLoad {
 public:
  explicit ProcStatLoad(std::string path) : path_(std::move(path)) {}
  ProcStatLoad(const ProcStatLoad&) = delete;
  ProcStatLoad& operator=(const ProcStatLoad&) = delete;

  bool Start() override {
    previous_ = Read();
    return previous_.has_value();
  }

  std::optional<double> Sample() override {
    std::optional<ProcessorTimes> now = Read();
    if (!now) return std::nullopt;
    std::optional<ProcessorTimes> before = previous_;
    // The new reading is kept even when this sample fails below, so the next one is measured from
    // now.
    previous_ = now;
    // No elapsed ticks, or a busy count that went back, gives no figure instead of a division by
    // zero or a wrapped difference.
    if (!before || now->total <= before->total || now->busy < before->busy) return std::nullopt;
    double busy = static_cast<double>(now->busy - before->busy);
    double total = static_cast<double>(now->total - before->total);
    // Example: busy rose by 160 of 980 ticks, so 100 × 160 / 980 ≈ 16.3.
    double percent = 100.0 * busy / total;
    // Busy never fell here, so only the upper bound needs clamping.
    return percent > 100.0 ? 100.0 : percent;
  }

 private:
  std::optional<ProcessorTimes> Read() const {
    std::ifstream in(path_);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return ParseProcessorTimes(text.str());
  }

  std::string path_;
  std::optional<ProcessorTimes> previous_;
};

}  // namespace

std::unique_ptr<ProcessorLoad> NewProcessorLoad(std::string stat_path) {
  return std::make_unique<ProcStatLoad>(std::move(stat_path));
}

}  // namespace zarn::platform
