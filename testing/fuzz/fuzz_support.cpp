/*
 * Holds the process-wide fuzz helpers: log silencing installed once through a static initializer,
 * one temporary root made on first use and deleted at static destruction, and a failure that
 * prints a message and aborts.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/log.h"

namespace zarn::fuzz {
namespace {

class DiscardLog : public LogTarget {
 public:
  void Write(LogLevel, int64_t, const std::string&) override {}
};

class RootHolder {
 public:
  RootHolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarnfuzz-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
    if (!mkdtemp(pattern.data())) Fail("cannot create a temporary root");
    path_ = pattern;
    setenv("ZARN_ROOT", path_.c_str(), 1);
  }
  ~RootHolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void QuietLog() {
  static const bool done = [] {
    SetLogTarget(std::make_unique<DiscardLog>());
    SetLogThreshold(LOG_INFO);
    return true;
  }();
  (void)done;
}

const std::string& ProcessRoot() {
  static RootHolder root;
  return root.path();
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace zarn::fuzz
