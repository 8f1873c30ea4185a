/*
 * Runs the backup commands against the data-server fixture: the manifest, manifest-hash and
 * space-used queries, and SendBackup of prepared batches. WriteScript sets how the server answers
 * the commands it names (split, error, cut, close, silent or a raw reply). Each case checks the
 * result code and whether the connection kept its stream for the next command. The status frames
 * that SendBackup pushes collect in status_ and are drained afterwards to see which ones went out.
 */
#include "brivane/backup_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <vector>

#include "brivane/file_preparation.h"
#include "brivane/socket.h"
#include "core/file_state_db.h"
#include "core/manifest.h"
#include "core/message_queue.h"
#include "core/pipe_message.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"
#include "data_server_fixture.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"

namespace zarn::testing {
namespace {

class BackupCommandsTest : public DataServerTest {
 protected:
  // Passes the members in as SendBackup's outputs, so a test reads the counts, frames and manifest
  // from them after the call. A second Send within one test reuses the same members.
  int32_t Send(PreparedFileArray& batch, HistoryDetails* details = nullptr,
               std::vector<std::string>* rejected = nullptr) {
    return SendBackup(*connection_, kTestUser, kTestPassword, kTestMachine, batch, &uploaded_,
                      &counted_, &status_, details, manifest_, rejected);
  }
  // Sends a batch that the server accepts, so that its contents are stored.
  void StoreOnServer(PreparedFileArray batch) { ASSERT_EQ(Send(batch), RESULT_OK); }

  // Drains status_ oldest first, so a second call sees only the frames pushed after the first.
  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    while (status_.Front() != nullptr) codes.push_back(status_.Pop()->FrameCode());
    return codes;
  }

  Manifest manifest_;
  MessageQueue status_;
  // These start at -1 so that an expectation of 1 or 0 can pass only once SendBackup has written
  // them.
  int64_t uploaded_ = -1;
  int64_t counted_ = -1;
};

// Before anything is stored, both manifest queries answer SERVER_NO_MANIFEST. After one batch, the
// downloaded manifest's hash equals the one from GetManifestHash.
TEST_F(BackupCommandsTest, ManifestCommandsBeforeAndAfterTheFirstBackup) {
  std::string hash;
  EXPECT_EQ(GetManifestHash(*connection_, kTestUser, kTestPassword, kTestMachine, &hash),
            SERVER_NO_MANIFEST);
  std::unique_ptr<Manifest> manifest;
  EXPECT_EQ(GetManifest(*connection_, kTestUser, kTestPassword, kTestMachine, &manifest, nullptr),
            SERVER_NO_MANIFEST);
  EXPECT_EQ(manifest, nullptr);
  // A clean error reply keeps the stream for the next command.
  EXPECT_NE(connection_->kept_stream(), nullptr);

  PreparedFileArray batch = {MakeFile("C:\\data\\a.txt", std::string(20000, 'a'))};
  ASSERT_EQ(Send(batch), RESULT_OK);
  EXPECT_EQ(uploaded_, 1);

  ASSERT_EQ(GetManifestHash(*connection_, kTestUser, kTestPassword, kTestMachine, &hash),
            RESULT_OK);
  EXPECT_EQ(hash.size(), 40u);
  ASSERT_EQ(GetManifest(*connection_, kTestUser, kTestPassword, kTestMachine, &manifest,
                        &status_),
            RESULT_OK);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->GetHash(), hash);
  ASSERT_TRUE(manifest->HasFile("C:\\data\\a.txt", 0));
  EXPECT_EQ(manifest->FindFile("C:\\data\\a.txt")->GetNewest().GetBackupTime(), kServerTime);
  int64_t kb = -1;
  ASSERT_EQ(GetSpaceUsed(*connection_, kTestUser, kTestPassword, kTestMachine, &kb), RESULT_OK);
  EXPECT_GT(kb, 0);
}

