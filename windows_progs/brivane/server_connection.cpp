/*
 * Talks to the service's servers over plain or TLS sockets: a data stream that may be kept open
 * and reused across exchanges, one-shot HTTP/1.0 requests to the web host that return the reply
 * body, and the download of a newer client installer. Every exchange opens its socket through
 * OpenStream and gives it back through ReleaseStream, which is also what guards the kept data
 * stream. WebExchange refuses any reply it cannot prove whole, and the machine, encryption and
 * version queries build on it and parse its body. DownloadUpdate asks for the latest version and
 * then fetches the installer through FetchInstaller. A pending thread stop turns failures into
 * RESULT_CANCELLED.
 */
#include "brivane/server_connection.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "brivane/reply_reader.h"
#include "core/server_settings.h"
#include "brivane/socket.h"
#include "brivane/ssl_socket.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"
#include "core/worker_thread.h"
#include "platform/system_root.h"

namespace zarn {
namespace {

// The user name and password go in as their Sha1Hex form and the alias through EscapeUri, so these
// printf templates take only prepared text.
constexpr const char* MachineInfoRequest =
    "GET /client/machine_get_info?user=%s&password=%s&machineid=%s&alias=%s HTTP/1.0\r\n\r\n";
constexpr const char* SetEncryptionRequest =
    "GET /client/machine_set_encryption?user=%s&password=%s&machineid=%s&encryption=%d "
    "HTTP/1.0\r\n\r\n";
constexpr const char* VersionInfoRequest = "GET /downloads/verinfo.txt HTTP/1.0\r\n\r\n";
constexpr const char* InstallerDownload = "/downloads/zarn-%d_%d_%d_%d.exe";
constexpr const char* UpdateInstaller = "zarn-%d_%d_%d_%d.exe";

// Two full receives (16384 bytes) already pass kMaxWebReply, so a web reply is refused as too long
// after at most two reads of kWebReceiveSize.
constexpr size_t kWebReceiveSize = 8192;
constexpr size_t kMaxWebReply = 16383;
constexpr size_t kMaxHeaderLines = 100;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures first and then formats, so the text may be of any length; the va_copy is needed because
// a va_list can be walked only once. A negative length (a format error) or a zero length gives an
// empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    out.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(args);
  return out;
}

// A failure while a stop is pending is reported as the cancellation it is.
int32_t Outcome(int32_t result) { return ThreadShouldStop() ? RESULT_CANCELLED : result; }

// Only the text is lower-cased, so the prefix must be given in lower case, as every caller here
// does.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Decimal digits only (optional surrounding blanks); false on anything else or overflow.
bool ParseContentLength(std::string_view text, int64_t* out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // At most 18 digits, so even eighteen nines (about 1e18) stays below the int64 limit of about
  // 9.2e18 and the loop cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// The Content-Length of a reply's status line and headers: -1 when there is none, nullopt when
// it is unreadable or given twice with different values.
std::optional<int64_t> ReplyContentLength(std::string_view head) {
  int64_t length = -1;
  // The head passed in stops before the blank line, so the last header has no line end of its own
  // and runs to npos.
  size_t pos = head.find("\r\n");  // the status line is not a header
  while (pos != std::string_view::npos) {
    pos += 2;
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next == std::string_view::npos ? next : next - pos);
    if (StartsWithNoCase(line, "content-length:")) {
      int64_t value = 0;
      // A repeated header is accepted when it repeats the same value: "Content-Length: 12" twice
      // gives 12, while 12 and then 13 gives nullopt.
      if (!ParseContentLength(line.substr(15), &value) || (length >= 0 && length != value)) {
        return std::nullopt;
      }
      length = value;
    }
    pos = next;
  }
  return length;
}

}  // namespace

ServerConnection::ServerConnection(std::string data_host, int data_port, bool data_ssl,
                                   std::string web_host, int web_port, bool web_ssl,
                                   bool keep_alive)
    : data_host_(std::move(data_host)),
      data_port_(data_port),
      data_ssl_(data_ssl),
      web_host_(std::move(web_host)),
      web_port_(web_port),
      web_ssl_(web_ssl),
      keep_alive_(keep_alive) {}

ServerConnection::~ServerConnection() { ReleaseStream(&kept_stream_, true); }

