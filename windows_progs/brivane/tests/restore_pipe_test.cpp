#include "brivane/restore_pipe_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "brivane/restore_intake.h"
#include "brivane/restore_ledger.h"
#include "core/pipe_io.h"
#include "core/restore_queue.h"
#include "core/restore_request_client.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "engine_test_util.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using testing::FakePeer;
using testing::Send;

// Each index gives different paths, size and timestamp, and even indexes a true fourth argument,
// so File(1499) has timestamp 1700001499 and can be checked after the frames are joined.
RestoreItem File(int i) {
  const std::string n = std::to_string(i);
  return RestoreItem("C:\\home\\alice\\documents\\report-" + n + ".doc",
                     "C:\\home\\alice\\restored\\report-" + n + ".doc", 1000 + i, i % 2 == 0, 17,
                     1700000000 + i, 0x20);
}

class RestorePipeTest : public ::testing::Test {
 protected:
  // Serves one connection whose peer the kernel would name as uid, while frames are sent; the
  // answer, if any.
  std::unique_ptr<PipeMessageBase> Exchange(
      uint32_t uid, const std::vector<std::shared_ptr<PipeMessageBase>>& frames) {
    // The served end goes to the server and the client end is written here; the peer credentials,
    // not anything the frames say, decide the uid the intake sees.
    auto [client, served] = platform::CreatePipePair();
    FakePeer peer(*served, platform::PeerCredentials{uid, uid, 42});
    // Serving on its own thread lets this thread write the frames meanwhile; the join waits until
    // the server is done with the connection.
    std::thread serving([&] { server_.ServeClient(peer); });
    for (const auto& frame : frames) Send(*client, frame->Clone());
    serving.join();
    // The served end is closed once the server returns, so the read below finds either the answer
    // or the closed end, and in that case Exchange yields nullptr.
    served->Close();
    std::unique_ptr<PipeMessageBase> answer;
    if (!ReadPipeMessage(client.get(), &answer, {})) return nullptr;
    return answer;
  }
  // Head announces how many files are to follow; Files(from, to) carries items from to to-1, so
  // Files(1, 1) is an empty list.
  static std::shared_ptr<PipeMessageBase> Head(uint32_t count) {
    return std::make_shared<RestoreRequestPipeMessage>(count, "m-1", "pc", "");
  }
  static std::shared_ptr<PipeMessageBase> Files(int from, int to) {
    RestoreItemArray items;
    for (int i = from; i < to; ++i) items.push_back(File(i));
    return std::make_shared<RestoreItemsPipeMessage>(std::move(items));
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  RestoreRequest seen_;
  uint32_t seen_uid_ = 0;
  int intakes_ = 0;
  RestorePipeServer server_{[this](const RestoreRequest& request, uint32_t uid, int64_t* id) {
                              ++intakes_;
                              seen_ = request;
                              seen_uid_ = uid;
                              *id = 77;
                              return RESULT_OK;
                            },
                            nullptr};
};

// 1500 files announced and sent as three frames of 500 must reach the intake as one request, with
// the uid 1234 taken from the peer credentials.
TEST_F(RestorePipeTest, TheRequesterIsWhomTheKernelNamesAndFilesSpanFrames) {
  std::unique_ptr<PipeMessageBase> answer =
      Exchange(1234, {Head(1500), Files(0, 500), Files(500, 1000), Files(1000, 1500)});
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->FrameCode(), MSG_RESTORE_REQUEST_RESULT);
  EXPECT_EQ(static_cast<PipeMessage&>(*answer).result, RESULT_OK);
  EXPECT_EQ(static_cast<PipeMessage&>(*answer).amount, 77);
  EXPECT_EQ(seen_uid_, 1234u);
  EXPECT_EQ(seen_.machine_id, "m-1");
  ASSERT_EQ(seen_.items.size(), 1500u);
  EXPECT_EQ(seen_.items[1499].GetTargetPath(), File(1499).GetTargetPath());
  EXPECT_EQ(seen_.items[1499].GetTimestamp(), 1700001499);
}

TEST_F(RestorePipeTest, MalformedRequestsGetNoAnswer) {
  struct Case {
    const char* reason;
    std::vector<std::shared_ptr<PipeMessageBase>> frames;
  };
  // Each reason is the exact text logged after "Bad restore request from user 1234: ".
  const Case cases[] = {
      {"it does not begin with a request", {Files(0, 1)}},
      {"more files than announced", {Head(1), Files(0, 2)}},
      {"a message that is no file list",
       {Head(2), Files(0, 1), std::make_shared<PipeMessage>(MSG_BACKUP_START)}},
      {"too many files", {Head(kMaxRestoreRequestItems + 1)}},
      // Empty lists would let a client keep the connection for ever without sending a file.
      {"a file list without files", {Head(2), Files(0, 1), Files(1, 1)}},
  };
  // The log is cleared per case so Contains can only match this case's line.
  for (const Case& c : cases) {
    log_.Clear();
    EXPECT_EQ(Exchange(1234, c.frames), nullptr) << c.reason;
    EXPECT_TRUE(log_.Contains(std::string("Error: Bad restore request from user 1234: ") + c.reason))
        << c.reason;
  }
  // None of the malformed requests reached the intake.
  EXPECT_EQ(intakes_, 0);
}

