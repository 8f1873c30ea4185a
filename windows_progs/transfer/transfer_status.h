// The progress of one backup and one restore as a reader of the status pipe sees them: every
// generic message and every snapshot folded into file names, byte totals and done counters,
// phase flags and transfer rates. Owned by one window and used on its GUI thread only.
//
// The caller's rhythm while a job runs: AddIdleSamples every 250 ms (so an average falls when no
// progress arrives), the three 5-second rates once a second, the two 60-second averages every
// 10 s. Rates are bits per second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/pipe_message.h"
#include "transfer/rate_meter.h"

namespace zarn {

class TransferStatus {
 public:
  // With sampling off the meters hold one slot and are never fed (all rates stay 0).
  explicit TransferStatus(bool sampling);

  // Ends the backup part: files, meters, rates, counters and every backup flag.
  void ResetBackup();
  // Ends the restore part.
  void ResetRestore();
  // Only the restore meter: a restore's rate starts with its first file.
  void ResetRestoreMeter();
  void Reset();

  void ApplyPipeMessage(const PipeMessage& message);
  void ApplyStatePipeMessage(const StatePipeMessage& snapshot);

  // A sample of 0 bytes in each meter.
  void AddIdleSamples();
  void UpdateEncodeRate();
  void UpdateBitrate();
  void UpdateAverageBitrate();
  void UpdateRestoreRate();
  void UpdateAverageRestoreRate();

  // The files at work, by name as a user reads it (platform::DisplayName).
  std::string prepare_file;
  std::string send_file;
  std::string restore_file;

  double encode_rate = 0;
  double bitrate = 0;
  double restore_rate = 0;
  double average_bitrate = 0;
  double average_restore_rate = 0;

  int64_t prepare_total = 0;
  int64_t send_total = 0;
  int64_t restore_total = 0;
  int64_t prepared = 0;
  int64_t sent = 0;
  int64_t restored = 0;

  bool backup_running = false;
  bool restore_running = false;
  bool scanning = false;
  bool committing = false;
  bool sending_deletions = false;
  bool awaiting_acknowledgements = false;
  bool sending_changes = false;
  bool preparing = false;
  bool totals_known = false;
  bool building_set = false;
  bool retrieving_manifest = false;
  bool analyzing = false;
  bool connecting = false;
  bool computing_changes = false;

 private:
  void BackupStarted();

  bool sampling_;
  RateMeter encode_meter_;
  RateMeter transfer_meter_;
  RateMeter restore_meter_;
};

// done / total, 0 when the total is 0 (or less).
double FractionDone(int64_t done, int64_t total);
// Position on a gauge of range 250.
int GaugePosition(double fraction);
// Seconds left at the given rate (bits per second), or nullopt when unknown: a rate of 1000
// bits per second or less, a negative remainder, or more than 31 days.
std::optional<int64_t> RemainingSeconds(int64_t total, int64_t done, double rate);

}  // namespace zarn
