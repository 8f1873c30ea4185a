/*
 * Drives the in-process server through ServerTest, speaking its protocol by hand, and compares
 * exact reply lines, manifest text and restored bytes. Expected manifest hashes are rebuilt here
 * with OpenSSL's SHA-1 and fragments come from the plain encoder, so neither depends on the
 * server's own code. Some tests change options_ and call StartServer again partway through, or
 * rewrite the failure script with WriteScript, whose rules then shape the replies to later
 * commands. Ask sends one command with its credentials line and returns the single reply line.
 */
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>

#include "server/digest.h"
#include "server/fragment_decoder.h"
#include "plain_encoder.h"
#include "server_fixture.h"

namespace zarn::refserver::testing {
namespace {

std::string Sha1Of(const std::string& bytes) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return ToHex(out, sizeof out);
}

// Returns "<closed>" when the connection ends before a reply line arrives.
std::string Ask(TestClient& client, const std::string& command, const std::string& credentials) {
  client.Send(command + "\n" + credentials + "\n");
  return client.ReadLine().value_or("<closed>");
}

TEST_F(ServerTest, DataCommandsCheckAccountAndMachine) {
  const std::string user = Sha1Hex(kUser), pass = Sha1Hex(kPassword);
  auto client = ConnectData();
  // The data listener's default certificate verifies against the test CA and names localhost.
  EXPECT_EQ(client->verify_result(), X509_V_OK);
  EXPECT_EQ(client->PeerCommonName(), "localhost");
  // Before registration the right account gets error:13 from both manifest commands, a wrong
  // password error:4 and an unknown user error:3, while user_spaceused already answers 0.
  struct Case {
    std::string command, credentials, reply;
  } before[] = {
      {"manifest_hash2", user + ":" + pass + ":" + kMachine, "error:13"},
      {"manifest", user + ":" + pass + ":" + kMachine, "error:13"},
      {"manifest_hash2", user + ":" + Sha1Hex("wrong") + ":" + kMachine, "error:4"},
      {"manifest_hash2", Sha1Hex("nobody") + ":" + pass + ":" + kMachine, "error:3"},
      {"user_spaceused", user + ":" + pass + ":" + kMachine, "0"},
  };
  // One kept connection serves every command in turn.
  for (const Case& c : before) EXPECT_EQ(Ask(*client, c.command, c.credentials), c.reply) << c.command;
  RegisterMachine();
  // Once registered, a machine with no backup yet gets error:7.
  EXPECT_EQ(Ask(*client, "manifest_hash2", Credentials()), "error:7");
  EXPECT_EQ(Ask(*client, "manifest", Credentials()), "error:7");
}

TEST_F(ServerTest, ListenersPresentTheChosenCertificate) {
  struct Case {
    const char* kind;
    long verify;
    const char* common_name;
  } cases[] = {
      {"server", X509_V_OK, "localhost"},
      {"otherhost", X509_V_OK, "otherhost.invalid"},
      {"wrongcase", X509_V_OK, "LOCALHOST"},
      {"expired", X509_V_ERR_CERT_HAS_EXPIRED, "localhost"},
      {"notyetvalid", X509_V_ERR_CERT_NOT_YET_VALID, "localhost"},
      {"untrusted", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "localhost"},
  };
  // Each certificate kind restarts the server, and all three listeners must present the same one:
  // expired, not-yet-valid and untrusted fail verification with their own errors, while otherhost
  // and wrongcase verify but carry another common name.
  for (const Case& c : cases) {
    options_.cert_kind = c.kind;
    StartServer();
    for (int port : {server_->data_port(), server_->web_port(), server_->update_port()}) {
      auto client = Connect(port);
      EXPECT_EQ(client->verify_result(), c.verify) << c.kind;
      EXPECT_EQ(client->PeerCommonName(), c.common_name) << c.kind;
    }
  }
}

TEST_F(ServerTest, PlainListenersWithoutTls) {
  options_.tls = false;
  StartServer();
  // With TLS off, Connect passes no CA file and the plain listener answers the same command.
  auto client = ConnectData();
  EXPECT_EQ(Ask(*client, "user_spaceused", Credentials()), "0");
}

TEST_F(ServerTest, WebRequests) {
  const std::string auth = "user=" + Sha1Hex(kUser) + "&password=" + Sha1Hex(kPassword);
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/client/machine_set_encryption?" + auth + "&machineid=m2&encryption=1",
       "ERROR: COULD NOT FIND MACHINE"},
      {"/client/machine_get_info?" + auth + "&machineid=m2&alias=caf%e9%20box",
       "encryption:NOT SET\nquota:-1\n"},
      {"/client/machine_set_encryption?" + auth + "&machineid=m2&encryption=1", "OK"},
      {"/client/machine_get_info?" + auth + "&machineid=m2&alias=x", "encryption:1\nquota:-1\n"},
      {"/client/machine_set_encryption?" + auth + "&machineid=m2&encryption=1", "OK"},
      {"/client/machine_set_encryption?" + auth + "&machineid=m2&encryption=0",
       "ERROR: ENCRYPTION ALREADY SET"},
      {"/client/machine_get_info?user=" + Sha1Hex(kUser) + "&password=" + Sha1Hex("no") +
           "&machineid=m2&alias=x",
       "ERROR: INVALID PASSWORD"},
      {"/client/machine_get_info?user=" + Sha1Hex("nobody") + "&password=x&machineid=m2&alias=x",
       "ERROR: COULD NOT FIND USER"},
      {"/client/machine_get_info?password=x&machineid=m2", "ERROR: NO USER SENT"},
      {"/client/machine_get_info?" + auth + "&alias=x", "ERROR: NO MACHINE SENT"},
      {"/client/machine_get_info?" + auth + "&machineid=..%2fescape", "ERROR: MACHINE CREATION FAILED"},
      {"/downloads/verinfo.txt", "verinfo\nlatest:1.6.4.6\ninstaller:zarn-1_6_4_6.exe\n"},
  };
  // Order matters: setting encryption on m2 fails until machine_get_info creates it, and the same
  // value set again is accepted while a change is refused. The alias caf%e9%20box is
  // percent-decoded and stored as UTF-8, and ..%2fescape is refused as a machine name.
  for (const Case& c : cases) EXPECT_EQ(WebGet(c.target), c.body) << c.target;
  auto machine = server_->store().FindMachine(Sha1Hex(kUser), "m2");
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->alias, "caf\xc3\xa9 box");
}

