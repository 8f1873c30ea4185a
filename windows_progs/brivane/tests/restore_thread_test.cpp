// The test key is a Blowfish schedule made with the deprecated low-level calls.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "brivane/restore_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "brivane/command_pipe_server.h"
#include "brivane/engine_components.h"
#include "brivane/job_control.h"
#include "brivane/read_rights_record.h"
#include "brivane/restore_intake.h"
#include "brivane/ssl_socket.h"
#include "core/install_keys.h"
#include "core/install_paths.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "core/restore_queue.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "core/text_helpers.h"
#include "core/worker_thread.h"
#include "engine_test_util.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "restore_test_support.h"
#include "server/digest.h"
#include "server/reference_server.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"
#include "support/temp_root.h"
#include "tests/plain_encoder.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::Enciphered;
using testing::MTime;
using testing::ReadFileOrDie;
using testing::WaitUntil;
using testing::Win;
using testing::WriteFileOrDie;

// Account that SetUp stores as the engine's sign-in and StartServer registers on the reference
// server; both sides must hold the same name and password, or the restore cannot sign in.
constexpr char kUser[] = "alice@example.com";
constexpr char kPassword[] = "secret";
// The only machine the server's manifest is saved under; every request Request builds names it, so
// each restore asks for this machine's files.
constexpr char kMachine[] = "machine-1";

// Short waits (the sockets' 10 ms polls) really happen; long ones (the retry waits) are only
// counted, so retries cost the test nothing.
class RetryClock : public platform::Clock {
 public:
  // Reading the time goes straight to the real clock; only sleeping is altered.
  int64_t NowUnix() override { return platform::RealClock().NowUnix(); }
  int64_t NowUnixMs() override { return platform::RealClock().NowUnixMs(); }
  int64_t TickMs() override { return platform::RealClock().TickMs(); }
  // The 10 ms bound splits the two kinds of wait. A socket poll of 10 ms or less really sleeps, so
  // data can arrive. Anything longer is added to skipped_ and returns at once, so a retry ladder
  // of thousands of ms costs no real time and a test reads the sum afterwards.
  void SleepMs(int64_t ms) override {
    if (ms <= 10) {
      platform::RealClock().SleepMs(ms);
    } else {
      skipped_ += ms;
    }
  }
  // Total of the waits that were only counted, in ms; tests compare it with an expected ladder of
  // retry waits, or with zero where no retry may happen.
  int64_t skipped() const { return skipped_.load(); }

 private:
  // Atomic because the restore thread sleeps through this clock while the test thread reads the
  // sum.
  std::atomic<int64_t> skipped_{0};
};

// One version the reference server holds. StartServer enciphers content, stores it once per digest
// and adds a manifest version at path with these two times.
struct StoredFile {
  std::string path;     // manifest path
  std::string content;  // plain content
  // The file's own modification time; a restored file is expected to take it, as MTime checks.
  uint32_t modified;
  // When the version was backed up; a path listed twice with different values here gives the
  // server two versions to choose between.
  uint32_t backup_time = 1700000000;
};

