// The engine's two server endpoints: the data server (line protocol over a stream that may stay
// open between commands) and the web server (one HTTP/1.0 GET per fresh connection), plus the
// download of a newer client installer from the update host.
//
// Every operation that talks to a server first tests ThreadShouldStop and returns
// RESULT_CANCELLED when it is set; a failure while a stop is pending also reports
// RESULT_CANCELLED. A ServerConnection and its kept stream belong to one thread at a time.
// Not copyable.
//
// A web reply counts only when it arrived whole: when it announces a Content-Length, that many
// bytes of body must have come (fewer: RESULT_RECEIVE_FAILED; more are ignored); without one, a
// TLS stream must end with the server's close notification (a stream that just stops is
// RESULT_RECEIVE_FAILED). No blank line after the headers, a reply over 16383 bytes or an
// unreadable Content-Length: RESULT_BAD_REPLY.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brivane/server_reply.h"

namespace zarn {

class Socket;

class ServerConnection {
 public:
  ServerConnection(std::string data_host, int data_port, bool data_ssl, std::string web_host,
                   int web_port, bool web_ssl, bool keep_alive);
  // Closes and deletes the kept stream.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // The endpoints every creator uses: hosts and ports from the settings (server_settings.h),
  // TLS on both, keep-alive on.
  static std::unique_ptr<ServerConnection> FromSettings();

  // Creates an SslSocket (ssl) or a Socket and connects it. 0 with *stream set (owned by the
  // caller until ReleaseStream); else *stream = null and RESULT_CERTIFICATE_REJECTED when the
  // stream ended in state 4, RESULT_CONNECT_FAILED otherwise (RESULT_CANCELLED on a stop).
  int32_t OpenStream(const std::string& host, int port, bool ssl, Socket** stream);
  // Nothing for an empty slot. The kept stream, released through another slot, stays open and
  // kept unless force (then it is forgotten as kept and closed). Any other stream is closed
  // and deleted. The slot is emptied whenever the stream is closed.
  void ReleaseStream(Socket** slot, bool force);
  // The stream for a data-server command: the kept one when there is one, else a new one on the
  // data endpoint, kept when keep-alive is on. Results as OpenStream.
  int32_t OpenDataStream(Socket** stream);
  Socket* kept_stream() const { return kept_stream_; }

  // Machine information: quota in kilobytes and encryption type (ENCRYPTION_*). The password is
  // sent only as its SHA-1 hex digest, as is the user name.
  int32_t GetMachineInfo(const std::string& user_name, const std::string& password,
                         const std::string& machine_id, const std::string& alias,
                         int64_t* quota_kb, int* encryption_type);
  int32_t SetMachineEncryption(const std::string& user_name, const std::string& password,
                               const std::string& machine_id, int encryption_type);
  // The latest client version from the web server's version file (0.0.0.0 when not listed).
  int32_t GetLatestVersion(ClientVersion* latest);
  // When the web server lists a newer client than this one: fetches its installer over TLS
  // from the update host (settings "UpdateHost"/"UpdatePort"; the same CA and host-name check),
  // checks its length against Content-Length and stores it in the Windows folder as
  // "zarn-a_b_c_d.exe" (written as ".tmp", then renamed). Returns the installer's Windows-form
  // path (also when it was already there), or "" (no update, or a failure, logged).
  // *version receives the latest version (a in bits 0-15 ... d in bits 48-63).
  std::string DownloadUpdate(uint64_t* version);

  const std::string& data_host() const { return data_host_; }
  int data_port() const { return data_port_; }
  bool data_ssl() const { return data_ssl_; }
  bool keep_alive() const { return keep_alive_; }

 private:
  // One GET on a fresh web-server stream; *body = what follows the headers.
  int32_t WebExchange(const std::string& request, bool body_required, std::string* body);
  int32_t FetchInstaller(const std::string& path, const std::string& temp_posix);

  std::string data_host_;
  int data_port_;
  bool data_ssl_;
  std::string web_host_;
  int web_port_;
  bool web_ssl_;
  bool keep_alive_;
  Socket* kept_stream_ = nullptr;  // owned
};

// Installer downloads larger than this are refused.
inline constexpr int64_t kMaxInstallerSize = 512LL * 1024 * 1024;

}  // namespace zarn
