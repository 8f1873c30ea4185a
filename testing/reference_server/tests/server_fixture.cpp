/*
 * Implements ServerTest and the helpers that build requests and speak the backup protocol by hand.
 * SetUp gives each test a fresh temporary folder, a server clock read from now_ and one account,
 * and StartServer can be called again after options_ change. Backup sends a compressed change
 * list, reads the requested digests, uploads twelve fragments per requested content made with the
 * plain encoder and reads one acknowledgement each, then sends DONE; Restore reads header lines
 * and contents until DONE, counting keepalive lines.
 */
#include "server_fixture.h"

#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plain_encoder.h"
#include "server/digest.h"

namespace zarn::refserver::testing {

void ServerTest::SetUp() {
  std::signal(SIGPIPE, SIG_IGN);  // the test client writes to peers that may have gone
  std::string base = std::filesystem::temp_directory_path().string() + "/zarn_refserver_XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  dir_ = base;
  options_.data_dir = dir_ + "/data";
  options_.cert_dir = dir_ + "/certs";
  options_.script_path = dir_ + "/script.txt";
  options_.downloads_dir = dir_ + "/downloads";
  // The server's own keepalive timer fires only while a rebuild outlasts it, which depends on
  // the machine's speed: kept out of reach here, so scripted keepalives are the only ones.
  options_.keepalive_ms = 24 * 3600 * 1000;
  // The server's clock reads now_, so a test sets the time by storing into it.
  options_.now = [this] { return now_.load(); };
  options_.log = nullptr;
  if (std::getenv("ZARN_REFSERVER_TEST_LOG") != nullptr) options_.log = stderr;
  StartServer();
  ASSERT_TRUE(server_->store().AddAccount(kUser, kPassword, -1, 2));
}

void ServerTest::TearDown() {
  // The server goes first, so it is no longer running in the folder being removed.
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ServerTest::StartServer() {
  server_.reset();
  server_ = std::make_unique<ReferenceServer>(options_);
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
}

std::unique_ptr<TestClient> ServerTest::Connect(int port, int timeout_ms) {
  auto client = std::make_unique<TestClient>();
  EXPECT_TRUE(client->Connect(port, options_.tls ? CaFile() : "", timeout_ms));
  return client;
}

std::string ServerTest::Credentials(const std::string& machine) const {
  // The user's and the password's Sha1Hex, then the machine id as given, joined by colons.
  return Sha1Hex(kUser) + ":" + Sha1Hex(kPassword) + ":" + machine;
}

std::string ServerTest::WebGet(const std::string& target, int port) {
  auto client = Connect(port == 0 ? server_->web_port() : port);
  client->Send("GET " + target + " HTTP/1.0\r\n\r\n");
  std::string reply = client->ReadToEnd();
  // The body is whatever follows the first blank line; a reply with no header end gives an empty
  // string.
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

void ServerTest::RegisterMachine(const std::string& machine) {
  EXPECT_EQ(WebGet("/client/machine_get_info?user=" + Sha1Hex(kUser) + "&password=" +
                   Sha1Hex(kPassword) + "&machineid=" + machine + "&alias=box"),
            "encryption:NOT SET\nquota:-1\n");
}

void ServerTest::WriteScript(const std::string& text) {
  // A new name and a rename, so the server always sees the change.
  static int counter = 0;
  // Each write gets its own temporary name and rename swaps the file in one step, so the script
  // path never holds half a script.
  std::string temp = options_.script_path + "." + std::to_string(++counter);
  std::ofstream(temp) << text;
  std::filesystem::rename(temp, options_.script_path);
}

FileToSend WholeFile(const std::string& path, const std::string& content, uint32_t modified) {
  FileToSend f{path, content, {}};
  f.version.modified_time = modified;
  // Creation time is set 100 seconds before modification; patch size -1 marks a whole file, while
  // Patch uses the patch's length and Deletion uses 0 with size -1 and kEmptyHash as digest.
  f.version.creation_time = modified - 100;
  f.version.size = static_cast<int64_t>(content.size());
  f.version.patch_size = -1;
  f.version.attributes = 0x20;
  return f;
}

FileToSend Patch(const std::string& path, const std::string& patch, int64_t new_size,
                 uint32_t modified) {
  FileToSend f{path, patch, {}};
  f.version.modified_time = modified;
  f.version.size = new_size;
  f.version.patch_size = static_cast<int64_t>(patch.size());
  f.version.attributes = 0x20;
  return f;
}

FileToSend Deletion(const std::string& path, uint32_t when) {
  FileToSend f{path, "", {}};
  f.version.modified_time = when;
  f.version.size = -1;
  f.version.patch_size = 0;
  f.version.digest = kEmptyHash;
  return f;
}

std::string ChangeListText(const std::string& user_text, const std::vector<FileToSend>& files) {
  // USER, the user text line if any, a blank line, FILES, then one path|version line per file; an
  // empty list gets one more blank line.
  std::string text = "USER\n";
  if (!user_text.empty()) text += user_text + "\n";
  text += "\nFILES\n";
  for (const FileToSend& f : files) text += f.path + "|" + f.version.Format() + "\n";
  if (files.empty()) text += "\n";
  return text;
}

std::string Compress(const std::string& text) {
  // Sized to compressBound, zlib's worst case, then cut to the length compress2 writes back.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

BackupOutcome ServerTest::Backup(TestClient& client, std::vector<FileToSend> files,
                                 const std::string& user_text) {
  // Digest and stored size are filled from the content here, so callers leave them unset;
  // deletions keep the kEmptyHash digest Deletion gave them.
  for (FileToSend& f : files) {
    if (f.version.IsDeletion()) continue;
    f.version.digest = Sha0Hex(f.content);
    f.version.stored_size = static_cast<int64_t>(f.content.size());
  }
  const std::string compressed = Compress(ChangeListText(user_text, files));
  // The command, client version and credentials, the compressed length, then the compressed bytes.
  client.Send("backup\n1.6.4.6:" + Credentials() + "\n" + std::to_string(compressed.size()) +
              "\n" + compressed);
  BackupOutcome outcome;
  outcome.first_line = client.ReadLine().value_or("<closed>");
  // Only a backuptime line is followed by a length and the newline-ended list of requested
  // digests; any other first line ends the outcome here.
  if (outcome.first_line.rfind("backuptime ", 0) != 0) return outcome;
  size_t length = std::stoul(client.ReadLine().value_or("0"));
  std::string list = client.ReadExact(length).value_or("");
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\n', start);
    outcome.requested.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& digest : outcome.requested) {
    const FileToSend* file = nullptr;
    for (const FileToSend& f : files) {
      if (f.version.digest == digest) file = &f;
    }
    // A requested digest matching no file stops the exchange without sending DONE.
    if (file == nullptr) return outcome;
    auto fragments = EncodeFragments(file->content);
    // All twelve fragments, each as index.digest, its length and its bytes, go out before the
    // single acknowledgement for that content is read.
    for (int i = 0; i < 12; ++i) {
      client.Send(std::to_string(i) + "." + digest + "\n" + std::to_string(fragments[i].size()) +
                  "\n" + fragments[i]);
    }
    auto ack = client.ReadLine();
    if (!ack) return outcome;
    outcome.acks.push_back(*ack);
    // An error:14 acknowledgement lets the batch go on; any other error line stops without sending
    // DONE.
    if (ack->rfind("error:", 0) == 0 && ack->rfind("error:14", 0) != 0) return outcome;
  }
  // DONE is sent only for a batch with files.
  if (!files.empty()) {
    client.Send("DONE\n");
    outcome.done_reply = client.ReadLine().value_or("<closed>");
  }
  return outcome;
}

std::map<std::string, std::pair<std::string, std::string>> ServerTest::Restore(
    TestClient& client, const std::vector<std::pair<uint32_t, std::string>>& items,
    int* keepalives) {
  std::string body;
  // The body is when and path lines in pairs; the final newline is dropped before its length is
  // sent.
  for (const auto& [when, path] : items) body += std::to_string(when) + "\n" + path + "\n";
  while (!body.empty() && body.back() == '\n') body.pop_back();
  client.Send("restore\n" + Credentials() + "\n" + std::to_string(body.size()) + "\n" + body);
  std::map<std::string, std::pair<std::string, std::string>> files;
  if (keepalives != nullptr) *keepalives = 0;
  for (;;) {
    auto line = client.ReadLine();
    if (!line) {
      // The "<closed>" and "<bad>" keys record an early close or a line without a bar, so tests
      // see them in the map.
      files["<closed>"] = {};
      return files;
    }
    if (*line == "keepalive") {
      if (keepalives != nullptr) ++*keepalives;
      continue;
    }
    if (*line == "DONE") return files;
    // Splitting at the last bar lets a path contain bars; the part after it is the timestamp.
    size_t bar = line->rfind('|');
    if (bar == std::string::npos) {
      files["<bad>"] = {*line, ""};
      return files;
    }
    size_t size = std::stoul(client.ReadLine().value_or("0"));
    // A content cut short is stored as "<short>".
    files[line->substr(0, bar)] = {line->substr(bar + 1), client.ReadExact(size).value_or("<short>")};
  }
}

}  // namespace zarn::refserver::testing