// Each test gets a fresh data folder with keys, a config folder named in the registry, an account
// and an open state database. StartServer brings up a reference server holding given files,
// Request queues a restore as root and takes it back, and Run drives one RestoreThread over it.
// Notices land in status_, and db_ reads the restore tables.
class RestoreThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallKeys keys;
    // Install keys are written as files into the Windows folder before the account or database is
    // touched; the tests only need them well formed.
    keys.param_key = "0123456789abcdef" + std::string(40, 'K');
    keys.param_iv = "31415926";
    std::vector<uint8_t> data_key;
    // A 56-byte data key whose byte i is i*7 wrapped to 8 bits; for example byte 40 is 280 - 256 =
    // 24.
    for (int i = 0; i < 56; ++i) data_key.push_back(static_cast<uint8_t>(i * 7));
    WriteFileOrDie(platform::WindowsFolder() + "/zarnkeys.dat", FormatInstallKeys(keys));
    WriteFileOrDie(platform::WindowsFolder() + "/zarndatakey.dat", FormatDataKey(data_key));
    fs::create_directories(platform::DefaultConfigFolder());
    // Records the config folder, in Windows form, under the product key.
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(),
                             Win(platform::DefaultConfigFolder()));
    ASSERT_TRUE(SetAccountUserName(kUser));
    ASSERT_TRUE(SetAccountPassword(kPassword));
    // The state database must be open before Request, since AcceptRestoreRequest writes the
    // request there; db_ opens the same file for the tests' own queries.
    ASSERT_TRUE(OpenStateDatabase());
    db_.Open(StateDatabasePath());
    InitNetwork();
  }
  // Stops the server before its log file is closed, so the server never writes to a closed stream.
  void TearDown() override {
    if (server_) server_->Stop();
    if (server_log_ != nullptr) std::fclose(server_log_);
  }

  // Without a script the server answers every restore plainly; with one, the text goes to a file
  // the server is pointed at.
  void StartServer(const std::vector<StoredFile>& files, const std::string& script = "") {
    const std::string dir = data_.root().Under("refserver");
    fs::create_directories(dir);
    refserver::ServerOptions options;
    options.data_dir = dir + "/data";
    options.cert_dir = dir + "/certs";
    options.keepalive_ms = 50;
    server_log_path_ = dir + "/server.log";
    server_log_ = std::fopen(server_log_path_.c_str(), "w");
    // Line buffering lets ServerLog see each finished line while the server still runs, which the
    // waits for "script: ..." lines rely on.
    std::setvbuf(server_log_, nullptr, _IOLBF, 0);
    options.log = server_log_;
    if (!script.empty()) {
      options.script_path = dir + "/script";
      WriteFileOrDie(options.script_path, script);
    }
    server_ = std::make_unique<refserver::ReferenceServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The engine is given the CA that Start generated in cert_dir, so this must come after Start
    // has made it.
    SetTrustedCaBundle(ReadFileOrDie(options.cert_dir + "/ca.pem"));
    // Aims the engine's data-server host and port at this server through the registry.
    UseDataPort(server_->data_port());

    refserver::AccountStore& store = server_->store();
    ASSERT_TRUE(store.AddAccount(kUser, kPassword, -1, 1));
    // The server keys accounts by the SHA-1 hex of the user name, so contents and manifests are
    // stored under that form.
    const std::string user = Sha1Hex(kUser);
    ASSERT_TRUE(store.PutMachine(user, refserver::Machine{kMachine, "pc", 1}));
    refserver::ServerManifest manifest;
    for (const StoredFile& f : files) {
      // Content is padded and enciphered with the test key as file preparation stores it; the
      // digest and stored_size describe this enciphered form, while v.size keeps the plain length.
      std::string stored = Enciphered(f.content);
      std::string digest = refserver::Sha0Hex(stored);
      int64_t size = static_cast<int64_t>(stored.size());
      // Files with equal content share one digest, so fragments are stored once;
      // SendsItemsInBatchesOf51 stores its shared content once for 120 versions.
      if (!store.HasContent(user, digest)) {
        ASSERT_TRUE(store.StoreFragments(user, digest, size,
                                         refserver::testing::EncodeFragments(stored)));
      }
      refserver::VersionRecord v;
      v.backup_time = f.backup_time;
      v.modified_time = f.modified;
      v.size = static_cast<int64_t>(f.content.size());
      v.digest = digest;
      v.stored_size = size;
      manifest.AddVersion(f.path, v);
    }
    ASSERT_TRUE(store.SaveManifest(user, kMachine, manifest));
  }
  // Writing both values lets a test aim the engine at a port where nothing answers, as the empty
  // request and the connect-failure case do.
  void UseDataPort(int port) {
    platform::WriteRegString(GetProductKeyPath(), "DataServerHost", "localhost");
    platform::WriteRegDword(GetProductKeyPath(), "DataServerPort", static_cast<uint32_t>(port));
  }
  std::string ServerLog() const { return ReadFileOrDie(server_log_path_); }

  // Hands a request in as the restore pipe does and takes it as job control does.
  struct Taken {
    int64_t id = 0;
    RestoreItemArray items;
  };
  // Builds items from (manifest path, target, size, overwrite) tuples; the other fields are zero,
  // so the version time is 0 and the newest version is asked for.
  Taken Request(const std::vector<std::tuple<std::string, std::string, int64_t, bool>>& files) {
    RestoreItemArray items;
    for (const auto& [path, target, size, overwrite] : files)
      items.emplace_back(path, target, size, overwrite, 0, 0, 0);
    return Request(items);
  }
  // Accepts the request as root (uid 0), whom the read-rights rules give anything, then takes it
  // at once; the expectations check that acceptance succeeded and that the taken id is the one
  // handed out.
  Taken Request(const RestoreItemArray& items) {
    RestoreRequest request;
    request.machine_id = kMachine;
    request.machine_alias = "pc";
    request.items = items;
    int64_t id = 0;
    EXPECT_EQ(AcceptRestoreRequest(request, 0, &id), RESULT_OK);
    Taken taken;
    EXPECT_TRUE(TakeNext(&taken));
    EXPECT_EQ(taken.id, id);
    return taken;
  }
  // Takes the next unfinished request from the queue as job control does.
  static bool TakeNext(Taken* taken) {
    // The queue also hands back machine and key, which these tests do not use.
    std::string machine, key;
    RestoreQueue queue;
    return queue.Next(taken->items, machine, key, taken->id);
  }
  // Runs one thread synchronously on the test thread, without slicing; its notices go to status_
  // and it is handed slot_.
  int32_t Run(const Taken& taken) {
    RestoreThread thread(taken.id, kMachine, testing::TestDataKey(), taken.items, &status_, &slot_);
    return thread.Entry();
  }
  // Target in POSIX form under the temporary root; callers pass it through Win for a Windows-form
  // target.
  std::string Home(const std::string& relative) const { return data_.root().Under("home/" + relative); }
  int64_t Column(const std::string& sql, int64_t id) {
    SqlStatement s = db_.Prepare(sql);
    s.Bind(1, id);
    SqlResultSet rows = s.Query();
    // -999 marks a missing row, a value no checked column takes.
    return rows.Next() ? rows.GetInt64(0) : -999;
  }
  // The target recorded for the request's file at manifest_path; nullopt without a row.
  std::optional<std::string> TargetPathOf(const std::string& manifest_path) {
    // Reads the target the thread finally recorded, which differs from the asked target when the
    // copy went beside an existing file.
    SqlStatement s = db_.Prepare("SELECT target_path FROM restore_files WHERE manifest_path=?");
    s.Bind(1, manifest_path);
    SqlResultSet rows = s.Query();
    if (!rows.Next()) return std::nullopt;
    return rows.GetColumnText(0);
  }
  // Drains every notice in the order posted, leaving status_ empty.
  std::vector<std::unique_ptr<PipeMessageBase>> Messages() {
    std::vector<std::unique_ptr<PipeMessageBase>> out;
    while (status_.Front() != nullptr) out.push_back(status_.Pop());
    return out;
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  SqlDatabase db_;
  MessageQueue status_;
  // Starts with nothing free, as if the starter had taken it; try_acquire after Run succeeds only
  // if the thread gave it back.
  RestoreSlot slot_{0};  // taken, as the starter leaves it
  std::unique_ptr<refserver::ReferenceServer> server_;
  std::string server_log_path_;
  std::FILE* server_log_ = nullptr;
  // Socket held bound but not listening during a retry case, closed once the case ends.
  int closed_fd_ = -1;
};

