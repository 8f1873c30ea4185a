// Requests to the filter device, as the filter daemon serves them: control code, output capacity
// and input (a path in UTF-16LE) from a root caller, a member of group "zarn" or anyone else.
//
// Input: peer byte (low bits: 0 root, 1 member, 2 other; bit 7: the path is relative to the
// temporary root, which the harness puts in front), control code (u32), output capacity (u32),
// input length (u16) and input, then the content of the folder list "<root>\list.flt".
//
// The daemon runs in a temporary root whose only fixed volume is that root, so a list can only
// make it walk folders inside it; a new log is asked for as root only when its path lies inside
// the root (the daemon creates whatever file it is named), otherwise as a member.
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/filter_device.h"
#include "fuzz_support.h"
#include "platform/system_root.h"
#include "platform/utf16.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "zarnfilter/filter_daemon.h"

namespace {

// Watches that report nothing.
class QuietSource : public zarn::filter::ChangeSource {
 public:
  int AddWatch(const std::string&, int* watch) override {
    *watch = ++last_;
    return 0;
  }
  void RemoveWatch(int) override {}
  int Wait(int timeout_ms, std::vector<zarn::filter::ChangeEvent>*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 50)));
    return 0;
  }

 private:
  int last_ = 0;
};

struct Daemon {
  Daemon()
      : root(zarn::fuzz::ProcessRoot()),
        windows_root(*zarn::platform::ToWindowsPath(root)),
        // No file system at "/": the root is the only volume ("\Device\HarddiskVolume2").
        volumes("2 1 8:1 / " + root + " rw - ext4 /dev/sda1 rw\n"),
        use_volumes(volumes) {
    // The daemon lives until the process exits and its threads hash paths until it stops.
    // OpenSSL, started here rather than by those threads, has its exit handler run after the
    // daemon has stopped: otherwise it tears down first, and a thread still running either
    // crashes in it or leaves its error state behind.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    for (const char* file : {"watched/a.txt", "watched/sub/b.txt", "watched/sub/deeper/c"}) {
      std::filesystem::path path = std::filesystem::path(root) / file;
      std::filesystem::create_directories(path.parent_path());
      std::FILE* f = std::fopen(path.c_str(), "w");
      if (f) std::fclose(f);
    }
    zarn::filter::FilterDaemonOptions options = zarn::filter::DefaultFilterDaemonOptions();
    options.source = &source;
    daemon = std::make_unique<zarn::filter::FilterDaemon>(options);
    std::string error;
    if (!daemon->Start(&error)) zarn::fuzz::Fail(error.c_str());
  }
  ~Daemon() { daemon->Stop(); }

  bool Inside(const std::vector<uint8_t>& input) const {
    if (input.size() % 2 != 0) return false;
    std::string windows =
        zarn::StripNtPrefix(zarn::platform::DecodeUtf16Le(input.data(), input.size()));
    std::optional<std::string> posix = zarn::platform::ToPosixPath(windows);
    return posix && posix->rfind(root + "/", 0) == 0 && posix->find("/..") == std::string::npos;
  }

  std::string root;
  std::string windows_root;
  zarn::platform::FakeVolumes volumes;
  zarn::platform::ScopedVolumesOverride use_volumes;
  QuietSource source;
  std::unique_ptr<zarn::filter::FilterDaemon> daemon;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::fuzz::QuietLog();
  static Daemon d;
  zarn::fuzz::InputReader input(data, size);
  const uint8_t peer_byte = input.Byte();
  zarn::FilterRequest request;
  request.code = input.U32();
  request.output_capacity = input.U32();
  const size_t length = input.Byte() | input.Byte() << 8;
  std::string_view path = input.Bytes(length);
  std::vector<uint8_t> bytes(path.begin(), path.end());
  if (peer_byte & 0x80) {
    request.input = zarn::platform::EncodeUtf16Le(d.windows_root);
    request.input.insert(request.input.end(), bytes.begin(), bytes.end());
  } else {
    request.input = std::move(bytes);
  }
  const std::string_view list = input.Rest();
  if (std::FILE* f = std::fopen((d.root + "/list.flt").c_str(), "wb")) {
    std::fwrite(list.data(), 1, list.size(), f);
    std::fclose(f);
  }

  zarn::platform::PeerCredentials peer;
  switch (peer_byte & 3) {
    case 0: peer = {0, 0, 1}; break;
    case 1: peer = {1000, 1000, 2}; break;
    default: peer = {1001, 1001, 3}; break;
  }
  if (request.code == zarn::FILTER_IOCTL_SET_LOG && peer.uid == 0 && !d.Inside(request.input))
    peer = {1000, 1000, 2};

  zarn::FilterReply reply = d.daemon->Handle(request, peer);
  if (reply.error == zarn::kFilterErrorNone && request.code == zarn::FILTER_IOCTL_SET_LOG &&
      peer.uid != 0)
    zarn::fuzz::Fail("a new log was taken from a caller that is not root");
  std::vector<uint8_t> answer = zarn::EncodeFilterReply(reply);
  if (answer.size() < 8) zarn::fuzz::Fail("an answer without its header");
  return 0;
}