TEST_F(ServerTest, UpdateHostServesOnlyVersionNamedInstallers) {
  std::filesystem::create_directories(options_.downloads_dir);
  std::ofstream(options_.downloads_dir + "/zarn-1_6_10_0.exe") << "MZ installer bytes";
  std::ofstream(options_.downloads_dir + "/other.exe") << "no";
  // Only an existing file named like the installer pattern is served; other.exe exists but is
  // refused, and an absent version is not found.
  EXPECT_EQ(WebGet("/downloads/zarn-1_6_10_0.exe", server_->update_port()), "MZ installer bytes");
  EXPECT_EQ(WebGet("/downloads/other.exe", server_->update_port()), "not found\n");
  EXPECT_EQ(WebGet("/downloads/zarn-1_6_9_0.exe", server_->update_port()), "not found\n");
}

TEST_F(ServerTest, BackupThenRestoreAcrossWholeFilesPatchesAndDeletions) {
  RegisterMachine();
  auto client = ConnectData();
  const std::string report(10000, 'r'), readme = "hello\n";
  // Two paths with the same content are asked for once; a new machine starts its hash chain
  // from the hash of empty input.
  auto first = Backup(*client, {WholeFile("C:\\x\\report.doc", report, 1000),
                                WholeFile("C:\\x\\copy.doc", report, 1001),
                                WholeFile("C:\\x\\README", readme, 1002)});
  // The backup time is the fixture's now_.
  EXPECT_EQ(first.first_line, "backuptime 1700000000");
  // report.doc and copy.doc share a digest, so two contents are requested, in first-seen order,
  // and each gets an ack.
  EXPECT_EQ(first.requested, (std::vector<std::string>{Sha0Hex(report), Sha0Hex(readme)}));
  EXPECT_EQ(first.acks, (std::vector<std::string>{"ack", "ack"}));
  EXPECT_EQ(first.done_reply, "OK");
  // All three paths are new, so all follow kEmptyHash in the first list, in batch order.
  std::string hash = Sha1Of(std::string(kEmptyHash) + "C:\\x\\report.doc" + Sha0Hex(report) +
                            "C:\\x\\copy.doc" + Sha0Hex(report) + "C:\\x\\README" + Sha0Hex(readme));
  EXPECT_EQ(Ask(*client, "manifest_hash2", Credentials()), hash);
  // The stored bytes are the shared report's 10000 counted once plus README's 6.
  EXPECT_EQ(Ask(*client, "user_spaceused", Credentials()), "10");  // 10006 bytes

  client->Send("manifest\n" + Credentials() + "\n");
  size_t length = std::stoul(client->ReadLine().value_or("0"));
  std::string text = client->ReadExact(length).value_or("");
  EXPECT_NE(text.find("USER\nUSERS|alice\n_hash|" + hash + "\n\n\nFILES\n"), std::string::npos);
  // README's line carries the backup time from now_, the modified time 1002 and creation time 902
  // that WholeFile set, its size 6 and its digest.
  EXPECT_NE(text.find("C:\\x\\README\n1700000000:1002:902:6:-1:" + Sha0Hex(readme) + ":6:40\n\n"),
            std::string::npos);

  // A patch of blocks 0 and 2 and a deletion; the known paths go to the second hash list.
  now_ = 1700000500;
  // The patch writes PPPP at 0 and eight q's at 8192, then sets the size to 10004; resize likewise
  // pads bytes 10000 to 10003 with zeros, so patched is the expected result.
  const std::string patch = "3\n0:0:4\n8192:0:8\n10004:2:0\nPPPPqqqqqqqq";
  std::string patched = report;
  patched.replace(0, 4, "PPPP");
  patched.replace(8192, 8, "qqqqqqqq");
  patched.resize(10004);
  auto second = Backup(*client, {Deletion("C:\\x\\copy.doc", 1700000400),
                                 Patch("C:\\x\\report.doc", patch, 10004, 2000),
                                 WholeFile("C:\\y\\new.txt", "new", 2001)});
  // The deletion requests nothing, and the patch is requested by the digest of the patch text, not
  // of the rebuilt file.
  EXPECT_EQ(second.requested, (std::vector<std::string>{Sha0Hex(patch), Sha0Hex("new")}));
  EXPECT_EQ(second.acks, (std::vector<std::string>{"ack", "ack"}));
  EXPECT_EQ(second.done_reply, "OK");
  // new.txt is the only fresh path; copy.doc with kEmptyHash and report.doc with the patch's
  // digest follow as known, in batch order.
  hash = Sha1Of(hash + "C:\\y\\new.txt" + Sha0Hex("new") + "C:\\x\\copy.doc" + kEmptyHash +
                "C:\\x\\report.doc" + Sha0Hex(patch));
  EXPECT_EQ(Ask(*client, "manifest_hash2", Credentials()), hash);

  int keepalives = 0;
  auto files = Restore(*client,
                       {{0, "C:\\x\\report.doc"},
                        {1700000000, "C:\\x\\report.doc"},  // duplicates keep the last answer
                        {0, "C:\\x\\copy.doc"},            // deleted now: not sent
                        {1700000000, "C:\\x\\README"},
                        {0, "C:\\unknown"}},
                       &keepalives);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["C:\\x\\report.doc"], std::make_pair(std::string("1000"), report));
  EXPECT_EQ(files["C:\\x\\README"], std::make_pair(std::string("1002"), readme));

  files = Restore(*client, {{0, "C:\\x\\report.doc"}, {1700000000, "C:\\x\\copy.doc"}});
  // At time 0 report.doc now comes back patched with modified time 2000, while copy.doc at the
  // first backup time still gives its first version.
  EXPECT_EQ(files["C:\\x\\report.doc"], std::make_pair(std::string("2000"), patched));
  EXPECT_EQ(files["C:\\x\\copy.doc"], std::make_pair(std::string("1001"), report));
}

