/*
 * Drives TransferStatus through pipe and state messages and checks the counters, phase flags and
 * rates it keeps. It also checks the free helpers that turn those figures into a fraction, a gauge
 * position and a remaining time. Each test builds its own status from scratch. The fixture's fake
 * clock stays installed for the whole test, so the time between rate samples is exactly what the
 * test advances.
 */
#include "transfer/transfer_status.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"

namespace zarn {
namespace {

class TransferStatusTest : public ::testing::Test {
 protected:
  // Every pipe message here has 0 in its second field; the tests vary only the code, amount,
  // milliseconds and text.
  void Apply(TransferStatus& s, uint32_t code, int64_t amount = 0, int32_t ms = 0,
             const std::string& text = "") {
    s.ApplyPipeMessage(PipeMessage(code, 0, amount, ms, text));
  }
  platform::FakeClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
};

// Each phase notice goes to a fresh status that already has backup totals, preparation progress
// and a running restore, so one table checks both what the notice resets and what it keeps.
TEST_F(TransferStatusTest, PhaseNoticesStartABackupWithTheirFlag) {
  const struct {
    uint32_t code;
    // A pointer to member lets one table name a different flag for each code.
    bool TransferStatus::*flag;
  } cases[] = {
      {MSG_PHASE_SCANNING, &TransferStatus::scanning},
      {MSG_PHASE_BUILD_SET, &TransferStatus::building_set},
      {MSG_PHASE_CONNECTING, &TransferStatus::connecting},
      {MSG_MANIFEST_SIZE, &TransferStatus::retrieving_manifest},
      {MSG_PHASE_ANALYZING, &TransferStatus::analyzing},
      {MSG_PHASE_CHANGES, &TransferStatus::computing_changes},
  };
  for (const auto& c : cases) {
    TransferStatus s(true);
    Apply(s, MSG_BACKUP_TOTAL, 500);
    Apply(s, MSG_PREPARE_PROGRESS, 100);
    Apply(s, MSG_RESTORE_START);
    Apply(s, c.code);
    EXPECT_TRUE(s.backup_running) << c.code;
    EXPECT_TRUE(s.*c.flag) << c.code;
    EXPECT_FALSE(s.totals_known) << c.code;  // the earlier backup part is reset
    EXPECT_EQ(s.prepared, 0) << c.code;
    EXPECT_TRUE(s.restore_running) << c.code;  // the restore part is left alone
  }
  TransferStatus s(true);
  // These two codes start a backup without setting the scanning flag.
  for (uint32_t code : {MSG_BACKUP_START, MSG_SCANNING_ALT}) {
    Apply(s, code);
    EXPECT_TRUE(s.backup_running);
    EXPECT_FALSE(s.scanning);
  }
}

TEST_F(TransferStatusTest, BackupProgressAndTotals) {
  TransferStatus s(true);
  Apply(s, MSG_BACKUP_TOTAL, 1000);
  EXPECT_TRUE(s.totals_known && s.preparing && s.backup_running);
  EXPECT_EQ(s.prepare_total, 1000);
  EXPECT_EQ(s.send_total, 1000);
  Apply(s, MSG_PREPARE_FILE, 0, 0, "C:\\a.txt");
  Apply(s, MSG_SEND_FILE, 0, 0, "C:\\b.txt");
  EXPECT_EQ(s.prepare_file, "C:\\a.txt");
  EXPECT_EQ(s.send_file, "C:\\b.txt");
  Apply(s, MSG_PREPARE_FILE_DONE);
  Apply(s, MSG_SEND_FILE_DONE);
  EXPECT_EQ(s.prepare_file, "");
  EXPECT_EQ(s.send_file, "");
  Apply(s, MSG_PREPARE_PROGRESS, 1200);  // past the total raises it
  EXPECT_EQ(s.prepared, 1200);
  EXPECT_EQ(s.prepare_total, 1200);
  Apply(s, MSG_SEND_PROGRESS, 800, 10);
  Apply(s, MSG_SEND_PROGRESS, -300, 10);  // taken back: the total never falls
  // 800 and then -300 leave 500 sent, while the send total stays at the 1000 from
  // MSG_BACKUP_TOTAL.
  EXPECT_EQ(s.sent, 500);
  EXPECT_EQ(s.send_total, 1000);
  Apply(s, MSG_PREPARE_TOTAL_ADD, 50);
  Apply(s, MSG_SEND_TOTAL_ADD, 70);
  // The additions build on the raised totals: 1200 + 50 and 1000 + 70.
  EXPECT_EQ(s.prepare_total, 1250);
  EXPECT_EQ(s.send_total, 1070);

  const struct {
    uint32_t on, off;
    bool TransferStatus::*flag;
  } toggles[] = {
      {MSG_CHANGES_SENT, MSG_FILE_LIST_RECEIVED, &TransferStatus::sending_changes},
      {MSG_DELETIONS_START, MSG_DELETIONS_DONE, &TransferStatus::sending_deletions},
      {MSG_COMMIT_START, MSG_COMMIT_DONE, &TransferStatus::committing},
      {MSG_ACK_WAIT_START, MSG_ACK_WAIT_DONE, &TransferStatus::awaiting_acknowledgements},
  };
  // Each pair is applied on and then off to the same status, so each flag is back to false before
  // the next pair runs.
  for (const auto& t : toggles) {
    Apply(s, t.on);
    EXPECT_TRUE(s.*t.flag) << t.on;
    Apply(s, t.off);
    EXPECT_FALSE(s.*t.flag) << t.off;
  }
  Apply(s, MSG_PREPARE_DONE);
  EXPECT_FALSE(s.preparing);
  Apply(s, MSG_BACKUP_STOP, 0);
  EXPECT_FALSE(s.backup_running);
  // A backup stop clears the sent count as well as the running flag.
  EXPECT_EQ(s.sent, 0);
}

TEST_F(TransferStatusTest, CodesWithoutMeaningChangeNothing) {
  TransferStatus s(true);
  Apply(s, MSG_BACKUP_TOTAL, 1000);
  Apply(s, MSG_SEND_PROGRESS, 10, 1);
  // Codes with no handling leave the totals, the progress and the known-totals flag as they were,
  // whatever amount, milliseconds and text they carry.
  for (uint32_t code : {7u, 15u, 20u, 21u, 22u, 23u, 26u, 41u, 99u}) {
    Apply(s, code, 12345, 5, "x");
    EXPECT_EQ(s.send_total, 1000) << code;
    EXPECT_EQ(s.sent, 10) << code;
    EXPECT_TRUE(s.totals_known) << code;
  }
}

TEST_F(TransferStatusTest, RatesFollowTheMetersAndDropToZeroWhenDone) {
  TransferStatus s(true);
  Apply(s, MSG_BACKUP_TOTAL, 10'000'000);
  // These are four one-second samples. Sending 125000 bytes in 1000 ms is 125000 × 8 = 1,000,000
  // bit/s, and preparing 250000 bytes per second is 2,000,000 bit/s.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(1000);
    Apply(s, MSG_SEND_PROGRESS, 125'000, 1000);  // 1 Mbit/s
    Apply(s, MSG_PREPARE_PROGRESS, 250'000);     // 2 Mbit/s
  }
  s.UpdateBitrate();
  s.UpdateAverageBitrate();
  s.UpdateEncodeRate();
  EXPECT_DOUBLE_EQ(s.bitrate, 1'000'000);
  EXPECT_DOUBLE_EQ(s.average_bitrate, 1'000'000);
  EXPECT_DOUBLE_EQ(s.encode_rate, 2'000'000);

  // b = 0: counted as sent, not as a transfer.
  Apply(s, MSG_SEND_PROGRESS, 5'000'000, 0);
  // 5,500,000 is the four samples of 125,000 plus this 5,000,000.
  EXPECT_EQ(s.sent, 5'500'000);
  s.UpdateBitrate();
  // The zero-millisecond sample leaves the short-term rate at 1,000,000.
  EXPECT_DOUBLE_EQ(s.bitrate, 1'000'000);

  // Idle samples let the short average fall.
  for (int i = 0; i < 20; ++i) {
    // Twenty idle samples of 250 ms add 5000 ms with no bytes, and after them the short-term rate
    // reads 0.
    clock_.Advance(250);
    s.AddIdleSamples();
  }
  s.UpdateBitrate();
  EXPECT_DOUBLE_EQ(s.bitrate, 0);

  // Once preparation is done, the encode rate reads 0.
  Apply(s, MSG_PREPARE_DONE);
  s.UpdateEncodeRate();
  EXPECT_EQ(s.encode_rate, 0);
  // This brings sent to 15,500,000, past the 10,000,000 total, and the long-term average then
  // reads 0.
  Apply(s, MSG_SEND_PROGRESS, 10'000'000, 10);
  s.UpdateAverageBitrate();
  EXPECT_EQ(s.average_bitrate, 0);  // sent reached the total
}

TEST_F(TransferStatusTest, WithoutSamplingNoRate) {
  // A status built with false still counts sent bytes but reports no bitrate.
  TransferStatus s(false);
  Apply(s, MSG_BACKUP_TOTAL, 10'000);
  clock_.Advance(1000);
  Apply(s, MSG_SEND_PROGRESS, 1000, 1000);
  s.UpdateBitrate();
  EXPECT_EQ(s.bitrate, 0);
  EXPECT_EQ(s.sent, 1000);
}

TEST_F(TransferStatusTest, RestoreProgress) {
  TransferStatus s(true);
  Apply(s, MSG_RESTORE_START);
  // 4096 + 4 gives 4100; a restore stop later clears the total back to 0.
  Apply(s, MSG_RESTORE_TOTAL, 4096);
  Apply(s, MSG_RESTORE_FILE, 0, 0, "C:\\r.doc");
  Apply(s, MSG_RESTORE_PROGRESS, 1000);
  Apply(s, MSG_RESTORE_TOTAL_ADD, 4);
  EXPECT_TRUE(s.restore_running);
  EXPECT_EQ(s.restore_file, "C:\\r.doc");
  EXPECT_EQ(s.restored, 1000);
  EXPECT_EQ(s.restore_total, 4100);
  Apply(s, MSG_RESTORE_FILE_DONE);
  EXPECT_EQ(s.restore_file, "");
  Apply(s, MSG_RESTORE_STOP, 0);
  EXPECT_FALSE(s.restore_running);
  EXPECT_EQ(s.restore_total, 0);
}

TEST_F(TransferStatusTest, Snapshots) {
  {
    // State 10, a reader joining a run: its totals and progress so far, and the next send
    // progress counts against the run's total.
    TransferStatus s(true);
    // Judging by the expectations below, the four numbers are the prepare total, the prepared
    // amount, the send total and the sent amount.
    s.ApplyStatePipeMessage(StatePipeMessage(MSG_BACKUP_TOTAL, 1000, 400, 1200, 300));
    EXPECT_TRUE(s.totals_known && s.preparing && s.backup_running);
    EXPECT_EQ(s.prepare_total, 1000);
    EXPECT_EQ(s.prepared, 400);
    EXPECT_EQ(s.sent, 300);
    EXPECT_EQ(s.send_total, 1200);
    // 300 more sent makes 600 of 1200, which is one half.
    Apply(s, MSG_SEND_PROGRESS, 300, 10);
    EXPECT_DOUBLE_EQ(FractionDone(s.sent, s.send_total), 0.5);
  }
  {
    // State 51: a reader joining mid-restore takes the restore's total and progress.
    TransferStatus s(true);
    // For a restore state, the send-total and sent positions carry the restore total and the
    // restored count: 2048 of 8192 is one quarter.
    s.ApplyStatePipeMessage(StatePipeMessage(MSG_RESTORE_START, 0, 0, 8192, 2048));
    EXPECT_TRUE(s.restore_running);
    EXPECT_FALSE(s.backup_running);
    EXPECT_EQ(s.restore_total, 8192);
    EXPECT_EQ(s.restored, 2048);
    EXPECT_DOUBLE_EQ(FractionDone(s.restored, s.restore_total), 0.25);
  }
  // State codes are plain numbers here: 2 and 3 both mean scanning, and 7 is not in the table.
  const struct {
    uint32_t phase;
    bool TransferStatus::*flag;
  } phases[] = {{2, &TransferStatus::scanning},           {3, &TransferStatus::scanning},
                {4, &TransferStatus::building_set},        {5, &TransferStatus::connecting},
                {6, &TransferStatus::retrieving_manifest}, {8, &TransferStatus::analyzing},
                {9, &TransferStatus::computing_changes}};
  for (const auto& p : phases) {
    TransferStatus s(true);
    s.ApplyStatePipeMessage(StatePipeMessage(p.phase, 0, 0, 0, 0));
    EXPECT_TRUE(s.backup_running && s.*p.flag) << p.phase;
  }
  TransferStatus s(true);
  Apply(s, MSG_BACKUP_TOTAL, 100);
  Apply(s, MSG_SEND_FILE, 0, 0, "f");
  // A stop state also clears the current send file.
  s.ApplyStatePipeMessage(StatePipeMessage(MSG_BACKUP_STOP, 0, 0, 0, 0));
  EXPECT_FALSE(s.backup_running);
  EXPECT_EQ(s.send_file, "");
  Apply(s, MSG_RESTORE_START);
  s.ApplyStatePipeMessage(StatePipeMessage(MSG_RESTORE_STOP, 0, 0, 0, 0));
  EXPECT_FALSE(s.restore_running);
}

TEST(TransferFiguresTest, FractionsGaugeAndRemainingTime) {
  // A zero total gives 0 rather than dividing by zero. The gauge maps 0..1 onto 0..250 and clamps
  // outside that range, so 0.5 gives 125 and 1.7 gives 250.
  EXPECT_EQ(FractionDone(5, 0), 0);
  EXPECT_DOUBLE_EQ(FractionDone(1, 4), 0.25);
  EXPECT_EQ(GaugePosition(0.5), 125);
  EXPECT_EQ(GaugePosition(-0.2), 0);
  EXPECT_EQ(GaugePosition(1.7), 250);

  EXPECT_EQ(RemainingSeconds(1000, 0, 1000.0), std::nullopt);  // at or below 1000 bit/s
  // The remaining bytes times 8, divided by the bit rate: 1,000,000 bytes at 8000 bit/s is 1000
  // seconds.
  EXPECT_EQ(RemainingSeconds(1'000'000, 0, 8000.0), 1000);
  EXPECT_EQ(RemainingSeconds(1'000, 2'000, 8000.0), std::nullopt);  // negative remainder
  // 2678400 s is 31 days, the longest time returned; one more second gives no value. In the last
  // case, 40 × 2^30 bytes are 343,597,383,680 bits, which take 6.87 s at 50e9 bit/s and come back
  // as 6.
  EXPECT_EQ(RemainingSeconds(int64_t{2678400} * 1000, 0, 8000.0), 2678400);
  EXPECT_EQ(RemainingSeconds(int64_t{2678401} * 1000, 0, 8000.0), std::nullopt);  // > 31 days
  // 64-bit: a 40 GB backup at 50 Gbit/s is not cut by a 32-bit rate.
  EXPECT_EQ(RemainingSeconds(int64_t{40} << 30, 0, 50e9), 6);
}

}  // namespace
}  // namespace zarn
