// The web server's GET requests (machine information, encryption setting, latest version) and
// the update host's installer downloads. HTTP/1.0: one request per connection.
#include <filesystem>
#include <map>
#include <regex>

#include "server/connection.h"
#include "server/reference_server.h"

namespace zarn::refserver {
namespace {

// Returns the value of one hex digit in either case, or -1 for any other character; DecodeValue
// then leaves the escape as it stands.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a query value. Escapes of 0x80..0xFF stand for Latin-1 characters.
std::string DecodeValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int code = static_cast<unsigned char>(text[i]);
    // An escape needs two hex digits after the '%'; otherwise the '%' is kept as an ordinary
    // character.
    if (text[i] == '%' && i + 2 < text.size() &&
        HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      code = HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]);
      i += 2;
    } else if (text[i] == '+') {
      code = ' ';
    }
    // The output is UTF-8: every code from 0x80 upward, escaped or a raw byte, becomes two bytes,
    // so "%E9" gives 0xC3 0xA9.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Splits on '&' and maps each decoded name to its decoded value. A pair with no '=' maps to "",
// empty pairs from "&&" or a trailing '&' are skipped, and a later duplicate name replaces the
// earlier one. The loop runs up to start == size so that the last pair is read.
std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      values[DecodeValue(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : DecodeValue(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return values;
}

// Builds the headers and body as one string; Content-Length is the body's byte count.
std::string HttpResponse(const std::string& status, const std::string& type,
                         const std::string& body) {
  return "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Handles one request on one connection: Run reads the headers, picks a handler by listener kind
// and path, logs the outcome, and hands the reply to Send.
class WebSession {
 public:
  WebSession(ReferenceServer& server, Connection& connection, ListenerKind kind)
      : server_(server), store_(server.store()), conn_(connection), kind_(kind),
        peer_(connection.Peer()) {}

  void Run() {
    // Reads up to the blank line that ends the headers, taking at most 16384 bytes. With no value
    // back, there is no reply, only a log entry and a close.
    auto request = conn_.ReadUntil("\r\n\r\n", 16384);
    if (!request) {
      Log("incomplete request");
      conn_.Close();
      return;
    }
    std::string line = request->substr(0, request->find("\r\n"));
    std::string target;
    // Only a GET gives a target; any other method leaves the path empty and ends in a 404.
    // Example: "GET /client/machine_get_info?user=a HTTP/1.0" gives the target
    // "/client/machine_get_info?user=a".
    if (line.rfind("GET ", 0) == 0) target = line.substr(4, line.find(' ', 4) - 4);
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    auto q = ParseQuery(query);

    std::string name, response;
    if (kind_ == ListenerKind::kWeb && path == "/client/machine_get_info") {
      name = "machine_get_info";
      response = Text(MachineInfo(q));
    } else if (kind_ == ListenerKind::kWeb && path == "/client/machine_set_encryption") {
      name = "machine_set_encryption";
      response = Text(SetEncryption(q));
    } else if (kind_ == ListenerKind::kWeb && path == "/downloads/verinfo.txt") {
      name = "verinfo";
      response = Text(VersionInfo());
    } else if (kind_ == ListenerKind::kUpdate) {
      name = "installer";
      response = Installer(path);
    } else {
      name = "unknown";
      response = HttpResponse("404 Not Found", "text/plain", "not found\n");
    }
    // count is checked first so that logging does not add a machineid entry to q.
    Log("GET " + path + (q.count("machineid") ? " machine=" + q["machineid"] : "") + " -> " +
        response.substr(0, response.find("\r\n")) + " " + Summary(response));
    Send(name, response);
  }

 private:
  void Log(const std::string& text) {
    server_.Log(std::string(kind_ == ListenerKind::kWeb ? "web " : "update ") + peer_ + " " + text);
  }

  // Takes at most the first 60 body bytes and turns control characters into spaces, so the log
  // entry stays on one line.
  static std::string Summary(const std::string& response) {
    size_t body = response.find("\r\n\r\n");
    std::string text = body == std::string::npos ? "" : response.substr(body + 4, 60);
    for (char& c : text) {
      if (c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 32) c = ' ';
    }
    return "'" + text + "'";
  }

  static std::string Text(const std::string& body) {
    return HttpResponse("200 OK", "text/plain", body);
  }

  void Send(const std::string& name, const std::string& response) {
    // When the server's script holds an action for this request name, that action replaces or
    // disturbs the normal reply.
    auto action = server_.script().Take(name);
    if (!action) {
      conn_.WriteAll(response);
    } else {
      Log("script: " + name + " " + action->action);
      const std::string& a = action->action;
      // error and reply send their own text. split sends the same bytes in pieces governed by
      // number. cut sends the first half and aborts. silent sends nothing and waits for the client
      // to close. close aborts at once. Any other action sends the normal reply. The last four
      // cases return before Close.
      if (a == "error") {
        conn_.WriteAll(Text("ERROR: " + action->text));
      } else if (a == "reply") {
        conn_.WriteAll(Text(action->text));
      } else if (a == "split") {
        conn_.WriteSplit(response, static_cast<size_t>(action->number));
      } else if (a == "cut") {
        conn_.WriteAll(std::string_view(response).substr(0, response.size() / 2));
        conn_.Abort();
        return;
      } else if (a == "silent") {
        conn_.WaitForClose();
        return;
      } else if (a == "close") {
        conn_.Abort();
        return;
      } else {
        conn_.WriteAll(response);
      }
    }
    conn_.Close();
  }

  // Returns the reply body, or "" after filling `account` when the caller may go on.
  std::string CheckUser(std::map<std::string, std::string>& q, Account* account) {
    // q is taken by reference because operator[] adds empty entries for absent keys. The checks
    // run in the order user, password, machine id, then credentials, and the first failure becomes
    // the reply.
    if (q["user"].empty()) return "ERROR: NO USER SENT";
    if (q["password"].empty()) return "ERROR: NO PASSWORD SENT";
    if (q["machineid"].empty()) return "ERROR: NO MACHINE SENT";
    switch (store_.Authenticate(q["user"], q["password"], account)) {
      case AuthResult::kNoUser: return "ERROR: COULD NOT FIND USER";
      case AuthResult::kBadPassword: return "ERROR: INVALID PASSWORD";
      case AuthResult::kOk: break;
    }
    return "";
  }

  // Type 2 means no type has been chosen yet and is shown as NOT SET; 0 and 1 are sent as digits.
  static std::string EncryptionText(int type) {
    return type == 2 ? "NOT SET" : std::to_string(type);
  }

  // Registers an unknown machine under the account, as the client's first login expects.
  std::string MachineInfo(std::map<std::string, std::string>& q) {
    Account account;
    std::string refusal = CheckUser(q, &account);
    if (!refusal.empty()) return refusal;
    auto machine = store_.FindMachine(account.user_hash, q["machineid"]);
    // A new machine takes the alias from the query and the account's encryption type. An id that
    // IsSafeMachineId rejects, or a failed store write, refuses it.
    if (!machine) {
      Machine fresh{q["machineid"], q["alias"], account.encryption};
      if (!IsSafeMachineId(fresh.id) || !store_.PutMachine(account.user_hash, fresh)) {
        return "ERROR: MACHINE CREATION FAILED";
      }
      Log("registered machine " + fresh.id + " alias '" + fresh.alias + "'");
      machine = fresh;
    }
    // Example: a quota of 1024 and a machine of type 2 give "encryption:NOT SET\nquota:1024\n".
    return "encryption:" + EncryptionText(machine->encryption) + "\nquota:" +
           std::to_string(account.quota_kb) + "\n";
  }

  std::string SetEncryption(std::map<std::string, std::string>& q) {
    Account account;
    std::string refusal = CheckUser(q, &account);
    if (!refusal.empty()) return refusal;
    auto machine = store_.FindMachine(account.user_hash, q["machineid"]);
    if (!machine) return "ERROR: COULD NOT FIND MACHINE";
    const std::string& value = q["encryption"];
    // Only exactly "0", "1" or "2" pass, so value[0] below is a digit.
    if (value != "0" && value != "1" && value != "2") return "ERROR: NO ENCRYPTION SENT";
    int type = value[0] - '0';
    // A machine still at 2 may take any type. Once a type is set, only that same type is accepted,
    // so repeating a request succeeds while changing it fails. Example: stored 1, request 0 gives
    // ALREADY SET.
    if (machine->encryption != 2 && machine->encryption != type) return "ERROR: ENCRYPTION ALREADY SET";
    machine->encryption = type;
    if (!store_.PutMachine(account.user_hash, *machine)) return "ERROR: MACHINE CREATION FAILED";
    return "OK";
  }

  std::string VersionInfo() {
    const std::string& dir = server_.options().downloads_dir;
    if (!dir.empty()) {
      // A verinfo.txt in the downloads folder is sent as it stands; the reply below is built only
      // when there is none.
      if (auto text = ReadWholeFile(dir + "/verinfo.txt")) return *text;
    }
    std::string v = server_.options().latest_version;
    std::string file = "zarn-" + v + ".exe";
    for (char& ch : file) {
      if (ch == '.' && &ch < &file.back() - 3) ch = '_';
    }
    return "verinfo\nlatest:" + v + "\ninstaller:" + file + "\n";
  }

  std::string Installer(const std::string& path) {
    // The pattern admits only the fixed prefix, four digit groups and ".exe", so the captured name
    // holds no path separator when it is joined to the folder.
    static const std::regex kName("/downloads/(zarn-[0-9]+_[0-9]+_[0-9]+_[0-9]+\\.exe)");
    std::smatch match;
    const std::string& dir = server_.options().downloads_dir;
    if (!dir.empty() && std::regex_match(path, match, kName)) {
      if (auto bytes = ReadWholeFile(dir + "/" + match[1].str())) {
        return HttpResponse("200 OK", "application/octet-stream", *bytes);
      }
    }
    // No downloads folder, an unmatched name or an unreadable file each give 404.
    return HttpResponse("404 Not Found", "text/plain", "not found\n");
  }

  ReferenceServer& server_;
  AccountStore& store_;
  Connection& conn_;
  ListenerKind kind_;
  // The peer address, read once at construction and put before each log line.
  std::string peer_;
};

}  // namespace

// Each connection gets its own session object, which serves one request.
void ServeWebSession(ReferenceServer& server, Connection& connection, ListenerKind kind) {
  WebSession(server, connection, kind).Run();
}

}  // namespace zarn::refserver
