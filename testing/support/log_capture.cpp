#include "support/log_capture.h"

namespace zarn::testing {

struct LogCapture::Sink {
  mutable std::mutex lock;
  std::vector<std::string> lines;
};

namespace {
class CaptureTarget : public LogTarget {
 public:
  explicit CaptureTarget(std::shared_ptr<void> sink) : sink_(std::move(sink)) {}
  void Write(LogLevel level, int64_t, const std::string& text) override;
  std::shared_ptr<void> sink_;
};
}  // namespace

void CaptureTarget::Write(LogLevel level, int64_t, const std::string& text) {
  auto* sink = static_cast<LogCapture::Sink*>(sink_.get());
  const char* prefix = level == LOG_ERROR ? "Error: " : level == LOG_WARNING ? "Warning: " : "";
  std::lock_guard<std::mutex> g(sink->lock);
  sink->lines.push_back(prefix + text);
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  previous_threshold_ = GetLogThreshold();
  previous_ = ExchangeLogTarget(std::make_unique<CaptureTarget>(sink_));
  SetLogThreshold(LOG_MESSAGE);
}

LogCapture::~LogCapture() {
  SetLogThreshold(previous_threshold_);
  ExchangeLogTarget(std::move(previous_));
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> g(sink_->lock);
  return sink_->lines;
}

bool LogCapture::Contains(const std::string& fragment) const {
  for (const std::string& line : Lines())
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> g(sink_->lock);
  sink_->lines.clear();
}

}  // namespace zarn::testing