TEST_F(BackupCommandsTest, MalformedAndBrokenRepliesAreFailures) {
  // The manifest is long enough to need several receives.
  PreparedFileArray batch;
  // The 120 files are stored in three batches of 40, so the manifest reply is long enough that a
  // 700-byte split needs several receives. The slicing below needs the count to stay a multiple of
  // 40.
  for (int i = 0; i < 120; ++i) {
    batch.push_back(MakeFile("C:\\data\\file" + std::to_string(i) + ".txt", std::to_string(i)));
  }
  for (size_t at = 0; at < batch.size(); at += 40) {
    StoreOnServer(PreparedFileArray(batch.begin() + at, batch.begin() + at + 40));
  }
  struct Case {
    const char* script;
    int32_t manifest;
    int32_t hash;
    int32_t space;
  };
  // One script covers all three commands in a case. A command the script does not name, such as
  // manifest_hash2 in the fifth and later cases, is answered normally and gives RESULT_OK.
  const Case cases[] = {
      {"", RESULT_OK, RESULT_OK, RESULT_OK},
      {"* manifest split 700\n* manifest_hash2 split 7\n* user_spaceused split 1\n", RESULT_OK,
       RESULT_OK, RESULT_OK},
      {"* manifest error 13\n* manifest_hash2 error 13\n* user_spaceused error 4\n",
       SERVER_UNKNOWN_MACHINE, SERVER_UNKNOWN_MACHINE, SERVER_BAD_PASSWORD},
      // Dropped without a TLS close notification: the replies never came whole.
      {"* manifest cut\n* manifest_hash2 close\n* user_spaceused close\n", RESULT_RECEIVE_FAILED,
       RESULT_RECEIVE_FAILED, RESULT_RECEIVE_FAILED},
      {"* manifest reply 5\\nUSER\xff\n* user_spaceused reply many\\n\n", RESULT_BAD_REPLY,
       RESULT_OK, RESULT_BAD_REPLY},
      {"* manifest reply -5\\n\n* user_spaceused reply error\\n\n", RESULT_BAD_REPLY, RESULT_OK,
       RESULT_UNRECOGNIZED_REPLY},
      {"* manifest reply 99999999999\\n\n", RESULT_BAD_REPLY, RESULT_OK, RESULT_OK},
  };
  ScopedLogSuppressor quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    WriteScript(c.script);
    std::unique_ptr<Manifest> manifest;
    int32_t result =
        GetManifest(*connection_, kTestUser, kTestPassword, kTestMachine, &manifest, nullptr);
    EXPECT_EQ(result, c.manifest);
    EXPECT_EQ(manifest != nullptr, result == RESULT_OK);
    if (manifest) {
      // Even a reply delivered in pieces has to yield all 120 files.
      EXPECT_EQ(manifest->GetFileCount(), 120u);
    }
    // A clean error reply keeps the stream; a failure closes it.
    EXPECT_EQ(connection_->kept_stream() != nullptr, result >= 0);
    std::string hash;
    EXPECT_EQ(GetManifestHash(*connection_, kTestUser, kTestPassword, kTestMachine, &hash),
              c.hash);
    int64_t kb = 0;
    EXPECT_EQ(GetSpaceUsed(*connection_, kTestUser, kTestPassword, kTestMachine, &kb), c.space);
  }
}

TEST_F(BackupCommandsTest, SilentServerTimesOut) {
  // Silence makes each of the three commands fail as a receive failure; the first one also drops
  // the stream.
  WriteScript("* manifest silent\n* manifest_hash2 silent\n* user_spaceused silent\n");
  std::unique_ptr<Manifest> manifest;
  EXPECT_EQ(GetManifest(*connection_, kTestUser, kTestPassword, kTestMachine, &manifest, nullptr),
            RESULT_RECEIVE_FAILED);
  EXPECT_EQ(connection_->kept_stream(), nullptr);
  std::string hash;
  EXPECT_EQ(GetManifestHash(*connection_, kTestUser, kTestPassword, kTestMachine, &hash),
            RESULT_RECEIVE_FAILED);
  int64_t kb = 0;
  EXPECT_EQ(GetSpaceUsed(*connection_, kTestUser, kTestPassword, kTestMachine, &kb),
            RESULT_RECEIVE_FAILED);
}