// Both the data and web streams use TLS, and the data stream is kept open between exchanges.
std::unique_ptr<ServerConnection> ServerConnection::FromSettings() {
  ServerSettings s = ReadServerSettings();
  return std::make_unique<ServerConnection>(s.data_host, s.data_port, true, s.web_host,
                                            s.web_port, true, true);
}

// On RESULT_OK the caller owns *stream and must hand it to ReleaseStream. On failure the socket is
// deleted here and *stream stays null. A rejected certificate is reported apart from other connect
// failures so that callers can stop instead of retrying.
int32_t ServerConnection::OpenStream(const std::string& host, int port, bool ssl,
                                     Socket** stream) {
  *stream = nullptr;
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  Socket* s = ssl ? new SslSocket() : new Socket();
  if (s->Connect(host, port)) {
    *stream = s;
    return RESULT_OK;
  }
  bool rejected = s->state() == SOCKET_STATE_CERT_REJECTED;
  delete s;
  return Outcome(rejected ? RESULT_CERTIFICATE_REJECTED : RESULT_CONNECT_FAILED);
}

// A caller's slot that holds the kept stream is left alone unless force is set; with force the
// connection forgets the kept stream too, so it is never used after deletion. The destructor
// passes &kept_stream_ itself, which always closes it.
void ServerConnection::ReleaseStream(Socket** slot, bool force) {
  if (slot == nullptr || *slot == nullptr) return;
  if (*slot == kept_stream_ && slot != &kept_stream_) {
    if (!force) return;
    kept_stream_ = nullptr;
  }
  Socket* s = *slot;
  *slot = nullptr;
  if (s->state() == SOCKET_STATE_CONNECTED) s->Close();
  delete s;
}

int32_t ServerConnection::OpenDataStream(Socket** stream) {
  *stream = nullptr;
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  // A kept stream is handed out as it is, with no check that it still works; a caller who sees it
  // fail releases it with force so that the next call connects anew.
  if (kept_stream_ != nullptr) {
    *stream = kept_stream_;
    return RESULT_OK;
  }
  int32_t result = OpenStream(data_host_, data_port_, data_ssl_, stream);
  // Without keep-alive each data exchange gets a fresh stream that its caller alone owns.
  if (result == RESULT_OK && keep_alive_) kept_stream_ = *stream;
  return result;
}

int32_t ServerConnection::WebExchange(const std::string& request, bool body_required,
                                      std::string* body) {
  body->clear();
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  Socket* stream = nullptr;
  int32_t result = OpenStream(web_host_, web_port_, web_ssl_, &stream);
  if (result != RESULT_OK) return result;
  if (!stream->Send(request.data(), request.size())) {
    ReleaseStream(&stream, true);
    return Outcome(RESULT_SEND_FAILED);
  }
  std::string reply;
  bool too_long = false;
  bool ended = false;  // the server ended the reply itself (a TLS close notification)
  std::vector<char> buffer(kWebReceiveSize);
  // Recv failing ends the read like the end of the stream, but only a zero-byte receive marks the
  // reply as ended by the server; that difference decides below whether a reply without a length
  // is trusted.
  for (;;) {
    size_t size = buffer.size();
    if (!stream->Recv(buffer.data(), &size)) break;
    if (size == 0) {
      ended = true;
      break;
    }
    reply.append(buffer.data(), size);
    if (reply.size() > kMaxWebReply) {
      too_long = true;
      break;
    }
  }
  if (ThreadShouldStop()) {
    ReleaseStream(&stream, true);
    return RESULT_CANCELLED;
  }
  size_t end = reply.find("\r\n\r\n");
  if (too_long || end == std::string::npos) {
    ReleaseStream(&stream, true);
    return RESULT_BAD_REPLY;
  }
  // What follows the blank line is the body; bytes past an announced Content-Length are dropped
  // below.
  std::string_view received = std::string_view(reply).substr(end + 4);
  // A reply cut off on the way must never pass for a whole one: it is whole when it carries
  // its announced length, or, without one, when the server ended the stream properly (plain
  // TCP has no such end to tell, so there the end of the stream is taken as it comes).
  const std::optional<int64_t> length = ReplyContentLength(std::string_view(reply).substr(0, end));
  if (!length) {
    ReleaseStream(&stream, true);
    return RESULT_BAD_REPLY;
  }
  if (*length >= 0) {
    // Fewer bytes than announced means the stream broke mid-reply, reported as a receive failure
    // so that callers treat it like other network trouble.
    if (static_cast<int64_t>(received.size()) < *length) {
      ReleaseStream(&stream, true);
      return Outcome(RESULT_RECEIVE_FAILED);
    }
    received = received.substr(0, static_cast<size_t>(*length));
  } else if (web_ssl_ && !ended) {
    ReleaseStream(&stream, true);
    return Outcome(RESULT_RECEIVE_FAILED);
  }
  if (body_required && received.empty()) {
    ReleaseStream(&stream, true);
    return RESULT_BAD_REPLY;
  }
  *body = std::string(received);
  // The web stream is never the kept one, so even this unforced release closes and deletes it.
  ReleaseStream(&stream, false);
  return RESULT_OK;
}