// A seeded generator gives the same bytes each run, so a failure repeats; random bytes also catch
// any byte the transfer alters.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Three files show the placing rules: one into a new folder, one overwriting, one beside an
// existing file it may not overwrite, each with its modification time.
TEST_F(RestoreThreadTest, RestoresFromTheReferenceServerWithTimesAndRecordsTheRequest) {
  const std::string big = RandomBytes(300000, 7);
  ASSERT_NO_FATAL_FAILURE(StartServer({{"C:\\docs\\big.bin", big, 1500000001},
                                       {"C:\\docs\\note.txt", "a note", 1500000002},
                                       {"C:\\docs\\keep.txt", "restored", 1500000003}},
                                      "* restore keepalive 2\n"));
  WriteFileOrDie(Home("docs/note.txt"), "old note");
  WriteFileOrDie(Home("docs/keep.txt"), "mine");
  // Sizes are the plain lengths here: 300000 random bytes, "a note" is 6, "restored" is 8.
  Taken taken = Request({{"C:\\docs\\big.bin", Win(Home("new/docs/big.bin")), 300000, false},
                         {"C:\\docs\\note.txt", Win(Home("docs/note.txt")), 6, true},
                         {"C:\\docs\\keep.txt", Win(Home("docs/keep.txt")), 8, false}});
  ASSERT_EQ(taken.items.size(), 3u);

  // The script sends keepalives during every restore; the restore must pass over them and still
  // complete.
  EXPECT_EQ(Run(taken), RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home("new/docs/big.bin")), big);
  EXPECT_EQ(MTime(Home("new/docs/big.bin")), 1500000001);
  EXPECT_EQ(ReadFileOrDie(Home("docs/note.txt")), "a note");
  EXPECT_EQ(MTime(Home("docs/note.txt")), 1500000002);
  EXPECT_EQ(ReadFileOrDie(Home("docs/keep.txt")), "mine");
  // With overwrite false and a file already there, the copy takes the name with " (1) " before the
  // extension, and the user's file stays as it was.
  EXPECT_EQ(ReadFileOrDie(Home("docs/keep (1) .txt")), "restored");

  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", taken.id), RESULT_OK);
  // end_time is set once the request ends.
  EXPECT_NE(Column("SELECT end_time IS NULL FROM restores WHERE restore_id=?", taken.id), 1);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM restore_files WHERE restore_id=? AND restore_time IS NULL",
                   taken.id),
            0);
  // The row records where the copy actually went, not the target asked.
  EXPECT_EQ(TargetPathOf("C:\\docs\\keep.txt"), Win(Home("docs/keep (1) .txt")));

  auto messages = Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front()->FrameCode(), MSG_RESTORE_START);
  ASSERT_EQ(messages.back()->FrameCode(), MSG_RESTORE_STOP);
  EXPECT_EQ(static_cast<PipeMessage&>(*messages.back()).result, RESULT_OK);
  EXPECT_TRUE(slot_.try_acquire());
  EXPECT_TRUE(log_.Contains("Restore completed."));
}