TEST_F(BackupCommandsTest, SameContentIsUploadedOnceAndAllCopiesGetTheBackupTime) {
  const std::string content(50000, 'x');
  PreparedFileArray batch = {MakeFile("C:\\a\\one.txt", content),
                             MakeFile("C:\\a\\two.txt", content),
                             MakeFile("C:\\a\\three.txt", content)};
  HistoryDetails details;
  // Creates an empty entry for each path before the send, so the flags of all three copies can be
  // read afterwards.
  for (const PreparedFile& f : batch) details[f.path];
  ASSERT_EQ(Send(batch, &details), RESULT_OK);
  EXPECT_EQ(uploaded_, 1);
  for (const PreparedFile& f : batch) EXPECT_EQ(f.version.GetBackupTime(), kServerTime);
  // Only the first copy is transferred; the two later copies with the same content are flagged as
  // duplicates.
  EXPECT_NE(details["C:\\a\\one.txt"].flags & HISTORY_DUPLICATE, HISTORY_DUPLICATE);
  EXPECT_EQ(details["C:\\a\\two.txt"].flags & HISTORY_DUPLICATE, HISTORY_DUPLICATE);
  EXPECT_EQ(details["C:\\a\\three.txt"].flags & HISTORY_DUPLICATE, HISTORY_DUPLICATE);
  EXPECT_EQ(details["C:\\a\\one.txt"].flags & HISTORY_TRANSFERRED, HISTORY_TRANSFERRED);
  // Fragments of the upload plus the estimate of the two duplicates.
  int64_t fragments = 0;
  for (int i = 0; i < kFragmentCount; ++i) {
    fragments += static_cast<int64_t>(
        ReadFileOrDie(*platform::ToPosixPath(FragmentFileName(batch[0].temp_base, i))).size());
  }
  // Worked example: counted_ is the summed size of the upload's kFragmentCount fragment files plus
  // EstimatedCodedSize(50000) for each of the two duplicates.
  EXPECT_EQ(counted_, fragments + 2 * EstimatedCodedSize(50000));
  std::vector<uint32_t> codes = Codes();
  // Each of these frames appears once per batch, however many copies the batch holds.
  for (uint32_t code : {MSG_CHANGES_SENT, MSG_FILE_LIST_RECEIVED, MSG_SEND_FILE,
                        MSG_SEND_FILE_DONE, MSG_ACK_WAIT_START, MSG_ACK_WAIT_DONE}) {
    EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 1) << code;
  }
  EXPECT_NE(connection_->kept_stream(), nullptr);

  // Sent again: nothing is requested, each counts its estimate once, "DONE" still goes out.
  PreparedFileArray again = {MakeFile("C:\\a\\four.txt", content),
                             MakeFile("C:\\a\\five.txt", content)};
  ASSERT_EQ(Send(again), RESULT_OK);
  // The content is already on the server, so nothing is uploaded, and each of the two files adds
  // only its estimate.
  EXPECT_EQ(uploaded_, 0);
  EXPECT_EQ(counted_, 2 * EstimatedCodedSize(50000));
  EXPECT_EQ(again[1].version.GetBackupTime(), kServerTime);
}

TEST_F(BackupCommandsTest, ReplyWithoutBackupTimeUsesTheCurrentTime) {
  PreparedFileArray batch = {MakeFile("C:\\a\\one.txt", "one")};
  StoreOnServer(batch);
  // The scripted reply carries no backup time, so the stored file must get a time read from the
  // clock between before and now, never kServerTime.
  WriteScript("backup reply 0\\n\n");
  PreparedFileArray again = {MakeFile("C:\\a\\copy.txt", "one")};
  const int64_t before = platform::CurrentClock().NowUnix();
  // The server takes a scripted reply as the end of the command, so the "DONE" that follows
  // finds no listener; the stored file has its time by then.
  ScopedLogSuppressor quiet;
  EXPECT_EQ(Send(again), RESULT_RECEIVE_FAILED);
  EXPECT_GE(again[0].version.GetBackupTime(), before);
  EXPECT_LE(again[0].version.GetBackupTime(), platform::CurrentClock().NowUnix());
  EXPECT_NE(again[0].version.GetBackupTime(), kServerTime);
}