TEST_F(ServerTest, RestoreRebuildsFromAnyNineFragments) {
  RegisterMachine();
  auto client = ConnectData();
  // Varied bytes over several of the stretches the server reads at a time, and a short end.
  std::string content(2 * 9 * 65536 + 6000, '\0');
  // The content is 2 * 9 * 65536 + 6000 = 1185648 bytes, filled so neighbouring bytes differ.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  ASSERT_EQ(Backup(*client, {WholeFile("C:\\f", content, 5)}).done_reply, "OK");
  EXPECT_TRUE(Restore(*client, {{0, "C:\\f"}})["C:\\f"].second == content);  // data copied
  AccountStore& store = server_->store();
  const std::string user = Sha1Hex(kUser), digest = Sha0Hex(content);
  int64_t stored_size = -1;
  auto fragments = store.LoadFragments(user, digest, &stored_size);
  ASSERT_TRUE(fragments.has_value());
  // Dropping fragments 0, 5 and 11 leaves nine of twelve, still enough to rebuild.
  for (int i : {0, 5, 11}) fragments->erase(i);
  ASSERT_TRUE(store.StoreFragments(user, digest, stored_size, *fragments));
  EXPECT_TRUE(Restore(*client, {{0, "C:\\f"}})["C:\\f"].second == content);
  (*fragments)[1].pop_back();
  // Fragment 1 was shortened by one byte: the restore skips the file and still ends with DONE, so
  // nothing comes back.
  ASSERT_TRUE(store.StoreFragments(user, digest, stored_size, *fragments));
  EXPECT_TRUE(Restore(*client, {{0, "C:\\f"}}).empty());  // mis-sized: skipped, then DONE
  fragments->erase(1);
  // Without fragment 1 only eight remain, one fewer than a rebuild needs.
  ASSERT_TRUE(store.StoreFragments(user, digest, stored_size, *fragments));
  EXPECT_TRUE(Restore(*client, {{0, "C:\\f"}}).empty());  // eight left
}

