/*
 * Answers login requests. Run builds a ServerConnection from the settings. Login asks for the
 * machine information and, when the account has a quota, for the space used. SendLoginResult then
 * writes the answer to the requester's config pipe. Login turns each failure into a message that
 * carries only its result code, so the requester gets an answer whenever delivery succeeds.
 */
#include "brivane/login_thread.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "brivane/backup_commands.h"
#include "brivane/server_connection.h"
#include "brivane/server_reply.h"
#include "core/counted_log.h"
#include "core/machine_id.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "platform/clock.h"

namespace zarn {

namespace {

constexpr int kDeliveryAttempts = 5;
constexpr int64_t kDeliveryRetryMs = 5;
// The answer is given in its user's turn, which other users' logins wait behind; the user's own
// programs can keep its config pipe's queue of connecting clients full: the answer waits for a
// place there this long at most, all tries together.
constexpr int64_t kDeliveryWaitMs = 2000;

// A failed answer: no quota, no space used, and the encryption type not set.
std::unique_ptr<LoginResultPipeMessage> Failure(int32_t result) {
  return std::make_unique<LoginResultPipeMessage>(result, 0, 0, ENCRYPTION_NOT_SET);
}

}  // namespace

LoginThread::LoginThread(std::string user_name, std::string password, std::string machine_id,
                         uint32_t requester_uid)
    : user_name_(std::move(user_name)),
      password_(std::move(password)),
      machine_id_(std::move(machine_id)),
      requester_uid_(requester_uid) {}

LoginThread::LoginThread(const LoginPipeMessage& request, uint32_t requester_uid)
    : LoginThread(request.user_name, request.password, request.machine_id, requester_uid) {}

void LoginThread::Run() {
  std::unique_ptr<ServerConnection> connection = ServerConnection::FromSettings();
  SendLoginResult(Login(*connection), requester_uid_);
}

std::unique_ptr<LoginResultPipeMessage> LoginThread::Login(ServerConnection& connection) const {
  int64_t quota = 0;
  int encryption_type = ENCRYPTION_NOT_SET;
  int32_t result = connection.GetMachineInfo(user_name_, password_, machine_id_,
                                             GetComputerNameCached(), &quota, &encryption_type);
  // Only a malformed reply is logged, counted under one key so that repeated requests cannot flood
  // the log; other codes go back to the requester unchanged.
  if (result == RESULT_BAD_REPLY) {
    LogCounted(LOG_ERROR, "bad login reply",
               "Zarn servers didn't properly respond to login request");
    return Failure(RESULT_BAD_REPLY);
  }
  if (result != RESULT_OK) return Failure(result);
  int64_t used = 0;
  // A quota of -1 means the account has none, so the space used is not asked for and stays 0.
  if (quota != -1) {
    result = GetSpaceUsed(connection, user_name_, password_, machine_id_, &used);
    if (result != RESULT_OK) return Failure(result);
  }
  return std::make_unique<LoginResultPipeMessage>(RESULT_OK, quota, used,
                                                  static_cast<uint32_t>(encryption_type));
}

bool SendLoginResult(std::unique_ptr<PipeMessageBase> message, uint32_t requester_uid) {
  bool refusal_logged = false;
  platform::Clock& clock = platform::CurrentClock();
  // One deadline covers all attempts, and each open may wait only for the time left, clamped at 0.
  // Example: if the first open uses 1900 ms, then after the 5 ms pause the second open may wait
  // about 95 ms.
  const int64_t deadline = clock.TickMs() + kDeliveryWaitMs;
  for (int attempt = 0; attempt < kDeliveryAttempts && message; ++attempt) {
    if (attempt > 0) clock.SleepMs(kDeliveryRetryMs);
    std::unique_ptr<platform::PipeConnection> pipe = platform::OpenUserPipe(
        kConfigPipeName, requester_uid, nullptr,
        {std::max<int64_t>(deadline - clock.TickMs(), 0), ThreadShouldStop});
    if (!pipe) continue;
    // The answer is the requester's alone, whatever their folder leads to.
    if (!platform::PeerIsUser(*pipe, requester_uid)) {
      // A server running as another user is logged at most once per call, however many attempts
      // find it; the pipe is closed and the next attempt made.
      if (!refusal_logged) {
        std::optional<platform::PeerCredentials> peer = pipe->GetPeerCredentials();
        LogCounted(LOG_WARNING, "login result withheld",
                   "Login result withheld: config pipe of user %u served by user %d",
                   static_cast<unsigned>(requester_uid), peer ? static_cast<int>(peer->uid) : -1);
        refusal_logged = true;
      }
      pipe->Close();
      continue;
    }
    bool written = WritePipeMessage(pipe.get(), message);
    pipe->Close();
    if (written) return true;
  }
  // Every attempt failed, so the message, whose ownership the caller handed over, is freed here.
  DeletePipeMessage(std::move(message));
  return false;
}

void ServeLoginRequest(const LoginPipeMessage& request, uint32_t requester_uid) {
  LoginThread(request, requester_uid).Run();
}

}  // namespace zarn