TEST_F(RestoreThreadTest, ARestoreCutMidFileBringsBackTheVersionAskedFor) {
  // The newer version's own time lies between the two backups: asked for by that time, the
  // server would pick the older version.
  const std::string older = RandomBytes(64 * 1024, 3);
  // The sizes differ, so comparing content tells which version arrived.
  const std::string newer = RandomBytes(64 * 1024 + 100, 4);
  // Version one was modified at 1500000000 and backed up at 1700000000; version two was modified
  // at 1700000500 and backed up at 1700001000. Asking by 1700000500 would fall between the two
  // backups and get version one, so the request names 1700001000, the backup time.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"C:\\docs\\report.bin", older, 1500000000, 1700000000},
                                       {"C:\\docs\\report.bin", newer, 1700000500, 1700001000}},
                                      "1 restore cut\n"));
  RetryClock clock;
  platform::ScopedClockOverride use_clock(clock);
  // The size given is the enciphered length of the newer content: 64*1024+100 padded up to whole
  // 8-byte blocks.
  Taken taken = Request(RestoreItemArray{RestoreItem("C:\\docs\\report.bin",
                                                     Win(Home("docs/report.bin")),
                                                     static_cast<int64_t>(Enciphered(newer).size()), false,
                                                     0, 1700001000, 0)});
  EXPECT_EQ(Run(taken), RESULT_OK);
  EXPECT_THAT(ServerLog(), ::testing::HasSubstr("script: restore cut"));
  // Compared with == rather than EXPECT_EQ, so a failure does not print 64 KiB of bytes.
  EXPECT_TRUE(ReadFileOrDie(Home("docs/report.bin")) == newer) << "not the version asked for";
  EXPECT_EQ(MTime(Home("docs/report.bin")), 1700000500);
  // This log line would show that the server returned a version other than the one asked for.
  EXPECT_FALSE(log_.Contains("Zarn servers returning file")) << "the older version came back";
}

// 120 items go out as batches of 51, 51 and 18; the server logs the item count of each batch.
TEST_F(RestoreThreadTest, SendsItemsInBatchesOf51) {
  std::vector<StoredFile> files;
  std::vector<std::tuple<std::string, std::string, int64_t, bool>> rows;
  for (int i = 0; i < 120; ++i) {
    std::string path = "C:\\many\\f" + std::to_string(i);
    files.push_back({path, "same content", 1500000000});
    rows.emplace_back(path, Win(Home("many/f" + std::to_string(i))), 16, false);
  }
  ASSERT_NO_FATAL_FAILURE(StartServer(files));
  Taken taken = Request(rows);
  EXPECT_EQ(Run(taken), RESULT_OK);
  std::string log = ServerLog();
  // The batches after the first run side by side: their order on the server is not fixed.
  auto count = [&log](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // Two full batches of 51 and one of the remaining 120 - 102 = 18.
  EXPECT_EQ(count("items=51"), 2u) << log;
  EXPECT_EQ(count("items=18"), 1u) << log;
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(ReadFileOrDie(Home("many/f" + std::to_string(i))), "same content") << i;
  }
  // Every batch is recorded, whichever connection carried it.
  EXPECT_EQ(Column("SELECT count(*) FROM restore_files WHERE restore_id=? AND restore_time IS NULL",
                   taken.id), 0);
}

TEST_F(RestoreThreadTest, RequestWithoutItemsEndsAtOnce) {
  // Port 1 has no server; an empty request must finish without connecting.
  UseDataPort(1);  // never contacted
  // With no items, the stop notice carries result 0.
  EXPECT_EQ(Run(Request(RestoreItemArray{})), RESULT_OK);
  auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()->FrameCode(), MSG_RESTORE_STOP);
  EXPECT_EQ(static_cast<PipeMessage&>(*messages.back()).result, 0);
}

// 52 items make one batch of 51 and one of a single item; the script refuses only the first.
TEST_F(RestoreThreadTest, TheEndResultShowsAFailedBatch) {
  std::vector<StoredFile> files;
  std::vector<std::tuple<std::string, std::string, int64_t, bool>> rows;
  for (int i = 0; i < 52; ++i) {
    std::string path = "C:\\b\\f" + std::to_string(i);
    files.push_back({path, "x", 1500000000});
    rows.emplace_back(path, Win(Home("b/f" + std::to_string(i))), 8, false);
  }
  // The first batch is refused; the second (one item) goes through.
  ASSERT_NO_FATAL_FAILURE(StartServer(files, "1 restore error 4\n"));
  Taken taken = Request(rows);
  // The refused batch's code, received as SERVER_BAD_PASSWORD, becomes the whole request's result,
  // though the later batch placed f51.
  EXPECT_EQ(Run(taken), SERVER_BAD_PASSWORD);
  EXPECT_EQ(ReadFileOrDie(Home("b/f51")), "x");
  EXPECT_FALSE(fs::exists(Home("b/f0")));
  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", taken.id), SERVER_BAD_PASSWORD);
  EXPECT_TRUE(log_.Contains("Restore failed with code 4"));
}