TEST_F(BackupCommandsTest, BadFileSizeTakesThatFileOutOfTheBatch) {
  FileStateDb db;
  ASSERT_TRUE(db.SetState("C:\\a\\two.txt", FILE_STATE_TRACKED));
  PreparedFileArray batch = {MakeFile("C:\\a\\one.txt", "1"), MakeFile("C:\\a\\two.txt", "2")};
  ScopedLogSuppressor quiet;
  // Error 5 names two.txt. That file leaves the batch and its state goes from tracked to full,
  // while the stream stays open.
  WriteScript("backup error 5 C:\\\\a\\\\two.txt\n");
  EXPECT_EQ(Send(batch), SERVER_BAD_FILESIZE);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].path, "C:\\a\\one.txt");
  EXPECT_EQ(db.GetState("C:\\a\\two.txt"), FILE_STATE_FULL);
  EXPECT_NE(connection_->kept_stream(), nullptr);

  // A path that names no file of the batch would be refused again and again.
  WriteScript("backup error 5 C:\\\\a\\\\elsewhere.txt\n");
  // A refusal naming a path outside the batch is a bad reply, and the batch is left as it was.
  EXPECT_EQ(Send(batch), RESULT_BAD_REPLY);
  EXPECT_EQ(batch.size(), 1u);
}

TEST_F(BackupCommandsTest, AcknowledgementReplies) {
  struct Case {
    const char* script;
    int32_t result;
    bool kept;
  };
  // Only an exact "ACK" line counts. A lower-case or repeated line is a bad reply, and a close or
  // silence ends as an acknowledgement time-out. A server error on done (15) keeps the stream; an
  // error on ack (10) does not.
  const Case cases[] = {
      {"ack reply ACK\\n\n", RESULT_OK, true},
      {"ack reply ack\\nack\\n\n", RESULT_BAD_REPLY, false},
      {"ack reply hello\\n\n", RESULT_BAD_REPLY, false},
      {"ack error 10\n", SERVER_QUOTA_EXCEEDED, false},
      {"ack close\n", RESULT_ACK_TIMEOUT, false},
      {"ack silent\n", RESULT_ACK_TIMEOUT, false},
      {"backup cut\n", RESULT_RECEIVE_FAILED, false},
      {"backup split 3\n", RESULT_OK, true},
      {"done error 15\n", SERVER_UPGRADE_REQUIRED, true},
  };
  ScopedLogSuppressor quiet;
  // The serial number gives each case its own path and content, so content stored by an earlier
  // case cannot turn a later file into a duplicate.
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    WriteScript(c.script);
    ++serial;
    PreparedFileArray batch = {
        MakeFile("C:\\a\\f" + std::to_string(serial), "content " + std::to_string(serial))};
    EXPECT_EQ(Send(batch), c.result);
    EXPECT_EQ(connection_->kept_stream() != nullptr, c.kept);
  }
}

TEST_F(BackupCommandsTest, ADroppedConnectionEndsTheAcknowledgementWaitAtOnce) {
  WriteScript("ack close\n");
  ScopedLogSuppressor quiet;
  PreparedFileArray batch = {MakeFile("C:\\a\\dropped.txt", "dropped")};
  // clock_ counts the milliseconds slept. The full wait would be 300000 ms, and the bound of 10000
  // shows the close was noticed long before that.
  const int64_t before = clock_.TotalSleptMs();
  EXPECT_EQ(Send(batch), RESULT_ACK_TIMEOUT);
  // Not the whole acknowledgement wait (3000 polls of 100 ms) for a server that has gone.
  EXPECT_LT(clock_.TotalSleptMs() - before, 10000);
}