int32_t ServerConnection::GetMachineInfo(const std::string& user_name,
                                         const std::string& password,
                                         const std::string& machine_id, const std::string& alias,
                                         int64_t* quota_kb, int* encryption_type) {
  std::string request = Format(MachineInfoRequest, Sha1Hex(user_name).c_str(),
                               Sha1Hex(password).c_str(), machine_id.c_str(),
                               EscapeUri(alias).c_str());
  std::string body;
  int32_t result = WebExchange(request, true, &body);
  if (result != RESULT_OK) return result;
  // Outcome is applied again because a stop may have arrived while the body was being parsed.
  return Outcome(ParseMachineInfoBody(body, quota_kb, encryption_type));
}

int32_t ServerConnection::SetMachineEncryption(const std::string& user_name,
                                               const std::string& password,
                                               const std::string& machine_id,
                                               int encryption_type) {
  std::string request = Format(SetEncryptionRequest, Sha1Hex(user_name).c_str(),
                               Sha1Hex(password).c_str(), machine_id.c_str(), encryption_type);
  std::string body;
  int32_t result = WebExchange(request, true, &body);
  if (result != RESULT_OK) return result;
  return Outcome(ParseServerReply(body));
}

// The version is reset first so that a failed query never leaves an earlier value behind.
int32_t ServerConnection::GetLatestVersion(ClientVersion* latest) {
  *latest = ClientVersion{};
  std::string body;
  int32_t result = WebExchange(VersionInfoRequest, false, &body);
  if (result != RESULT_OK) return result;
  return Outcome(ParseVersionInfoBody(body, latest));
}

