#include "zarnfilter/device_server.h"

#include <vector>

#include "core/log.h"
#include "platform/clock.h"

namespace zarn::filter {
namespace {

uint32_t GetU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

DeviceServer::DeviceServer(std::unique_ptr<platform::PipeListener> listener, Handler handler,
                           DeviceServerLimits limits)
    : listener_(std::move(listener)), handler_(std::move(handler)), limits_(limits) {}

DeviceServer::~DeviceServer() { Stop(); }

void DeviceServer::Start() {
  if (started_) return;
  started_ = true;
  stop_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void DeviceServer::Stop() {
  if (!started_) return;
  stop_ = true;
  accept_thread_.join();
  Reap(true);
  started_ = false;
}

void DeviceServer::Reap(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || it->done) {
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeviceServer::AcceptLoop() {
  auto stop = [this] { return stop_.load(); };
  bool refusing = false;  // one warning for a run of refused clients
  while (!stop_) {
    Reap(false);
    int error = 0;
    std::unique_ptr<platform::PipeConnection> connection = listener_->Accept(stop, -1, &error);
    if (!connection) {
      if (error != platform::kPipeErrorCancelled) platform::RealClock().SleepMs(10);
      continue;
    }
    std::optional<platform::PeerCredentials> peer = connection->GetPeerCredentials();
    if (!peer || !platform::CredentialsAreRootOrZarnMember(*peer)) {
      LogWarning("Filter device refused a client (user %u)", peer ? peer->uid : 0xffffffffu);
      continue;
    }
    const bool root = peer->uid == 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      int& count = root ? root_clients_ : member_clients_;
      if (count >= (root ? limits_.max_root_clients : limits_.max_member_clients)) {
        if (!refusing) LogWarning("Filter device: too many clients of user %u; refusing more", peer->uid);
        refusing = true;
        continue;
      }
      ++count;
    }
    refusing = false;
    Client& client = clients_.emplace_back();
    std::shared_ptr<platform::PipeConnection> shared(std::move(connection));
    const platform::PeerCredentials credentials = *peer;
    client.thread = std::thread([this, &client, shared, credentials, root] {
      Serve(*shared, credentials);
      shared->Close();
      {
        std::lock_guard<std::mutex> hold(mutex_);
        --(root ? root_clients_ : member_clients_);
      }
      client.done = true;
    });
  }
}

void DeviceServer::Serve(platform::PipeConnection& connection,
                         const platform::PeerCredentials& peer) {
  const int64_t deadline = platform::RealClock().TickMs() + limits_.request_timeout_ms;
  auto stop = [this, deadline] {
    return stop_.load() || platform::RealClock().TickMs() > deadline;
  };
  uint8_t header[12];
  if (!connection.ReadExact(header, sizeof(header), stop)) return;
  FilterRequest request;
  request.code = GetU32(header);
  request.output_capacity = GetU32(header + 4);
  const uint32_t length = GetU32(header + 8);
  if (length > kFilterMaxInput) {
    LogWarning("Filter device: request of %u bytes refused", length);
    return;
  }
  request.input.resize(length);
  if (length > 0 && !connection.ReadExact(request.input.data(), length, stop)) return;
  FilterReply reply = handler_(request, peer);
  if (reply.output.size() > request.output_capacity) reply = {kFilterErrorInsufficientBuffer, {}};
  std::vector<uint8_t> bytes = EncodeFilterReply(reply);
  connection.WriteAll(bytes.data(), bytes.size(), stop);
}

}  // namespace zarn::filter