TEST_F(RestorePipeTest, TextsWithControlCharactersAreRefusedAndLoggedEscaped) {
  // Pairs a valid File(0) with one item holding the given paths, so Head(2) matches the count and
  // only the texts are at fault.
  auto files = [](std::string manifest_path, std::string target_path) {
    RestoreItemArray items = {File(0)};
    items.push_back(RestoreItem(std::move(manifest_path), std::move(target_path), 8, true, 0, 1, 0));
    return std::make_shared<RestoreItemsPipeMessage>(std::move(items));
  };
  using namespace std::string_literals;
  struct Case {
    std::vector<std::shared_ptr<PipeMessageBase>> frames;
    std::string logged;
  };
  // The logged form writes a backslash as \x5C and each control byte as \x with two upper-case hex
  // digits, so "C:\\a\nb.doc" is logged as C:\x5Ca\x0Ab.doc. The "s" literal keeps the embedded
  // NUL inside the std::string.
  const Case cases[] = {
      // Cut at the NUL, the file would have been written as "report" and reported restored.
      {{Head(2), files("C:\\a.doc", "C:\\home\\report\0.doc"s)},
       "C:\\x5Chome\\x5Creport\\x00.doc"},
      {{Head(2), files("C:\\a\nb.doc", "C:\\b.doc")}, "C:\\x5Ca\\x0Ab.doc"},
      {{std::make_shared<RestoreRequestPipeMessage>(1, "m-1\nrestore", "pc", ""), Files(0, 1)},
       "m-1\\x0Arestore"},
      {{std::make_shared<RestoreRequestPipeMessage>(1, "m-1", "pc", "key\x1B"), Files(0, 1)},
       "key\\x1B"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    EXPECT_EQ(Exchange(1234, c.frames), nullptr) << c.logged;
    EXPECT_TRUE(log_.Contains(
        "Error: Bad restore request from user 1234: a text holds a control character: " +
        c.logged))
        << c.logged;
  }
  EXPECT_EQ(intakes_, 0);
}

// DEL is no line end and no separator: a name holding it is stored as it is and asked for so.
TEST_F(RestorePipeTest, DelStandsForItselfInEveryText) {
  // 0x7F in both paths, the machine id, the alias and the key must pass the control-character
  // check unchanged.
  RestoreItemArray items = {
      RestoreItem("C:\\home\\a\x7F.txt", "C:\\out\\a\x7F.txt", 8, true, 0, 1, 0)};
  std::unique_ptr<PipeMessageBase> answer =
      Exchange(1234, {std::make_shared<RestoreRequestPipeMessage>(1, "m\x7F", "pc\x7F", "key\x7F"),
                      std::make_shared<RestoreItemsPipeMessage>(items)});
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(static_cast<PipeMessage&>(*answer).result, RESULT_OK);
  ASSERT_EQ(seen_.items.size(), 1u);
  EXPECT_EQ(seen_.items[0].GetManifestPath(), "C:\\home\\a\x7F.txt");
  EXPECT_EQ(seen_.items[0].GetTargetPath(), "C:\\out\\a\x7F.txt");
  EXPECT_EQ(seen_.encryption_key, "key\x7F");
}

// A client that keeps its connection, silent or sending its files slowly, holds up no one: each
// client has the pipe to itself, and its request must come whole in its time.
TEST_F(RestorePipeTest, SlowClientsAreDroppedAndHoldUpNoOne) {
  // This server runs for real: it admits every connection, has 500 as its last argument, and
  // answers id 5.
  RestorePipeServer server([](const RestoreRequest&, uint32_t, int64_t* id) {
                             *id = 5;
                             return RESULT_OK;
                           },
                           [](platform::PipeConnection&) { return true; }, 500);
  ASSERT_TRUE(server.Start());
  // The silent client sends nothing; the trickling one announces 1000 files but sends only one.
  auto silent = testing::OpenPipeWhenServed(kRestorePipeName);
  ASSERT_TRUE(silent);
  auto trickling = testing::OpenPipeWhenServed(kRestorePipeName);
  ASSERT_TRUE(trickling);
  ASSERT_TRUE(Send(*trickling, Head(1000)->Clone()));
  ASSERT_TRUE(Send(*trickling, Files(0, 1)->Clone()));

  // Another client is served meanwhile.
  auto other = testing::OpenPipeWhenServed(kRestorePipeName);
  ASSERT_TRUE(other);
  ASSERT_TRUE(Send(*other, Head(1)->Clone()));
  ASSERT_TRUE(Send(*other, Files(0, 1)->Clone()));
  std::unique_ptr<PipeMessageBase> answer;
  // The 30-second cap makes a stuck server fail the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(ReadPipeMessage(other.get(), &answer,
                              [&] { return std::chrono::steady_clock::now() > give_up; }));
  EXPECT_EQ(static_cast<PipeMessage&>(*answer).amount, 5);

  // The trickling one goes when its time is up, whatever it still sends.
  const std::string dropped =
      "Error: Bad restore request from user " + std::to_string(geteuid()) + ": it took too long";
  // It keeps sending files while waiting, to show that further frames do not extend its time.
  ASSERT_TRUE(testing::WaitUntil([&] {
    Send(*trickling, Files(1, 2)->Clone());
    return log_.Contains(dropped);
  }));
  // PeekAvailable failing on each held client shows the server has closed both connections.
  for (auto* held : {silent.get(), trickling.get()}) {
    EXPECT_TRUE(testing::WaitUntil([&] {
      size_t available = 0;
      return !held->PeekAvailable(&available);
    }));
  }
  server.Stop();
}