// Each case counts only retry waits, since RetryClock skips every wait over 10 ms.
TEST_F(RestoreThreadTest, RetriesAreBoundedAndBackOff) {
  struct Case {
    const char* name;
    bool server;          // false: nothing listens
    int32_t result;
    int64_t waited_ms;    // retry waits in all
  };
  // A connect failure waits kRestoreConnectRetryMs nine times. Bad replies double from 1000 ms up
  // to a 30000 ms cap, nine waits in all: 1000+2000+4000+8000+16000 = 31000, plus 4*30000 =
  // 120000, which is 151000 ms.
  const Case cases[] = {
      {"connect fails", false, RESULT_CONNECT_FAILED, 9 * kRestoreConnectRetryMs},
      {"bad reply", true, RESULT_BAD_REPLY, 1000 + 2000 + 4000 + 8000 + 16000 + 4 * 30000},
  };
  // Every attempt gets a reply without a file header.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"C:\\a", "a", 1}}, "* restore reply garbage\\n\n"));
  for (const Case& c : cases) {
    if (c.server) {
      UseDataPort(server_->data_port());
    } else {
      // A loopback socket bound but never listening makes connects to its port refused rather than
      // left waiting; getsockname reads the port the system chose.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: refused
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      UseDataPort(ntohs(address.sin_port));
      // Kept open through the case, so the port stays taken and keeps refusing.
      closed_fd_ = fd;
    }
    // A fresh clock per case, so skipped() holds only this case's waits.
    RetryClock clock;
    platform::ScopedClockOverride use_clock(clock);
    Taken taken = Request({{"C:\\a", Win(Home("a")), 8, false}});
    EXPECT_EQ(Run(taken), c.result) << c.name;
    EXPECT_EQ(clock.skipped(), c.waited_ms) << c.name;
    EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", taken.id), c.result)
        << c.name;
    // Closing here frees the port before the next case.
    if (closed_fd_ >= 0) ::close(closed_fd_);
    closed_fd_ = -1;
  }
}

TEST_F(RestoreThreadTest, AFileTheServerDoesNotHoldFailsAloneAndTheRestoreGoesOn) {
  std::vector<StoredFile> files;
  std::vector<std::tuple<std::string, std::string, int64_t, bool>> rows;
  for (int i = 0; i < 60; ++i) {  // two batches, each with files the server never had
    const std::string name = "f" + std::to_string(i);
    // Every name with i % 3 == 0 (0, 3, ..., 57) is left off the server: twenty of sixty.
    if (i % 3 != 0) files.push_back({"C:\\s\\" + name, "kept " + name, 1500000000});
    // The size asked is the enciphered length, even for files the server never had.
    rows.emplace_back("C:\\s\\" + name, Win(Home("s/" + name)),
                      static_cast<int64_t>(Enciphered("kept " + name).size()), false);
  }
  ASSERT_NO_FATAL_FAILURE(StartServer(files));
  RetryClock clock;
  platform::ScopedClockOverride use_clock(clock);
  Taken taken = Request(rows);
  // The missing files make the end result a bad reply, yet every held file still comes back.
  EXPECT_EQ(Run(taken), RESULT_BAD_REPLY);
  // Zero skipped time means no retry wait was spent on the missing files.
  EXPECT_EQ(clock.skipped(), 0) << "a missing file was waited for";
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i % 3 != 0) {
      EXPECT_EQ(ReadFileOrDie(Home("s/" + name)), "kept " + name);
    } else {
      EXPECT_FALSE(fs::exists(Home("s/" + name)));
    }
  }
  // The twenty missing files keep rows without a restore_time.
  EXPECT_EQ(Column("SELECT count(*) FROM restore_files WHERE restore_id=? AND restore_time IS NULL",
                   taken.id),
            20);
  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", taken.id), RESULT_BAD_REPLY);
}