TEST_F(BackupCommandsTest, RejectedPatchIsResetToFull) {
  FileStateDb db;
  ASSERT_TRUE(db.SetState("C:\\a\\p.txt", FILE_STATE_TRACKED));
  HistoryDetails details;
  details["C:\\a\\p.txt"];
  PreparedFileArray batch = {MakeFile("C:\\a\\p.txt", "patched")};
  // Error 14 on ack still ends the send as RESULT_OK, but the path is reported as rejected. Its
  // backup time stays 0, its state goes back to full, and its history flags mark a bad patch.
  WriteScript("ack error 14\n");
  std::vector<std::string> rejected;
  ScopedLogSuppressor quiet;
  ASSERT_EQ(Send(batch, &details, &rejected), RESULT_OK);
  EXPECT_EQ(rejected, std::vector<std::string>{"C:\\a\\p.txt"});
  EXPECT_EQ(batch[0].version.GetBackupTime(), 0u);
  EXPECT_EQ(db.GetState("C:\\a\\p.txt"), FILE_STATE_FULL);
  EXPECT_EQ(details["C:\\a\\p.txt"].flags & HISTORY_BAD_PATCH, HISTORY_BAD_PATCH);
  EXPECT_EQ(details["C:\\a\\p.txt"].flags & HISTORY_TRANSFERRED & 0xFFFFFF, 0u);
}

TEST_F(BackupCommandsTest, MissingFragmentEndsTheUpload) {
  PreparedFileArray batch = {MakeFile("C:\\a\\m.txt", "lost")};
  // Removing fragment 5 of the prepared file makes the upload fail partway and drops the stream.
  std::filesystem::remove(*platform::ToPosixPath(FragmentFileName(batch[0].temp_base, 5)));
  ScopedLogSuppressor quiet;
  EXPECT_EQ(Send(batch), RESULT_FRAGMENT_MISSING);
  EXPECT_EQ(connection_->kept_stream(), nullptr);
}

TEST_F(BackupCommandsTest, ThrottleHoldsTheRateAndWaitsWhilePaused) {
  int pauses = 3;
  // The limit runs pauses-- > 0 against 3, 2 and 1 on the first three calls (paused), then 0 on
  // the fourth, from which it returns 80000.
  ScopedUploadLimitOverride limit([&] { return pauses-- > 0 ? 0 : 80000; });
  PreparedFileArray batch = {MakeFile("C:\\a\\big.bin", std::string(90000, 'b'))};
  HistoryDetails details;
  details["C:\\a\\big.bin"];
  ASSERT_EQ(Send(batch, &details), RESULT_OK);
  // 3 paused seconds, then the fragment bytes at 80000 bit/s (10 bytes per ms).
  int64_t expected = 3000 + counted_ / 10;
  int64_t took = details["C:\\a\\big.bin"].send_time;
  EXPECT_GE(took, expected - expected / 50);
  EXPECT_LE(took, expected + expected / 50);
}

TEST_F(BackupCommandsTest, StopWhilePausedCancelsAndDropsTheStream) {
  // The limit never leaves 0, so the send stays paused until the worker is asked to stop after 100
  // ms.
  ScopedUploadLimitOverride paused([] { return 0; });
  PreparedFileArray batch = {MakeFile("C:\\a\\held.bin", std::string(30000, 'h'))};
  std::atomic<int32_t> result{RESULT_OK};
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] { result = Send(batch); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(result, RESULT_CANCELLED);
  EXPECT_EQ(connection_->kept_stream(), nullptr);
  // Bytes sent before the pause were reported; nothing is left unreported.
  int64_t reported = 0;
  // The MSG_SEND_PROGRESS amounts must add up to counted_, so bytes sent before the stop were all
  // reported.
  while (status_.Front() != nullptr) {
    auto message = status_.Pop();
    if (message->FrameCode() == MSG_SEND_PROGRESS) {
      reported += static_cast<const PipeMessage&>(*message).amount;
    }
  }
  EXPECT_EQ(reported, counted_);
}

}  // namespace
}  // namespace zarn::testing