TEST_F(ServerTest, BackupRefusals) {
  RegisterMachine();
  auto client = ConnectData();
  ASSERT_EQ(Backup(*client, {WholeFile("C:\\base", "0123456789abcdef", 1)}).done_reply, "OK");
  const std::string hash = Ask(*client, "manifest_hash2", Credentials());

  // A patch for a path without a live version names the path; nothing is committed.
  auto outcome = Backup(*client, {Patch("C:\\nothing", "1\n3:2:0\n", 3, 2)});
  // A patch for a path with no live version is refused in the first line naming it, and the hash
  // stays put.
  EXPECT_EQ(outcome.first_line, "error:5 C:\\nothing");
  EXPECT_EQ(Ask(*client, "manifest_hash2", Credentials()), hash);

  // A patch that does not fit its base is refused in its acknowledgement; the batch commits.
  outcome = Backup(*client, {Patch("C:\\base", "2\n0:0:4\n16:2:0\nABC", 16, 3),
                             WholeFile("C:\\other", "other", 3)});
  // The patch's header promises 4 data bytes but only ABC follows, so it is refused with error:14
  // in its ack while C:\other commits; the hash moves but C:\base keeps its content.
  EXPECT_EQ(outcome.acks, (std::vector<std::string>{"error:14 C:\\base", "ack"}));
  EXPECT_EQ(outcome.done_reply, "OK");
  EXPECT_NE(Ask(*client, "manifest_hash2", Credentials()), hash);
  EXPECT_EQ(Restore(*client, {{0, "C:\\base"}})["C:\\base"].second, "0123456789abcdef");

  // Fragments that do not rebuild the announced digest end the session after the refusal.
  const std::string compressed =
      Compress(ChangeListText("", {[] {
                 // The announced digest is of "lies!" but the fragments encode "truth"; sending by
                 // hand keeps Backup from recomputing the digest.
                 FileToSend f = WholeFile("C:\\liar", "truth", 4);
                 f.version.digest = Sha0Hex("lies!");
                 f.version.stored_size = 5;
                 return f;
               }()}));
  client->Send("backup\n1.6.4.6:" + Credentials() + "\n" + std::to_string(compressed.size()) + "\n" +
               compressed);
  ASSERT_EQ(client->ReadLine().value_or("").rfind("backuptime", 0), 0u);
  // Skips the length line and the list, which holds one digest line.
  client->ReadLine();
  client->ReadLine();
  auto fragments = EncodeFragments("truth");
  for (int i = 0; i < 12; ++i) {
    // Each fragment is one byte: "truth" is 5 bytes, so a piece is (5 + 8) / 9 = 1.
    client->Send(std::to_string(i) + "." + Sha0Hex("lies!") + "\n1\n" + fragments[i]);
  }
  // The refusal names the path, then the server closes the connection.
  EXPECT_EQ(client->ReadLine().value_or(""), "error:17 C:\\liar");
  EXPECT_TRUE(client->PeerClosed());

  // Clients older than the configured minimum are refused before anything else.
  options_.min_client_version = "1.6.10.0";
  StartServer();
  auto old_client = ConnectData();
  EXPECT_EQ(Backup(*old_client, {WholeFile("C:\\v", "v", 1)}).first_line, "error:15");
  options_.min_client_version = "1.6.4.6";
  StartServer();
  old_client = ConnectData();
  EXPECT_EQ(Backup(*old_client, {WholeFile("C:\\v", "v", 1)}).done_reply, "OK");

  // Quota in kilobytes, counted against what is stored plus what the batch brings.
  ASSERT_TRUE(server_->store().AddAccount(kUser, kPassword, 1, 2));
  // The account is added again with 1 as its quota argument: 2000 bytes are refused with error:10
  // and 500 accepted.
  auto fresh = ConnectData();
  EXPECT_EQ(Backup(*fresh, {WholeFile("C:\\big", std::string(2000, 'b'), 5)}).first_line, "error:10");
  EXPECT_EQ(Backup(*fresh, {WholeFile("C:\\small", std::string(500, 's'), 5)}).done_reply, "OK");
}