// The whole road on a real pipe: the client, the engine's server and its intake.
class RestoreRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped unless run as root.
    if (platform::ProcessUserId() != 0) GTEST_SKIP() << "clients believe only an engine run by root";
    ASSERT_TRUE(OpenStateDatabase());
  }
  // Opens the state database afresh on each call and returns the query's integer result.
  int64_t CountRows(const std::string& sql) {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    return db.QueryInt(sql);
  }
  testing::TempDataFolder data_;
  testing::LogCapture log_;
};

TEST_F(RestoreRoadTest, AClientRequestIsRecordedWithItsRequester) {
  // The real intake, with a check that admits only a peer that is root or a zarn member.
  RestorePipeServer server(AcceptRestoreRequest, [](platform::PipeConnection& client) {
    return platform::PeerIsRootOrZarnMember(client);
  });
  ASSERT_TRUE(server.Start());
  ASSERT_NE(testing::OpenPipeWhenServed(kRestorePipeName), nullptr);
  RestoreRequest request;
  request.machine_alias = "pc";
  // 1500 items make the client split the request over several file-list frames.
  for (int i = 0; i < 1500; ++i) request.items.push_back(File(i));  // several frames
  int64_t id = 0;
  ASSERT_TRUE(SendRestoreRequest(request, &id));
  EXPECT_GT(id, 0);
  // Run as root, the request is recorded with requester_uid 0, and no row is left without a
  // requester.
  EXPECT_EQ(CountRows("SELECT requester_uid FROM restores WHERE restore_id = " +
                      std::to_string(id)),
            0);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM restores WHERE requester_uid IS NULL"), 0);

  RestoreItemArray items;
  std::string machine, key;
  int64_t taken = 0;
  {
    RestoreQueue queue;
    ASSERT_TRUE(queue.Next(items, machine, key, taken));
  }
  EXPECT_EQ(taken, id);
  std::optional<platform::UserIdentity> requester;
  // The request taken from the queue is the one just sent, and it is to be carried out; root needs
  // no identity to act for, so requester stays empty.
  EXPECT_EQ(CheckTakenRequest(taken, items, machine, key, &requester),
            TakenRequestCheck::kCarryOut);
  EXPECT_FALSE(requester.has_value()) << "root asked";
  server.Stop();

  // Without the engine the client fails plainly.
  log_.Clear();
  // With the server stopped, the client cannot open the pipe and returns false.
  EXPECT_FALSE(SendRestoreRequest(request, &id));
  EXPECT_TRUE(log_.Contains("Error: Unable to open restore pipe: 2"));
}

TEST_F(RestoreRoadTest, TheRecordMustBeTheEnginesAlone) {
  const std::string folder = platform::EngineRecordFolder();
  RestoreRequest request;
  request.items.push_back(File(1));
  int64_t id = 0;

  // Found open to others, the folder is narrowed and used.
  std::filesystem::create_directories(folder);
  // A folder open to all is accepted and then narrowed: the folder becomes 0700 and restores.dat
  // 0600.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(AcceptRestoreRequest(request, 0, &id), RESULT_OK);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/restores.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Someone else's folder is never trusted: nothing is taken in.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  log_.Clear();
  EXPECT_EQ(AcceptRestoreRequest(request, 0, &id), RESULT_RESTORE_REFUSED);
  EXPECT_TRUE(log_.Contains("Error: Unable to open the restore record: "));
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM restores"), 1);
}

}  // namespace
}  // namespace zarn
