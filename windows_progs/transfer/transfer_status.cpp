/*
 * Folds status-pipe messages and snapshots into the public fields of TransferStatus, then turns
 * its three rate meters into displayed rates. ApplyPipeMessage updates the state step by step and
 * feeds the meters with progress amounts. ApplyStatePipeMessage instead takes counters from a
 * snapshot and empties the meters, file names and rates. The Update* methods read a meter over a 5
 * s or 60 s window and report 0 once that counter has reached its total. Free helpers turn
 * counters into a fraction, a gauge position and an estimate of time left.
 */
#include "transfer/transfer_status.h"

#include <algorithm>

#include "platform/display_path.h"

namespace zarn {
namespace {

constexpr uint32_t kEncodeSamples = 1024;
constexpr uint32_t kTransferSamples = 65536;
// Windows passed to RateMeter::Average: 5 s for the current rates, 60 s for the averages.
constexpr int64_t kRateWindowMs = 5000;
constexpr int64_t kAverageWindowMs = 60000;
// Estimates longer than this become nullopt in RemainingSeconds.
constexpr int64_t kMaxRemainingSeconds = 2678400;  // 31 days

double BitsPerSecond(const RateMeter& meter, int64_t window_ms) {
  // The factor 8000 is 8 bits per byte times 1000; the long double product is narrowed back to
  // double.
  return static_cast<double>(8000.0L * meter.Average(window_ms));
}

}  // namespace

// Without sampling nothing is fed from progress, so each meter needs only one slot.
TransferStatus::TransferStatus(bool sampling)
    : sampling_(sampling),
      encode_meter_(sampling ? kEncodeSamples : 1),
      transfer_meter_(sampling ? kTransferSamples : 1),
      restore_meter_(sampling ? kTransferSamples : 1) {}

// Leaves the restore part as it is, so a backup can end while a restore goes on.
void TransferStatus::ResetBackup() {
  prepare_file.clear();
  send_file.clear();
  encode_meter_.Reset();
  transfer_meter_.Reset();
  encode_rate = bitrate = average_bitrate = 0;
  prepare_total = send_total = prepared = sent = 0;
  backup_running = scanning = committing = sending_deletions = false;
  awaiting_acknowledgements = sending_changes = preparing = totals_known = false;
  building_set = retrieving_manifest = analyzing = connecting = computing_changes = false;
}

void TransferStatus::ResetRestore() {
  restore_file.clear();
  restore_meter_.Reset();
  restore_rate = average_restore_rate = 0;
  restore_total = restored = 0;
  restore_running = false;
}

void TransferStatus::ResetRestoreMeter() { restore_meter_.Reset(); }

void TransferStatus::Reset() {
  ResetBackup();
  ResetRestore();
}

// Every phase message below goes through here, so a new phase first clears counters, files and
// every backup flag. The phase flag that follows is then the only one of its group that is set.
void TransferStatus::BackupStarted() {
  ResetBackup();
  backup_running = true;
}

void TransferStatus::ApplyPipeMessage(const PipeMessage& m) {
  const int64_t v = m.amount;
  switch (m.code) {
    case MSG_BACKUP_START:
    case MSG_SCANNING_ALT:
      BackupStarted();
      break;
    case MSG_PHASE_SCANNING:
      BackupStarted();
      scanning = true;
      break;
    case MSG_PHASE_BUILD_SET:
      BackupStarted();
      building_set = true;
      break;
    case MSG_PHASE_CONNECTING:
      BackupStarted();
      connecting = true;
      break;
    case MSG_MANIFEST_SIZE:
      BackupStarted();
      retrieving_manifest = true;
      break;
    case MSG_PHASE_ANALYZING:
      BackupStarted();
      analyzing = true;
      break;
    case MSG_PHASE_CHANGES:
      BackupStarted();
      computing_changes = true;
      break;
    case MSG_BACKUP_STOP:
      ResetBackup();
      break;
    case MSG_BACKUP_TOTAL:
      BackupStarted();
      totals_known = preparing = true;
      // Both totals start from the same byte count; later *_TOTAL_ADD messages grow them apart.
      send_total = prepare_total = v;
      break;
    case MSG_PREPARE_FILE:
      prepare_file = platform::DisplayName(m.text);
      break;
    case MSG_PREPARE_FILE_DONE:
      prepare_file.clear();
      break;
    case MSG_SEND_FILE:
      send_file = platform::DisplayName(m.text);
      break;
    case MSG_SEND_FILE_DONE:
      send_file.clear();
      break;
    case MSG_PREPARE_PROGRESS:
      prepared += v;
      // Raising the total keeps done/total at most 1: total 100, prepared 90, progress 20 gives
      // prepared 110 and total 110.
      prepare_total = std::max(prepare_total, prepared);
      if (sampling_) encode_meter_.Add(v);
      break;
    case MSG_SEND_PROGRESS:
      sent += v;
      send_total = std::max(send_total, sent);
      // Progress with milliseconds 0 still counts in sent but is not fed to the meter.
      if (sampling_ && m.milliseconds != 0) transfer_meter_.Add(v);
      break;
    case MSG_PREPARE_TOTAL_ADD:
      prepare_total += v;
      break;
    case MSG_SEND_TOTAL_ADD:
      send_total += v;
      break;
    case MSG_CHANGES_SENT:
      sending_changes = true;
      break;
    case MSG_FILE_LIST_RECEIVED:
      sending_changes = false;
      break;
    case MSG_DELETIONS_START:
      sending_deletions = true;
      break;
    case MSG_DELETIONS_DONE:
      sending_deletions = false;
      break;
    case MSG_COMMIT_START:
      committing = true;
      break;
    case MSG_COMMIT_DONE:
      committing = false;
      break;
    case MSG_PREPARE_DONE:
      preparing = false;
      break;
    case MSG_ACK_WAIT_START:
      awaiting_acknowledgements = true;
      break;
    case MSG_ACK_WAIT_DONE:
      awaiting_acknowledgements = false;
      break;
    // Resets only the restore part, so a backup in progress is untouched.
    case MSG_RESTORE_START:
      ResetRestore();
      restore_running = true;
      break;
    case MSG_RESTORE_STOP:
      ResetRestore();
      break;
    case MSG_RESTORE_TOTAL:
      restore_total = v;
      break;
    case MSG_RESTORE_FILE:
      restore_file = platform::DisplayName(m.text);
      break;
    case MSG_RESTORE_FILE_DONE:
      restore_file.clear();
      break;
    case MSG_RESTORE_PROGRESS:
      restored += v;
      restore_total = std::max(restore_total, restored);
      if (sampling_) restore_meter_.Add(v);
      break;
    case MSG_RESTORE_TOTAL_ADD:
      restore_total += v;
      break;
    default:
      break;
  }
}

void TransferStatus::ApplyStatePipeMessage(const StatePipeMessage& s) {
  // A snapshot carries no rate history, so meters, rates and file names restart empty.
  encode_meter_.Reset();
  transfer_meter_.Reset();
  restore_meter_.Reset();
  prepare_file.clear();
  send_file.clear();
  restore_file.clear();
  encode_rate = bitrate = restore_rate = average_bitrate = average_restore_rate = 0;
  // Counters are copied before the switch; the BACKUP_STOP case then zeroes them again through
  // ResetBackup.
  prepared = s.prepared;
  prepare_total = s.prepare_total;
  sent = s.sent;
  switch (s.phase) {
    case MSG_BACKUP_START:
      backup_running = true;
      break;
    case MSG_BACKUP_STOP:
      ResetBackup();
      break;
    case MSG_SCANNING_ALT:
    case MSG_PHASE_SCANNING:
      scanning = backup_running = true;
      break;
    case MSG_PHASE_BUILD_SET:
      building_set = backup_running = true;
      break;
    case MSG_PHASE_CONNECTING:
      connecting = backup_running = true;
      break;
    case MSG_MANIFEST_SIZE:
      retrieving_manifest = backup_running = true;
      break;
    case MSG_PHASE_ANALYZING:
      analyzing = backup_running = true;
      break;
    case MSG_PHASE_CHANGES:
      computing_changes = backup_running = true;
      break;
    case MSG_BACKUP_TOTAL:
      totals_known = preparing = backup_running = true;
      // A reader that joins a run knows its total from the snapshot alone: without it the next
      // send progress would make the total what was sent so far, 100 %.
      send_total = std::max(s.send_total, s.sent);
      break;
    case MSG_RESTORE_START:
      // The engine's snapshot of a restore carries its total and progress in the send counters;
      // a reader joining mid-restore shows real progress from them.
      restore_running = true;
      restore_total = std::max(s.send_total, s.sent);
      restored = s.sent;
      break;
    case MSG_RESTORE_STOP:
      ResetRestore();
      break;
    // Other phases keep the copied counters and leave every flag as it was.
    default:
      break;
  }
}

void TransferStatus::AddIdleSamples() {
  encode_meter_.Add(0);
  transfer_meter_.Add(0);
  restore_meter_.Add(0);
}

void TransferStatus::UpdateEncodeRate() {
  // Reports 0 once prepared reaches prepare_total or preparation has ended, whatever the meter
  // still averages.
  encode_rate = (prepared >= prepare_total || !preparing) ? 0 : BitsPerSecond(encode_meter_, kRateWindowMs);
}

void TransferStatus::UpdateBitrate() {
  // 0 once sent reaches send_total, as for the other rates.
  bitrate = sent >= send_total ? 0 : BitsPerSecond(transfer_meter_, kRateWindowMs);
}

void TransferStatus::UpdateAverageBitrate() {
  average_bitrate = sent >= send_total ? 0 : BitsPerSecond(transfer_meter_, kAverageWindowMs);
}

void TransferStatus::UpdateRestoreRate() {
  restore_rate = restored >= restore_total ? 0 : BitsPerSecond(restore_meter_, kRateWindowMs);
}

void TransferStatus::UpdateAverageRestoreRate() {
  average_restore_rate =
      restored >= restore_total ? 0 : BitsPerSecond(restore_meter_, kAverageWindowMs);
}

// Done may exceed total, giving more than 1; GaugePosition clamps it.
double FractionDone(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<double>(done) / static_cast<double>(total);
}

// Scales to the range 0..250: 0.5 gives 125, 1.2 gives 250, a negative fraction gives 0.
int GaugePosition(double fraction) {
  const double position = fraction * 250;
  if (position <= 0) return 0;
  if (position >= 250) return 250;
  return static_cast<int>(position);
}

std::optional<int64_t> RemainingSeconds(int64_t total, int64_t done, double rate) {
  // A rate of 1000 bits per second or less gives nullopt.
  if (rate * 0.001 <= 1.0) return std::nullopt;
  const int64_t bits_per_second = static_cast<int64_t>(rate);
  if (bits_per_second <= 0) return std::nullopt;
  // Bytes left times 8 over bits per second: total 10,000,000, done 2,000,000 and rate 800,000
  // give 64,000,000 / 800,000 = 80 s.
  const int64_t seconds = ((total - done) * 8) / bits_per_second;
  // Negative when done exceeds total.
  if (seconds < 0 || seconds > kMaxRemainingSeconds) return std::nullopt;
  return seconds;
}

}  // namespace zarn