TEST_F(ServerTest, ScriptedFailures) {
  RegisterMachine();
  WriteScript(
      "# one of each\n"
      "manifest_hash2 error 15\n"
      "2 user_spaceused split 1\n"
      "manifest_hash2 reply weird\\n\n"
      "bogus line\n");
  auto client = ConnectData();
  // Each rule is used once, in order for its command: error 15, then the raw reply weird, then the
  // real answer; the comment and the bogus line leave the other rules working.
  EXPECT_EQ(Ask(*client, "manifest_hash2", Credentials()), "error:15");
  EXPECT_EQ(Ask(*client, "manifest_hash2", Credentials()), "weird");
  EXPECT_EQ(Ask(*client, "manifest_hash2", Credentials()), "error:7");  // rules used up
  // The split reply arrives in pieces, but ReadLine joins them into the same 0.
  EXPECT_EQ(Ask(*client, "user_spaceused", Credentials()), "0");        // arrives in pieces

  // A scripted refusal of the batch leaves the connection ready for the next command.
  WriteScript("backup error 10\n* restore keepalive 2\nmanifest_hash2 cut\n");
  // The scripted refusal takes the first backup; the retry on the same connection succeeds and the
  // restore gets two keepalives besides its file.
  EXPECT_EQ(Backup(*client, {WholeFile("C:\\k", "kk", 1)}).first_line, "error:10");
  ASSERT_EQ(Backup(*client, {WholeFile("C:\\k", "kk", 1)}).done_reply, "OK");
  int keepalives = 0;
  EXPECT_EQ(Restore(*client, {{0, "C:\\k"}}, &keepalives)["C:\\k"].second, "kk");
  EXPECT_EQ(keepalives, 2);

  // A file goes out as header and content; split and cut treat them as one reply.
  const std::string content(100, 'c');
  ASSERT_EQ(Backup(*client, {WholeFile("C:\\c", content, 1)}).done_reply, "OK");
  WriteScript("restore split 7\nrestore cut\n");
  // Split still delivers the whole restore, only in pieces.
  EXPECT_EQ(Restore(*client, {{0, "C:\\c"}})["C:\\c"].second, content);
  client->Send("restore\n" + Credentials() + "\n6\n0\nC:\\c");
  // The request body "0\nC:\c" is 6 bytes; the full reply is an 11-byte header and 100 content
  // bytes, 111 in all, so cut sends 55: the header and 44 bytes of content.
  EXPECT_EQ(client->ReadToEnd(), "C:\\c|1\n100\n" + std::string(44, 'c'));  // half of 111 bytes
  // The cut closed the connection, so a new one is opened.
  client = ConnectData();
  WriteScript("manifest_hash2 cut\n");
  client->Send("manifest_hash2\n" + Credentials() + "\n");
  std::string partial = client->ReadToEnd();
  // 40 digits and a newline make 41 bytes, and half of that is 20.
  EXPECT_EQ(partial.size(), 20u);  // half of the 40 digits and its line end

  WriteScript("user_spaceused silent\n");
  auto silent = Connect(server_->data_port(), 300);
  silent->Send("user_spaceused\n" + Credentials() + "\n");
  // silent sends nothing, so the read gives up after the 300 ms timeout.
  EXPECT_FALSE(silent->ReadLine().has_value());
  EXPECT_TRUE(silent->timed_out());
  WriteScript("accept-data silent\nmachine_get_info error 0 TOO MANY MACHINES\n");
  TestClient no_handshake;
  // With accept-data silent the data port completes no TLS handshake, so Connect fails within 300
  // ms; the web rule answers with its text even for an unknown user.
  EXPECT_FALSE(no_handshake.Connect(server_->data_port(), CaFile(), 300));
  EXPECT_EQ(WebGet("/client/machine_get_info?user=a&password=b&machineid=c"),
            "ERROR: TOO MANY MACHINES");
}

