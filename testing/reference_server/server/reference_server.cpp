/*
 * Serves three loopback listeners (data, web, update), each with its own accept thread that gives
 * every accepted connection a worker thread. Workers live in a list guarded by workers_mutex_;
 * finished ones are joined on the next accept, and Stop joins the rest. Before any handshake, the
 * failure script may keep a connection silent or drop it. Stop wakes the accept threads by
 * shutting their sockets, joins them, then interrupts live connections and joins every worker. The
 * destructor calls Stop before freeing the TLS contexts, so no thread still uses one.
 */
#include "server/reference_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "server/connection.h"
#include "server/test_certificates.h"

namespace zarn::refserver {
namespace {

// Listener name used in log lines; "?" covers a value outside the enum.
const char* KindName(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::kData: return "data";
    case ListenerKind::kWeb: return "web";
    case ListenerKind::kUpdate: return "update";
  }
  return "?";
}

// Failure-script entry looked up once for each connection accepted on that listener.
const char* AcceptTarget(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::kData: return "accept-data";
    case ListenerKind::kWeb: return "accept-web";
    case ListenerKind::kUpdate: return "accept-update";
  }
  return "?";
}

}  // namespace

ReferenceServer::ReferenceServer(ServerOptions options)
    : options_(std::move(options)),
      store_(std::make_unique<AccountStore>(options_.data_dir)),
      script_(options_.script_path) {
  // The order 0 data, 1 web, 2 update is fixed: the port getters and the ports array in Start
  // index by it.
  listeners_[0].kind = ListenerKind::kData;
  listeners_[1].kind = ListenerKind::kWeb;
  listeners_[2].kind = ListenerKind::kUpdate;
}

ReferenceServer::~ReferenceServer() {
  Stop();
  for (Listener& l : listeners_) {
    if (l.ctx != nullptr) SSL_CTX_free(l.ctx);
  }
}

// A clock given in the options overrides the system clock. Log stamps below ignore it and always
// use real UTC time.
int64_t ReferenceServer::Now() const {
  return options_.now ? options_.now() : static_cast<int64_t>(std::time(nullptr));
}

void ReferenceServer::Log(const std::string& line) {
  if (options_.log == nullptr) return;
  // The lock keeps lines from concurrent worker threads whole. The flush makes each line visible
  // at once.
  std::lock_guard lock(log_mutex_);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(options_.log, "%s %s\n", stamp, line.c_str());
  std::fflush(options_.log);
}

std::string ReferenceServer::PortsText() const {
  return "data 127.0.0.1:" + std::to_string(data_port()) + "\nweb 127.0.0.1:" +
         std::to_string(web_port()) + "\nupdate 127.0.0.1:" + std::to_string(update_port()) + "\n";
}

// On failure the fd or context already made stays in the listener, for Stop and the destructor to
// release.
bool ReferenceServer::OpenListener(Listener& listener, int port, bool tls, std::string* error) {
  if (tls) {
    listener.ctx = NewServerContext(options_.cert_dir, options_.cert_kind, error);
    if (listener.ctx == nullptr) return false;
  }
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a restarted server rebind a port still held in TIME_WAIT.
  setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd, 64) != 0) {
    *error = std::string("bind/listen: ") + std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  // For port 0 the system picks a free port, and this reads back the one it chose.
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listener.port = ntohs(addr.sin_port);
  return true;
}

bool ReferenceServer::Start(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (options_.tls && !MakeTestCertificates(options_.cert_dir, options_.host, error)) return false;
  const int ports[3] = {options_.data_port, options_.web_port, options_.update_port};
  for (int i = 0; i < 3; ++i) {
    // Only index 2 (update) can drop TLS. With tls and update_plain_http both set, data and web
    // use TLS and update is plain.
    bool tls = options_.tls && !(i == 2 && options_.update_plain_http);
    if (!OpenListener(listeners_[i], ports[i], tls, error)) {
      // Closes any listeners opened before the failing one.
      Stop();
      return false;
    }
  }
  // Accept threads start only after all three binds succeed. Listener addresses are stable because
  // they are array members.
  for (Listener& l : listeners_) l.thread = std::thread(&ReferenceServer::AcceptLoop, this, &l);
  Log("listening: data " + std::to_string(data_port()) + ", web " + std::to_string(web_port()) +
      ", update " + std::to_string(update_port()));
  return true;
}

void ReferenceServer::Stop() {
  // Set before the shutdowns, so an accept that fails afterwards ends its loop instead of
  // retrying.
  stopping_ = true;
  for (Listener& l : listeners_) {
    if (l.fd >= 0) ::shutdown(l.fd, SHUT_RDWR);
  }
  // Each accept thread is joined before its fd is closed, so accept4 never sees a closed or reused
  // descriptor.
  for (Listener& l : listeners_) {
    if (l.thread.joinable()) l.thread.join();
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
  }
  {
    std::lock_guard lock(workers_mutex_);
    for (Worker& w : workers_) {
      // Serve clears the pointer under this same lock before destroying the connection, so it is
      // live here.
      if (!w.done && w.connection != nullptr) w.connection->Interrupt();
    }
  }
  ReapWorkers(true);
}

// Workers are spliced out under the lock and joined outside it. Serve's last step takes
// workers_mutex_, so joining under the lock could deadlock. Splicing keeps each Worker's address
// valid until its join.
void ReferenceServer::ReapWorkers(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      // next is taken first because splice moves it into the other list.
      if (all || it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : finished) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void ReferenceServer::AcceptLoop(Listener* listener) {
  while (!stopping_) {
    int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error ends the loop, including the one that follows Stop's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ReapWorkers(false);
    auto connection = std::make_unique<Connection>(fd, listener->ctx);
    std::lock_guard lock(workers_mutex_);
    // Checked again under the lock, so no worker starts once stopping has begun.
    if (stopping_) break;
    Worker& worker = workers_.emplace_back();
    worker.connection = connection.get();
    worker.thread = std::thread(&ReferenceServer::Serve, this, listener, &worker,
                                std::move(connection));
  }
}

void ReferenceServer::Serve(Listener* listener, Worker* worker,
                            std::unique_ptr<Connection> connection) {
  // TLS writes go through write(): a peer that has gone must give EPIPE, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const std::string peer = connection->Peer();
  auto scripted = script_.Take(AcceptTarget(listener->kind));
  if (scripted && scripted->action == "silent") {
    Log(std::string(KindName(listener->kind)) + " " + peer + " connection held silent");
    connection->WaitForClose();
  } else if (scripted && (scripted->action == "close" || scripted->action == "cut")) {
    Log(std::string(KindName(listener->kind)) + " " + peer + " connection closed at once");
    connection->Abort();
  } else if (!connection->Handshake()) {
    Log(std::string(KindName(listener->kind)) + " " + peer + " TLS handshake failed");
  } else if (listener->kind == ListenerKind::kData) {
    ServeDataSession(*this, *connection);
  } else {
    ServeWebSession(*this, *connection, listener->kind);
  }
  {
    // Cleared under the lock so Stop never interrupts a connection that is being destroyed.
    std::lock_guard lock(workers_mutex_);
    worker->connection = nullptr;
  }
  connection.reset();
  worker->done = true;
}

}  // namespace zarn::refserver