int32_t ServerConnection::FetchInstaller(const std::string& path, const std::string& temp_posix) {
  ServerSettings settings = ReadServerSettings();
  std::error_code ec;
  // Removing first makes fopen create a new file rather than truncate one that is already open
  // elsewhere.
  std::filesystem::remove(temp_posix, ec);  // never reuse a file someone else may hold open
  std::FILE* file = std::fopen(temp_posix.c_str(), "w+b");
  if (file == nullptr) {
    LogError("Failed to open output file for update");
    // File errors are reported as -1, apart from the RESULT_ codes; an HTTP status other than 200
    // comes back as the status number itself, such as 404.
    return -1;
  }
  // A program that will be run must not be writable by anyone but its owner (root); the user's
  // status program runs it, so it may be read and run by all (mode 0755).
  using std::filesystem::perms;
  std::filesystem::permissions(temp_posix,
                               perms::owner_all | perms::group_read | perms::group_exec |
                                   perms::others_read | perms::others_exec,
                               ec);
  Socket* stream = nullptr;
  int32_t result =
      OpenStream(settings.update_host, settings.update_port, true, &stream);
  std::string request;
  if (result == RESULT_OK) {
    // Unlike the web requests, this one names its Host.
    request = "GET " + path + " HTTP/1.0\r\nHost: " + settings.update_host + "\r\n\r\n";
    if (!stream->Send(request.data(), request.size())) result = Outcome(RESULT_SEND_FAILED);
  }
  int64_t length = -1;
  if (result == RESULT_OK) {
    ReplyReader reader(*stream);
    std::string line;
    result = reader.ReadLine(&line, 8192);
    int status = 0;
    if (result == RESULT_OK) {
      // "HTTP/1.x 200 OK"
      size_t space = line.find(' ');
      if (!StartsWithNoCase(line, "http/") || space == std::string::npos ||
          std::sscanf(line.c_str() + space + 1, "%d", &status) != 1) {
        result = RESULT_BAD_REPLY;
      } else if (status != 200) {
        result = status;
      }
    }
    // The counter is checked before each read, so a head with no blank line within 101 header
    // lines is refused.
    for (size_t lines = 0; result == RESULT_OK; ++lines) {
      if (lines > kMaxHeaderLines) {
        result = RESULT_BAD_REPLY;
        break;
      }
      result = reader.ReadLine(&line, 8192);
      if (result != RESULT_OK) break;
      // ReadLine leaves the carriage return on the line; it is stripped so that the blank line
      // ending the head shows up as empty.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      if (StartsWithNoCase(line, "content-length:")) {
        int64_t value = 0;
        if (!ParseContentLength(std::string_view(line).substr(15), &value) ||
            (length >= 0 && length != value)) {
          result = RESULT_BAD_REPLY;
        }
        length = value;
      }
    }
    // Without a length a cut-off download could not be told from a whole one.
    if (result == RESULT_OK && (length < 0 || length > kMaxInstallerSize)) {
      result = RESULT_BAD_REPLY;
    }
    int64_t remaining = length;
    // Bytes the reader already buffered while reading the head are written first; Fill is called
    // only once the buffer is empty. Bytes past the announced length are never written.
    while (result == RESULT_OK && remaining > 0) {
      if (reader.Buffered().empty()) {
        result = Outcome(reader.Fill());
        if (result != RESULT_OK) break;
      }
      std::string_view piece = reader.Buffered();
      size_t take = static_cast<int64_t>(piece.size()) < remaining ? piece.size()
                                                                  : static_cast<size_t>(remaining);
      // A short write sets -1 but still consumes what was taken; the loop ends at its next check.
      if (std::fwrite(piece.data(), 1, take, file) != take) result = -1;
      reader.Consume(take);
      remaining -= static_cast<int64_t>(take);
    }
  }
  ReleaseStream(&stream, true);
  // A failing close counts only when nothing failed before, so the first error is the one
  // reported.
  if (std::fclose(file) != 0 && result == RESULT_OK) result = -1;
  if (result != RESULT_OK) LogError("Failed to retrieve update file: %d", result);
  return result;
}

std::string ServerConnection::DownloadUpdate(uint64_t* version) {
  *version = 0;
  ClientVersion own = GetClientVersion();
  ClientVersion latest;
  int32_t result = GetLatestVersion(&latest);
  if (result != RESULT_OK) {
    LogError("Failed to determine latest client version: %d", result);
    return std::string();
  }
  *version = PackClientVersion(latest);
  if (!IsNewerVersion(latest, own)) {
    LogMessage("Running latest client version");
    return std::string();
  }
  LogWarning("Latest client version is %d.%d.%d.%d", latest.a, latest.b, latest.c, latest.d);
  std::string name = Format(UpdateInstaller, latest.a, latest.b, latest.c, latest.d);
  std::string target_posix = platform::WindowsFolder() + "/" + name;
  std::string target = GetFilterListPath(1) + "\\" + name;
  std::error_code ec;
  // symlink_status does not follow links, so only a real file already at the target counts as a
  // finished earlier download.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target_posix, ec))) {
    return target;
  }
  // Downloading to a side name and renaming afterwards means the target name only ever holds a
  // complete installer; any failure removes the partial file.
  std::string temp_posix = target_posix + ".tmp";
  if (FetchInstaller(Format(InstallerDownload, latest.a, latest.b, latest.c, latest.d),
                     temp_posix) != RESULT_OK) {
    std::filesystem::remove(temp_posix, ec);
    return std::string();
  }
  std::filesystem::rename(temp_posix, target_posix, ec);
  if (ec) {
    LogError("Failed to rename update file: %s", ec.message().c_str());
    std::filesystem::remove(temp_posix, ec);
    return std::string();
  }
  // The caller gets the path built from GetFilterListPath(1) and the installer name; an empty
  // string means no installer is ready.
  return target;
}

}  // namespace zarn