TEST_F(ServerTest, UploadsSentAheadAreAnsweredInOrder) {
  RegisterMachine();
  auto client = ConnectData();
  std::vector<FileToSend> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(WholeFile("C:\\d\\" + std::to_string(i),
                              std::string(100 + i, static_cast<char>('a' + i % 26)), i));
    files.back().version.digest = Sha0Hex(files.back().content);
    files.back().version.stored_size = static_cast<int64_t>(files.back().content.size());
  }
  const std::string compressed = Compress(ChangeListText("USERS|alice", files));
  client->Send("backup\n1.6.4.6:" + Credentials() + "\n" + std::to_string(compressed.size()) +
               "\n" + compressed);
  ASSERT_EQ(client->ReadLine().value_or(""), "backuptime 1700000000");
  const size_t length = std::stoul(client->ReadLine().value_or("0"));
  // The requested list is every digest in batch order; contents of 100 + i bytes keep the digests
  // distinct.
  ASSERT_EQ(client->ReadExact(length).value_or(""), [&] {
    std::string list;
    for (const FileToSend& f : files) list += f.version.digest + "\n";
    return list;
  }());
  // Every upload goes out before any acknowledgement is read; the 25th does not rebuild its
  // digest.
  std::string uploads;
  for (size_t n = 0; n < files.size(); ++n) {
    auto fragments = EncodeFragments(files[n].content);
    // Flipping one bit of fragment 5 of file 24 makes its rebuild miss the digest.
    if (n == 24) fragments[5][0] ^= 1;
    for (int i = 0; i < 12; ++i) {
      uploads += std::to_string(i) + "." + files[n].version.digest + "\n" +
                 std::to_string(fragments[i].size()) + "\n" + fragments[i];
    }
  }
  // All 480 fragments, twelve per file, go out in one send before any ack is read.
  client->Send(uploads);
  for (int n = 0; n < 24; ++n) EXPECT_EQ(client->ReadLine().value_or("<closed>"), "ack") << n;
  // 24 acks come first in order, then the 25th file's refusal naming its path, then the server
  // closes.
  EXPECT_EQ(client->ReadLine().value_or("<closed>"), "error:17 C:\\d\\24");
  EXPECT_TRUE(client->PeerClosed());
  for (int n = 0; n < 25; ++n) {
    // Only the first 24 contents are stored; the one that failed to rebuild is not.
    EXPECT_EQ(server_->store().HasContent(Sha1Hex(kUser), files[n].version.digest), n < 24) << n;
  }
}

TEST_F(ServerTest, AcknowledgementScript) {
  RegisterMachine();
  WriteScript("ack error 14\n");
  auto client = ConnectData();
  // The only rule refuses the first upload with error:14, which Backup treats as non-fatal, so the
  // batch still ends with OK.
  ASSERT_EQ(Backup(*client, {WholeFile("C:\\a", "aaaa", 1)}).done_reply, "OK");
  // The refused file is left out of the manifest but still advances the hash, as on the client.
  const std::string content = "bbbb";
  auto outcome = Backup(*client, {WholeFile("C:\\a", content, 2)});
  // The rule is used up, so this upload gets a plain ack.
  EXPECT_EQ(outcome.acks, std::vector<std::string>{"ack"});
  client->Send("manifest\n" + Credentials() + "\n");
  size_t length = std::stoul(client->ReadLine().value_or("0"));
  std::string text = client->ReadExact(length).value_or("");
  // The refused content's digest is missing from the manifest, and the second one's is present.
  EXPECT_EQ(text.find(Sha0Hex("aaaa")), std::string::npos);
  EXPECT_NE(text.find(Sha0Hex("bbbb")), std::string::npos);
}

}  // namespace
}  // namespace zarn::refserver::testing
