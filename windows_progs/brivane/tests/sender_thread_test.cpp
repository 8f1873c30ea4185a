#include "brivane/sender_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "brivane/read_rights_record.h"
#include "core/file_state_db.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/message_queue.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "data_server_fixture.h"
#include "platform/system_root.h"
#include "support/temp_root.h"

namespace zarn::testing {
namespace {

class SenderThreadTest : public DataServerTest {
 protected:
  // Runs a sender over the files (production finished) on the test thread.
  int32_t RunSender(const PreparedFileArray& files) {
    PreparedFileQueue queue;
    for (size_t i = 0; i < files.size(); ++i) queue.Put(files[i], i + 1 == files.size());
    if (files.empty()) queue.Finish();
    auto sender = MakeSender(queue);
    return sender->Entry();
  }
  std::unique_ptr<SenderThread> MakeSender(PreparedFileQueue& queue) {
    auto sender = std::make_unique<SenderThread>(*connection_, queue, manifest_, &status_,
                                                 &details_);
    sender->SetCredentials({kTestUser, kTestPassword, kTestMachine});
    sender->SetSleep([this](int64_t ms) { sleeps_.push_back(ms); });
    return sender;
  }

  Manifest manifest_;
  MessageQueue status_;
  HistoryDetails details_;
  std::vector<int64_t> sleeps_;
  FileStateDb db_;
};

TEST_F(SenderThreadTest, DeletionBatchThenTheClientFiles) {
  ASSERT_EQ(RunSender({MakeFile("C:\\data\\gone.txt", "soon gone")}), RESULT_OK);
  EXPECT_EQ(db_.GetState("C:\\data\\gone.txt"), FILE_STATE_TRACKED);
  EXPECT_EQ(manifest_.GetHash(), ServerHash());

  ASSERT_TRUE(db_.SetState("C:\\data\\gone.txt", FILE_STATE_PENDING));
  ASSERT_TRUE(db_.SetState("C:\\data\\never-sent.txt", FILE_STATE_PENDING));
  PreparedFile log = MakeFile("zarn.log", "log text");
  PreparedFile map = MakeFile("simple.map", "set map");
  ASSERT_EQ(RunSender({log, map}), RESULT_OK);
  EXPECT_TRUE(manifest_.HasFile("C:\\data\\gone.txt", -1));
  EXPECT_FALSE(manifest_.HasFile("C:\\data\\gone.txt", 0));
  EXPECT_TRUE(manifest_.HasFile("zarn.log", 0));
  EXPECT_TRUE(manifest_.HasFile("simple.map", 0));
  EXPECT_EQ(db_.GetState("C:\\data\\gone.txt"), FILE_STATE_UNKNOWN);
  EXPECT_EQ(db_.GetState("C:\\data\\never-sent.txt"), FILE_STATE_UNKNOWN);
  // The client's own files get no file state.
  EXPECT_EQ(db_.GetState("zarn.log"), FILE_STATE_UNKNOWN);
  EXPECT_FALSE(FragmentsExist(log));
  EXPECT_EQ(manifest_.GetHash(), ServerHash());
  EXPECT_TRUE(sleeps_.empty());
}

// What the server accepted cannot be recorded here (the state database refuses writes, as on a
// full disk): the batch is on the server and the manifest follows it, but the run did not
// commit and must not read as a success.
TEST_F(SenderThreadTest, UnrecordedCommitIsNoSuccess) {
  ASSERT_TRUE(db_.SetState("C:\\data\\old.txt", FILE_STATE_TRACKED));  // the file states exist
  {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    db.Execute("CREATE TRIGGER full BEFORE INSERT ON file_states BEGIN "
               "SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  ScopedLogSuppressor quiet;
  EXPECT_EQ(RunSender({MakeFile("C:\\data\\a.txt", "a")}), RESULT_FILE_STATE_CORRUPT);
  EXPECT_TRUE(manifest_.HasFile("C:\\data\\a.txt", 0));
  EXPECT_EQ(manifest_.GetHash(), ServerHash());
}

// Batches accepted in quick succession: each one's files are recorded, whether their states
// were stored alone or with the next batches', and each batch is reported committed once.
TEST_F(SenderThreadTest, EveryAcceptedBatchIsRecorded) {
  constexpr int kFiles = 4 * PreparedFileQueue::kBatchFiles + 3;
  PreparedFileQueue queue;
  auto sender = MakeSender(queue);
  ASSERT_TRUE(sender->Start());
  PreparedFileArray files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(MakeFile("C:\\data\\f" + std::to_string(i), "content " + std::to_string(i)));
    ASSERT_TRUE(queue.Put(files.back(), i + 1 == kFiles));
  }
  ASSERT_EQ(sender->Wait(), RESULT_OK);
  for (const PreparedFile& file : files) EXPECT_EQ(db_.GetState(file.path), FILE_STATE_TRACKED);
  EXPECT_EQ(manifest_.GetHash(), ServerHash());
  int started = 0;
  int done = 0;
  for (const auto& message : status_.PopAll()) {
    if (message->FrameCode() == MSG_COMMIT_START) ++started;
    if (message->FrameCode() == MSG_COMMIT_DONE) ++done;
  }
  EXPECT_EQ(started, 5);
  EXPECT_EQ(done, 5);
}

TEST_F(SenderThreadTest, RetrySchedule) {
  struct Case {
    const char* script;
    std::vector<int64_t> sleeps;
    int32_t result;
  };
  const Case cases[] = {
      {"3 accept-data close\n", {30000, 30000, 30000}, RESULT_OK},
      // The run's first receive failure is resent at once; the next waits 60 s.
      {"2 backup cut\n", {60000}, RESULT_OK},
      {"* backup cut\n",
       {60000, 90000, 120000, 150000, 180000, 210000, 240000, 270000},
       RESULT_RECEIVE_FAILED},
      {"* accept-data close\n",
       {30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000},
       RESULT_CONNECT_FAILED},
  };
  ScopedLogSuppressor quiet;
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    WriteScript(c.script);
    sleeps_.clear();
    ++serial;
    EXPECT_EQ(RunSender({MakeFile("C:\\r\\" + std::to_string(serial), std::to_string(serial))}),
              c.result);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

TEST_F(SenderThreadTest, BadFileSizeSendsTheRestAtOnce) {
  WriteScript("backup error 5 C:\\\\a\\\\one.txt\n");
  ScopedLogSuppressor quiet;
  ASSERT_EQ(RunSender({MakeFile("C:\\a\\one.txt", "1"), MakeFile("C:\\a\\two.txt", "2")}),
            RESULT_OK);
  EXPECT_FALSE(manifest_.HasFile("C:\\a\\one.txt", -1));
  EXPECT_TRUE(manifest_.HasFile("C:\\a\\two.txt", 0));
  EXPECT_EQ(db_.GetState("C:\\a\\one.txt"), FILE_STATE_FULL);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(manifest_.GetHash(), ServerHash());
}

TEST_F(SenderThreadTest, RefusedPatchIsNotCommittedAsTracked) {
  WriteScript("ack error 14\n");
  ScopedLogSuppressor quiet;
  ASSERT_EQ(RunSender({MakeFile("C:\\a\\p.txt", "patch"), MakeFile("C:\\a\\q.txt", "q")}),
            RESULT_OK);
  EXPECT_FALSE(manifest_.HasFile("C:\\a\\p.txt", -1));
  EXPECT_EQ(db_.GetState("C:\\a\\p.txt"), FILE_STATE_FULL);
  EXPECT_EQ(db_.GetState("C:\\a\\q.txt"), FILE_STATE_TRACKED);
  EXPECT_EQ(manifest_.GetHash(), ServerHash());
}

// Who could read each file is recorded before the server is asked to commit it: no version
// reaches the server without it. A file whose version the server refused gets none.
TEST_F(SenderThreadTest, WhoCouldReadEachFileIsRecordedBeforeTheServerCommits) {
  const ReadRights rights{1234, 2345, 0640, true};
  PreparedFile refused = MakeFile("C:\\a\\p.txt", "patch");
  PreparedFile kept = MakeFile("C:\\a\\q.txt", "q");
  refused.read_rights = kept.read_rights = rights;
  WriteScript("ack error 14\n");
  ScopedLogSuppressor quiet;
  ASSERT_EQ(RunSender({refused, kept, MakeFile("simple.map", "set map")}), RESULT_OK);
  ReadRightsRecord record;
  RecordedVersions found;
  const ManifestFile* sent = manifest_.FindFile("C:\\a\\q.txt");
  ASSERT_NE(sent, nullptr);
  const FileVersion& version = sent->GetNewest();
  ASSERT_TRUE(record.Find("C:\\a\\q.txt", version.GetBackupTime(), &found));
  ASSERT_EQ(found.versions.size(), 1u);
  EXPECT_EQ(found.versions[0].rights, rights);
  // What the server's reply for the version must show.
  EXPECT_EQ(found.versions[0].size, version.GetSize());
  EXPECT_EQ(found.versions[0].modified, version.GetModifiedTime());
  EXPECT_EQ(found.before, RecordedVersions::Before::kNothing);
  ASSERT_TRUE(record.Find("C:\\a\\p.txt", version.GetBackupTime(), &found));
  EXPECT_TRUE(found.versions.empty());

  // A record that cannot be written ends the run before anything more is committed.
  const std::string folder = platform::EngineRecordFolder();
  std::filesystem::remove_all(folder);
  WriteFileOrDie(folder, "no folder");
  PreparedFile next = MakeFile("C:\\a\\r.txt", "r");
  next.read_rights = rights;
  EXPECT_EQ(RunSender({next}), RESULT_FILE_STATE_CORRUPT);
  EXPECT_FALSE(manifest_.HasFile("C:\\a\\r.txt", -1));
  EXPECT_EQ(manifest_.GetHash(), ServerHash());
  EXPECT_TRUE(sleeps_.empty());
  // The client's own files have nothing to record: they still go.
  EXPECT_EQ(RunSender({MakeFile("zarn.log", "log text")}), RESULT_OK);
}

TEST_F(SenderThreadTest, FatalResultStopsTheProducer) {
  WriteScript("* backup error 10\n");
  PreparedFile file = MakeFile("C:\\q\\0", "quota");
  PreparedFileQueue queue;
  // More than the queue holds: the producer waits for room that never comes.
  std::thread producer([&] {
    for (int i = 0; i < 400; ++i) {
      file.path = "C:\\q\\" + std::to_string(i);
      if (!queue.Put(file, i == 399)) return;
    }
  });
  auto sender = MakeSender(queue);
  ScopedLogSuppressor quiet;
  EXPECT_EQ(sender->Entry(), SERVER_QUOTA_EXCEEDED);
  producer.join();
  EXPECT_FALSE(queue.Put(file, false));
}

TEST_F(SenderThreadTest, StopDuringAWaitCancels) {
  WriteScript("* backup cut\n");
  PreparedFileQueue queue;
  queue.Put(MakeFile("C:\\s\\1", "stop"), true);
  auto sender = MakeSender(queue);
  sender->SetSleep(SleepUnlessStopped);
  ScopedLogSuppressor quiet;
  ASSERT_TRUE(sender->Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sender->RequestStop();
  EXPECT_EQ(sender->Wait(), RESULT_CANCELLED);
  // Abandoned: a producer would stop rather than wait.
  EXPECT_FALSE(queue.Put(MakeFile("C:\\s\\2", "after"), false));
}

}  // namespace
}  // namespace zarn::testing