// Rebuilds what a run killed after placing its files but before recording them leaves; the rerun
// must recognise its own copies and make no " (2) " ones.
TEST_F(RestoreThreadTest, ARestoreTakenAgainAfterItsRunWasCutPlacesNothingTwice) {
  std::vector<StoredFile> files;
  std::vector<std::tuple<std::string, std::string, int64_t, bool>> rows;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    files.push_back({"C:\\k\\" + name, "restored " + name, static_cast<uint32_t>(1500000000 + i)});
    rows.emplace_back("C:\\k\\" + name, Win(Home("k/" + name)),
                      static_cast<int64_t>(Enciphered("restored " + name).size()), false);
  }
  // Makes f7's copy go beside it as "f7 (1) .txt".
  WriteFileOrDie(Home("k/f7.txt"), "the user's own");  // the restored one goes beside it
  ASSERT_NO_FATAL_FAILURE(StartServer(files));
  Taken first = Request(rows);
  ASSERT_EQ(Run(first), RESULT_OK);
  ASSERT_TRUE(fs::exists(Home("k/f7 (1) .txt")));
  // What a kill before the records leaves: files in place, the rows as they were asked.
  SqlStatement forget = db_.Prepare(
      "UPDATE restore_files SET restore_time = NULL, target_path = ? WHERE manifest_path = ?");
  // f7's row is set back to the target it asked for, so the rerun has to find "f7 (1) .txt" as its
  // own earlier copy.
  forget.Bind(1, Win(Home("k/f7.txt")));
  forget.Bind(2, std::string("C:\\k\\f7.txt"));
  forget.Execute();
  // Every row unrecorded and the request unended with result -1, so the queue hands it out again.
  db_.Execute("UPDATE restore_files SET restore_time = NULL");
  db_.Execute("UPDATE restores SET end_time = NULL, result = -1");

  Taken again;
  // The queue returns the same request id, as job control would after a restart.
  ASSERT_TRUE(TakeNext(&again));
  ASSERT_EQ(again.id, first.id);
  EXPECT_EQ(Run(again), RESULT_OK);
  // Counts the files in k: 60 restored plus the user's f7.txt make 61; a higher count or any " (2)
  // " name means a second placing.
  size_t placed = 0;
  for (const auto& entry : fs::directory_iterator(Home("k"))) {
    ++placed;
    EXPECT_EQ(entry.path().filename().string().find("(2)"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(placed, 61u) << "placed twice";
  EXPECT_EQ(ReadFileOrDie(Home("k/f7.txt")), "the user's own");
  EXPECT_EQ(Column("SELECT count(*) FROM restore_files WHERE restore_id=? AND restore_time IS NULL",
                   again.id),
            0);
  // The rerun records the copy beside the user's file again.
  EXPECT_EQ(TargetPathOf("C:\\k\\f7.txt"), Win(Home("k/f7 (1) .txt")));
}

// Paths of any depth come back: a path whose Windows form is 11 KiB (Latin-1 folder names, three
// bytes each) and a name holding DEL, beside an ordinary file, byte for byte.
TEST_F(RestoreThreadTest, ADeepPathAndADelNameComeBackBesideAnOrdinaryFile) {
  // Adds one 100-byte folder at a time until the Windows form of the target reaches 11 KiB.
  std::string deep = "deep";
  while (Win(Home("out/" + deep)).size() < 11 * 1024) deep += "/" + std::string(100, '\xE9');
  deep += "/f.txt";
  // The manifest path repeats the same deep folders under /src, so the server's path is as long as
  // the target.
  const std::string source = Win("/src/" + deep);
  const std::string big = RandomBytes(100000, 5);
  ASSERT_NO_FATAL_FAILURE(StartServer({{source, big, 1500000001},
                                       {"C:\\src\\del\x7F.txt", "del", 1500000002},
                                       {"C:\\src\\z.txt", "z", 1500000003}}));
  // The DEL byte (0x7F) stays in the name, unaltered, both on the server and in the target.
  Taken taken = Request({{source, Win(Home("out/" + deep)), static_cast<int64_t>(big.size()), false},
                         {"C:\\src\\del\x7F.txt", Win(Home("out/del\x7F.txt")), 3, false},
                         {"C:\\src\\z.txt", Win(Home("out/z.txt")), 1, false}});
  EXPECT_EQ(Run(taken), RESULT_OK);
  // Compared with ==, so a mismatch does not print 100000 bytes.
  EXPECT_TRUE(ReadFileOrDie(Home("out/" + deep)) == big);
  EXPECT_EQ(MTime(Home("out/" + deep)), 1500000001);
  EXPECT_EQ(ReadFileOrDie(Home("out/del\x7F.txt")), "del");
  EXPECT_EQ(ReadFileOrDie(Home("out/z.txt")), "z");
  EXPECT_EQ(Column("SELECT count(*) FROM restore_files WHERE restore_id=? AND restore_time IS NULL",
                   taken.id),
            0);
}

// Each file that fails is counted and the first ten named; none ends the files after it.
TEST_F(RestoreThreadTest, FilesThatFailAreCountedAndTheFirstTenNamed) {
  // "plain" is a file, so making the folder plain/sub fails for each of the 15 targets under it.
  WriteFileOrDie(Home("plain"), "a file, not a folder");
  std::vector<StoredFile> files;
  std::vector<std::tuple<std::string, std::string, int64_t, bool>> rows;
  for (int i = 0; i < 15; ++i) {
    const std::string path = "C:\\f\\" + std::to_string(i);
    files.push_back({path, "x", 1500000000});
    rows.emplace_back(path, Win(Home("plain/sub/" + std::to_string(i))), 1, false);
  }
  files.push_back({"C:\\f\\ok", "ok", 1500000000});
  rows.emplace_back("C:\\f\\ok", Win(Home("ok")), 2, false);
  ASSERT_NO_FATAL_FAILURE(StartServer(files));
  Taken taken = Request(rows);
  // The folder failure becomes the request's result, while "ok", placed after all fifteen, still
  // arrives.
  EXPECT_EQ(Run(taken), RESULT_RESTORE_MKDIR_FAILED);
  EXPECT_EQ(ReadFileOrDie(Home("ok")), "ok");
  const std::vector<std::string> lines = log_.Lines();
  // Only ten failures name their file; the summary line counts all fifteen.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Unable to create directory to restore") != std::string::npos;
                          }),
            10);
  EXPECT_TRUE(log_.Contains("Error: 15 files could not be restored; the first 10 are named above"));
  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", taken.id),
            RESULT_RESTORE_MKDIR_FAILED);
  // Each failed file keeps its row without a restore time.
  EXPECT_EQ(Column("SELECT count(*) FROM restore_files WHERE restore_id=? AND restore_time IS NULL",
                   taken.id),
            15);
}

