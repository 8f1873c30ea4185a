/*
 * Implements the blocking Socket calls over a non-blocking platform TcpStream: each call retries
 * its stream operation and, between tries, waits in SOCKET_WAIT_MS slices through WaitToSend,
 * WaitToReceive or WaitOnce, each of which tests ThreadShouldStop first. Connect resolves once
 * into addresses_, and ReconnectTcp dials the first of them, so SslSocket can redial without
 * resolving again. state_ gates every call: Connect needs new or closed; Send, Recv,
 * RecvNonBlocking and Close need connected. A call in any other state logs and sets last_error_ to
 * SOCKET_ERROR_INVALID_STATE.
 */
#include "brivane/socket.h"

#include "core/log.h"
#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {

using platform::TcpStream;

Socket::~Socket() {
  // Only a connected socket gets the orderly Close with its send shutdown; the qualified call
  // keeps a derived Close out of destruction. CloseTcp then drops any stream left by a failed
  // connect.
  if (state_ == SOCKET_STATE_CONNECTED) Socket::Close();
  CloseTcp();
}

bool Socket::WaitOnce() {
  if (ThreadShouldStop()) return false;
  platform::CurrentClock().SleepMs(SOCKET_WAIT_MS);
  return true;
}

namespace {
// Waits on the stream count only on the real clock: with an injected clock the time must pass on
// that clock, so callers fall back to its sleeps.
bool OnRealClock() { return &platform::CurrentClock() == &platform::RealClock(); }
}  // namespace

bool Socket::WaitToSend() {
  if (ThreadShouldStop()) return false;
  if (stream_ && OnRealClock()) {
    // A fixed sleep after a full stream idles the upload until it ends: wake on room instead.
    platform::Clock& clock = platform::CurrentClock();
    const int64_t start = clock.TickMs();
    if (stream_->WaitWritable(static_cast<int>(SOCKET_WAIT_MS))) return true;
    // Example: WaitWritable gives up after the full 10 ms with no room, so rest = 10 - 10 = 0 and
    // no sleep follows. If it returns false sooner, say after 3 ms, the remaining 7 ms are slept
    // so each wait still spans one slice.
    const int64_t rest = SOCKET_WAIT_MS - (clock.TickMs() - start);
    if (rest > 0) clock.SleepMs(rest);
    return true;
  }
  // On an injected clock the stream is watched for only kSendReadyWaitMs of real time, then
  // WaitOnce sleeps a whole slice on the injected clock.
  if (stream_ && stream_->WaitWritable(kSendReadyWaitMs)) return true;
  return WaitOnce();
}

bool Socket::WaitForInput(int64_t ms) {
  if (ThreadShouldStop()) return false;
  if (stream_ && OnRealClock() && stream_->WaitReadable(static_cast<int>(ms))) return true;
  // Reached with no stream, on an injected clock, or when the real-clock wait found nothing; the
  // full ms are slept unless a stop interrupts, and false tells the caller nothing was seen.
  SleepUnlessStopped(ms);
  return false;
}

bool Socket::WaitToReceive() {
  if (ThreadShouldStop()) return false;
  // A fixed sleep here would idle a fast reader for most of each wait: a restore drains the
  // receive buffer quicker than the sender's wake-up refills it. An injected clock keeps the
  // budget in its own time.
  if (stream_ && OnRealClock() && stream_->WaitReadable(static_cast<int>(SOCKET_WAIT_MS))) {
    return true;
  }
  // Reached on an injected clock, with no stream, or when nothing arrived within the slice.
  return WaitOnce();
}

void Socket::CloseTcp() {
  if (stream_) {
    stream_->Close();
    stream_.reset();
  }
}

bool Socket::ReconnectTcp() {
  // The old stream is closed first so a redial never leaves two connections; only
  // addresses_.front() is tried.
  CloseTcp();
  if (addresses_.empty()) return false;
  int error = 0;
  bool creation_failed = false;
  // The connect polls in SOCKET_WAIT_MS slices up to SOCKET_WAIT_POLLS times and aborts when the
  // lambda sees a stop request; creation_failed separates a socket that could not be made from a
  // connect that failed.
  stream_ = platform::ConnectTcp(addresses_.front(), [] { return ThreadShouldStop(); },
                                 static_cast<int>(SOCKET_WAIT_MS), SOCKET_WAIT_POLLS, &error,
                                 &creation_failed);
  if (!stream_) {
    last_error_ = error;
    if (creation_failed) LogError("Socket creation failed: %d", error);
    else LogError("Connection failed: %d", error);
    return false;
  }
  return true;
}

