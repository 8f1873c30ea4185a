/*
 * Accepts filter-device clients through a PipeClientPool and answers one request per connection.
 * The constructor gives the pool an admission test and Serve as each client's body. Start hands
 * the listener to the pool, so any later Start does nothing, and Stop also runs from the
 * destructor. Serve reads a 12-byte header, then the input it announces, calls the handler and
 * writes back the encoded reply, all under one deadline.
 */
#include "zarnfilter/device_server.h"

#include <utility>
#include <vector>

#include "core/counted_log.h"
#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn::filter {
namespace {

// Little-endian: the bytes 0x10, 0x00, 0x00, 0x00 give 16.
uint32_t GetU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

DeviceServer::DeviceServer(std::unique_ptr<platform::PipeListener> listener, Handler handler,
                           DeviceServerLimits limits)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      limits_(limits),
      pool_({kFilterDevice, "clients", limits.member_clients, limits.per_member_clients},
            [](platform::PipeConnection& client) {
              return platform::PeerIsRootOrZarnMember(client);
            },
            [this](platform::PipeConnection& client, const platform::PeerCredentials& peer) {
              Serve(client, peer);
            }) {}

DeviceServer::~DeviceServer() { Stop(); }

void DeviceServer::Start() {
  if (listener_) pool_.Start(std::move(listener_));
}

void DeviceServer::Stop() { pool_.Stop(); }

void DeviceServer::Serve(platform::PipeConnection& connection,
                         const platform::PeerCredentials& peer) {
  const int64_t deadline = platform::RealClock().TickMs() + limits_.request_timeout_ms;
  // One deadline covers the whole exchange. With TickMs at 5000 and a 2000 ms limit, every read
  // and the write give up once the tick passes 7000, or as soon as the pool asks the thread to
  // end.
  auto stop = [deadline] { return ThreadShouldStop() || platform::RealClock().TickMs() > deadline; };
  uint8_t header[12];
  if (!connection.ReadExact(header, sizeof(header), stop)) return;
  FilterRequest request;
  request.code = GetU32(header);
  request.output_capacity = GetU32(header + 4);
  const uint32_t length = GetU32(header + 8);
  // The check runs before the resize, so no announced length above kFilterMaxInput is ever
  // allocated.
  if (length > kFilterMaxInput) {
    LogCounted(LOG_WARNING, "request too long", "Filter device: request of %u bytes refused",
               length);
    return;
  }
  request.input.resize(length);
  if (length > 0 && !connection.ReadExact(request.input.data(), length, stop)) return;
  FilterReply reply = handler_(request, peer);
  // A reply whose output would not fit the capacity the client announced becomes an
  // insufficient-buffer error with no output.
  if (reply.output.size() > request.output_capacity) reply = {kFilterErrorInsufficientBuffer, {}};
  std::vector<uint8_t> bytes = EncodeFilterReply(reply);
  connection.WriteAll(bytes.data(), bytes.size(), stop);
}

}  // namespace zarn::filter