// With another requester waiting, a request yields between two files once its slice is over,
// unended; its next slice brings the rest: every file once, a failed one not asked for again,
// one end, its start kept, and the notices name the request.
TEST_F(RestoreThreadTest, ARequestYieldsInSlicesAndItsNextSliceBringsTheRest) {
  // The same file-in-the-way trick makes f1 fail.
  WriteFileOrDie(Home("plain"), "a file, not a folder");
  std::vector<StoredFile> files;
  std::vector<std::tuple<std::string, std::string, int64_t, bool>> rows;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "f" + std::to_string(i);
    files.push_back({"C:\\many\\" + name, "content " + name, 1500000000});
    rows.emplace_back("C:\\many\\" + name,
                      Win(Home(i == 1 ? "plain/sub/" + name : "many/" + name)), 8, false);
  }
  ASSERT_NO_FATAL_FAILURE(StartServer(files));
  Taken taken = Request(rows);
  // A start time the second slice must keep rather than reset.
  db_.Execute("UPDATE restores SET start_time = 5");

  RestoreSlice slice;
  // A 0 ms slice is over at once, so the thread yields at the first file boundary where
  // others_waiting holds.
  slice.slice_ms = 0;
  slice.poll_ms = 1;
  // Turns true once f3 is placed, so the first slice holds at least f0, f2 and f3 and ends before
  // the last file.
  slice.others_waiting = [&] { return fs::exists(Home("many/f3")); };
  // The first slice is given no slot; the second, which finishes the request, gets slot_.
  RestoreThread first(taken.id, kMachine, testing::TestDataKey(), taken.items, &status_, nullptr,
                      std::nullopt, slice);
  first.Entry();
  // Paused shows the thread left the request unended for a later slice.
  ASSERT_TRUE(first.Paused());
  const auto placed = [&] {
    return static_cast<int64_t>(std::distance(fs::directory_iterator(Home("many")), fs::directory_iterator()));
  };
  const int64_t first_slice = placed();
  // At least f0, f2 and f3, and fewer than the 119 files that can be placed.
  EXPECT_GE(first_slice, 3);
  EXPECT_LT(first_slice, 119);
  EXPECT_EQ(Column("SELECT end_time IS NULL FROM restores WHERE restore_id=?", taken.id), 1);
  // Each file placed in the first slice was recorded before it yielded.
  EXPECT_EQ(Column("SELECT count(*) FROM restore_files WHERE restore_id=? AND restore_time IS NOT NULL",
                   taken.id),
            first_slice);
  // The carry hands the failures and counts to the next slice, so f1 is not asked for again and
  // the summary counts it once.
  RestoreCarry carry = first.Carry();
  EXPECT_TRUE(carry.continuing);
  // The failure of item index 1, with its code.
  EXPECT_EQ(carry.failed, (std::vector<std::pair<uint32_t, int32_t>>{{1, RESULT_RESTORE_MKDIR_FAILED}}));
  EXPECT_EQ(carry.failures_counted, 1u);

  // Taken again as job control takes a request it set aside.
  RestoreItemArray items;
  std::string machine, key;
  // Taking with continuing true hands back the same request for its next slice; no item comes
  // marked resumed.
  ASSERT_TRUE(RestoreQueue().Take(taken.id, items, machine, key, /*continuing=*/true));
  EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](const RestoreItem& i) { return i.IsResumed(); }));
  RestoreThread second(taken.id, kMachine, testing::TestDataKey(), items, &status_, &slot_,
                       std::nullopt, {}, carry);
  // The second slice ends with the failure carried from the first.
  EXPECT_EQ(second.Entry(), RESULT_RESTORE_MKDIR_FAILED);
  EXPECT_EQ(placed(), 119) << "a file placed twice, or one left out";
  for (int i = 0; i < 120; ++i) {
    if (i == 1) continue;
    EXPECT_EQ(ReadFileOrDie(Home("many/f" + std::to_string(i))), "content f" + std::to_string(i));
  }
  const std::string server_log = ServerLog();
  // Equal first and last positions mean f1 was sent only once.
  EXPECT_EQ(server_log.find("restore sent C:\\many\\f1 "), server_log.rfind("restore sent C:\\many\\f1 "))
      << "the failed file was asked for again";
  EXPECT_EQ(Column("SELECT start_time FROM restores WHERE restore_id=?", taken.id), 5);
  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", taken.id), RESULT_RESTORE_MKDIR_FAILED);
  EXPECT_TRUE(log_.Contains("Error: 1 files could not be restored; each is named above"));
  // Two start notices, one per slice, but only one stop, each carrying the request id in amount.
  std::vector<int64_t> starts, stops;
  for (const auto& m : Messages()) {
    const auto& notice = static_cast<const PipeMessage&>(*m);
    if (notice.code == MSG_RESTORE_START) starts.push_back(notice.amount);
    if (notice.code == MSG_RESTORE_STOP) stops.push_back(notice.amount);
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{taken.id, taken.id}));
  EXPECT_EQ(stops, (std::vector<int64_t>{taken.id}));
}

