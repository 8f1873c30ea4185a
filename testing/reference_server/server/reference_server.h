// The reference server: the data server's line protocol, the web server's GET requests and a
// plain update host, each on its own loopback listener. Start() binds and returns at once; each
// accepted connection is served on its own thread until Stop(), which wakes and joins them all.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/account_store.h"
#include "server/failure_script.h"

namespace zarn::refserver {

class Connection;

struct ServerOptions {
  std::string data_dir;              // accounts, machines, manifests and contents
  bool tls = true;                   // all three listeners speak TLS (else plain TCP)
  bool update_plain_http = false;    // the update host alone speaks plain HTTP
  std::string cert_dir;              // test certificates (made when missing)
  std::string host = "localhost";    // common name of the server certificate
  std::string cert_kind = "server";  // which certificate the listeners present
  std::string script_path;           // failure script (optional)
  std::string downloads_dir;         // installers and an optional verinfo.txt
  std::string latest_version = "1.6.4.6";
  std::string min_client_version;    // "backup" from an older client: error 15 (empty: any)
  int data_port = 0, web_port = 0, update_port = 0;  // 0: chosen by the system
  int keepalive_ms = 2000;           // restore: "keepalive" interval while a file is rebuilt
  std::function<int64_t()> now;      // Unix seconds; defaults to the system clock
  std::FILE* log = stderr;           // one line per request
};

enum class ListenerKind { kData, kWeb, kUpdate };

class ReferenceServer {
 public:
  explicit ReferenceServer(ServerOptions options);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  bool Start(std::string* error);
  void Stop();

  int data_port() const { return listeners_[0].port; }
  int web_port() const { return listeners_[1].port; }
  int update_port() const { return listeners_[2].port; }
  // "data 127.0.0.1:P\nweb 127.0.0.1:P\nupdate 127.0.0.1:P\n"
  std::string PortsText() const;

  AccountStore& store() { return *store_; }
  FailureScript& script() { return script_; }
  const ServerOptions& options() const { return options_; }
  int64_t Now() const;
  void Log(const std::string& line);

 private:
  struct Listener {
    ListenerKind kind;
    int fd = -1;
    int port = 0;
    SSL_CTX* ctx = nullptr;
    std::thread thread;
  };
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    Connection* connection = nullptr;
  };

  bool OpenListener(Listener& listener, int port, bool tls, std::string* error);
  void AcceptLoop(Listener* listener);
  void Serve(Listener* listener, Worker* worker, std::unique_ptr<Connection> connection);
  void ReapWorkers(bool all);

  ServerOptions options_;
  std::unique_ptr<AccountStore> store_;
  FailureScript script_;
  Listener listeners_[3];
  std::atomic<bool> stopping_{false};
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
  std::mutex log_mutex_;
};

// Session handlers, one per listener kind; each serves one connection until it ends.
void ServeDataSession(ReferenceServer& server, Connection& connection);
void ServeWebSession(ReferenceServer& server, Connection& connection, ListenerKind kind);

}  // namespace zarn::refserver