bool Socket::ConnectTcp(const std::string& host, int port) {
  if (state_ != SOCKET_STATE_NEW && state_ != SOCKET_STATE_CLOSED) {
    LogError("Invalid socket state for connect: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return false;
  }
  // Set before any step can fail, so every failing return below leaves state 3; only Connect marks
  // success as connected.
  state_ = SOCKET_STATE_FAILED;
  CloseTcp();
  int error = 0;
  if (!platform::ResolveIpv4(host, port, &addresses_, &error)) {
    last_error_ = error;
    LogError("Failed to lookup host: %d", error);
    return false;
  }
  return ReconnectTcp();
}

bool Socket::Connect(const std::string& host, int port) {
  if (!ConnectTcp(host, port)) return false;
  state_ = SOCKET_STATE_CONNECTED;
  return true;
}

bool Socket::Send(const void* bytes, size_t length) {
  if (state_ != SOCKET_STATE_CONNECTED) {
    LogError("Invalid socket state for send: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  int waits = 0;
  // waits counts consecutive would-block or closed results, so Send gives up after
  // SOCKET_WAIT_POLLS of them (about 30 s). Example: 100 bytes, the first send takes 60: p
  // advances 60, length becomes 40, and the next attempt offers the remaining 40.
  while (length > 0) {
    size_t sent = 0;
    int error = 0;
    switch (stream_->Send(p, length, &sent, &error)) {
      case TcpStream::Io::kDone:
        p += sent;
        length -= sent;
        waits = 0;  // progress: a slow link is not a silent one
        break;
      case TcpStream::Io::kWouldBlock:
      case TcpStream::Io::kClosed:
        if (waits >= SOCKET_WAIT_POLLS || !WaitToSend()) return false;
        ++waits;
        break;
      case TcpStream::Io::kError:
        last_error_ = error;
        LogError("Network send failed: %d", error);
        return false;
    }
  }
  return true;
}

bool Socket::Recv(void* buffer, size_t* size) {
  // *size is in-out: capacity on entry, bytes received on return, zeroed first so every failure
  // reports 0.
  size_t capacity = *size;
  *size = 0;
  if (state_ != SOCKET_STATE_CONNECTED) {
    LogError("Invalid socket state for recv: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return false;
  }
  // Only would-block results use up attempts, since kDone returns at once; the budget is about 30
  // s of 10 ms waits.
  for (int attempt = 0; attempt < SOCKET_WAIT_POLLS; ++attempt) {
    size_t received = 0;
    int error = 0;
    switch (stream_->Recv(buffer, capacity, &received, &error)) {
      case TcpStream::Io::kDone:
        *size = received;
        return true;
      case TcpStream::Io::kClosed:
        // An orderly peer close is reported as false, with last_error_ left unchanged.
        return false;
      case TcpStream::Io::kWouldBlock:
        if (!WaitToReceive()) return false;
        break;
      case TcpStream::Io::kError:
        last_error_ = error;
        LogError("Network recv failed: %d", error);
        return false;
    }
  }
  return false;
}

int Socket::RecvNonBlocking(void* buffer, size_t* size) {
  size_t capacity = *size;
  *size = 0;
  if (state_ != SOCKET_STATE_CONNECTED) {
    LogError("Invalid socket state for recv: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return RECV_ERROR;
  }
  size_t received = 0;
  int error = 0;
  switch (stream_->Recv(buffer, capacity, &received, &error)) {
    case TcpStream::Io::kDone:
      *size = received;
      return RECV_DATA;
    case TcpStream::Io::kClosed:
    // A peer close gives RECV_NOTHING, not an error, so this result alone does not tell it from an
    // idle stream.
    case TcpStream::Io::kWouldBlock:
      return RECV_NOTHING;
    case TcpStream::Io::kError:
      break;
  }
  last_error_ = error;
  LogError("Network recv failed: %d", error);
  return RECV_ERROR;
}

void Socket::Close() {
  if (state_ != SOCKET_STATE_CONNECTED) {
    LogError("Invalid socket state for close: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return;
  }
  if (stream_) {
    // The stream is made blocking before the send side is shut down and closed; the state becomes
    // closed even when there was no stream.
    stream_->SetBlocking(true, nullptr);
    stream_->ShutdownSend();
  }
  CloseTcp();
  state_ = SOCKET_STATE_CLOSED;
}

}  // namespace zarn