TEST_F(RestoreThreadTest, StopRequestCancelsAndIsRecorded) {
  // The script has the server stay silent on every restore, so the thread waits until stopped.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"C:\\a", "a", 1}}, "* restore silent\n"));
  Taken taken = Request({{"C:\\a", Win(Home("a")), 8, false}});
  // Run's result overwrites this once the worker ends.
  std::atomic<int32_t> result{1};
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] { result = Run(taken); }));
  // Waits up to about 10 s for the server to log its silence, so the stop comes mid-restore.
  for (int i = 0; i < 1000 && ServerLog().find("script: restore silent") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The stop must make the waiting thread return RESULT_CANCELLED and record it, with no file
  // placed.
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(result.load(), RESULT_CANCELLED);
  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", taken.id), RESULT_CANCELLED);
  EXPECT_FALSE(fs::exists(Home("a")));
}

// Two requesters: a member's stops, made while root's restore runs, end the member's waiting
// request unstarted and leave root's running to its end, whole.
TEST_F(RestoreThreadTest, AnotherUsersStopLeavesARestoreRunningToItsEnd) {
  constexpr uint32_t kMember = 65534;
  if (!platform::LookUpUserIdentity(kMember)) GTEST_SKIP() << "no account with uid 65534";
  const std::string content = RandomBytes(16384, 7);
  // Root's file comes slowly enough for the stops to meet it running.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"C:\\r", content, 1}}, "* restore split 128\n"));
  // The key file that both requests name by encryption_key.
  WriteFileOrDie(platform::DefaultConfigFolder() + "/test.key", "restore test key");
  auto request = [&](uint32_t uid, const std::string& path, const std::string& target) {
    RestoreRequest r;
    // Root names the machine; the member leaves it empty.
    r.machine_id = uid == 0 ? kMachine : "";
    r.machine_alias = "pc";
    r.encryption_key = "test.key";
    // Root's asks for the newest version, the member's for the one its record holds.
    r.items.emplace_back(path, Win(target), 16392, false, 0, uid == 0 ? 0 : 1, 0);
    int64_t id = 0;
    EXPECT_EQ(AcceptRestoreRequest(r, uid, &id), RESULT_OK);
    return id;
  };
  // JobControl runs each restore it starts with the engine's default components and posts its
  // notices to status_.
  JobControl jobs(status_, [](MessageQueue&) {}, DefaultEngineComponents().run_restore);
  // Root's request is accepted and started before the member's file is recorded.
  const int64_t root = request(0, "C:\\r", Home("r"));
  jobs.StartPendingRestore();
  // The split script sends root's content in 128-byte pieces, so its restore is still running when
  // the stops come.
  ASSERT_TRUE(WaitUntil([&] { return ServerLog().find("script: restore split") != std::string::npos; }));

  // The member's own file, as the engine read it when it backed it up.
  const std::vector<VersionRead> reads = {
      {"C:\\m", ReadRights{kMember, kMember, 0600, false}, 16392, 1}};
  ReadRightsRecord record;
  // Records version 1 of the member's private file, pending then confirmed, so its request for
  // version 1 is accepted.
  ASSERT_TRUE(record.RecordPending(1, reads) && record.Confirm(1, reads));
  const int64_t member = request(kMember, "C:\\m", Home("m"));
  // A stop from user 2, who asked for nothing, only logs a warning and leaves root's restore
  // running.
  ActOnCommand(jobs, PipeMessage(MSG_RESTORE_STOP), 2);  // a member who asked for nothing
  EXPECT_TRUE(jobs.RestoreRunning());
  EXPECT_TRUE(log_.Contains("Warning: Attempted to stop another user's restore (user 2)"));
  // The member's stop marks only its own waiting request.
  ActOnCommand(jobs, PipeMessage(MSG_RESTORE_STOP), kMember);

  // The member's request ends at the next take: between two slices of root's, or at the
  // scheduler's next look once root's has ended.
  auto ended = [&](int64_t id) {
    // Ended means a result other than -1, which an unended request holds, with no restore running.
    return Column("SELECT result FROM restores WHERE restore_id=?", id) != -1 &&
           !jobs.RestoreRunning();
  };
  // Once root's has ended, the scheduler is prompted again, so the member's cancelled request is
  // taken and ended.
  ASSERT_TRUE(WaitUntil([&] { return ended(root); }));
  jobs.StartPendingRestore();
  ASSERT_TRUE(WaitUntil([&] { return ended(member); }));
  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", root), RESULT_OK);
  EXPECT_EQ(ReadFileOrDie(Home("r")), content);
  EXPECT_EQ(Column("SELECT result FROM restores WHERE restore_id=?", member), RESULT_CANCELLED);
  // Cancelled before it ever started: no start_time and no file.
  EXPECT_EQ(Column("SELECT start_time IS NULL FROM restores WHERE restore_id=?", member), 1);
  EXPECT_FALSE(fs::exists(Home("m")));
  // Whoever waits for either learns its end: root's with its result, the member's cancelled.
  std::map<int64_t, int32_t> ends;
  for (const auto& m : Messages()) {
    const auto& notice = static_cast<const PipeMessage&>(*m);
    if (notice.code == MSG_RESTORE_STOP) ends[notice.amount] = notice.result;
  }
  // Each request gets exactly one stop notice, with its own result.
  EXPECT_EQ(ends, (std::map<int64_t, int32_t>{{root, RESULT_OK}, {member, RESULT_CANCELLED}}));
}

}  // namespace
}  // namespace zarn
