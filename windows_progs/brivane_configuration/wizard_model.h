// What the set-up wizard decides without its windows: the page order, the sets page's quota
// texts and the estimate of the first backup, and the schedule the schedule page stores.
// Toolkit-free; any thread unless said.
#pragma once

#include <cstdint>
#include <string>

#include "core/date_text.h"

namespace zarn {

enum class WizardPageId { kNone, kLogin, kEncryptionChoice, kPersonalKey, kScanning, kSets, kSchedule, kFinish };

struct WizardRoute {
  bool decision_needed = true;  // the login page's D
  bool key_reentry = false;     // the login page's K
  bool personal_key = false;    // the encryption-choice page's personal-key radio
  bool config_loaded = false;
  bool sets_populated = false;
};
WizardPageId NextWizardPage(WizardPageId page, const WizardRoute& route);
WizardPageId PrevWizardPage(WizardPageId page, const WizardRoute& route);

// Seconds the first backup of bytes takes on a typical connection: the twelve fragments of nine
// parts at 128 kbit/s.
int64_t EstimateSeconds(int64_t bytes);
// "... %s ..." filled with FormatTimeSpan of the estimate (which takes milliseconds).
std::string EstimateText(int64_t bytes, bool two_lines);

// The sets page's texts for quota q and used u (bytes; q -1 unknown) and the selection's files
// f and bytes b.
struct QuotaView {
  std::string quota;      // empty when unknown
  std::string used;
  std::string remaining;  // empty when unknown
  std::string files;
  bool show_gauge = false;
  int gauge = 0;          // 0..1000
  std::string caption;
  bool caption_red = false;
  bool over_quota = false;
};
QuotaView ViewQuota(int64_t q, int64_t u, int64_t f, int64_t b);

// The schedule page's choice.
struct WizardSchedule {
  enum class Kind { kNone, kAutomatic, kDaily, kWeekly } kind = Kind::kNone;
  TimeOfDay daily;
  TimeOfDay weekly;
  int weekday = 0;  // 0 Sunday .. 6 Saturday
};
// Stores the choice in the scheduling parameters; no choice stores the weekly one.
void SaveWizardSchedule(const WizardSchedule& schedule);
// 00:00 local time of the first day of January 1971 that falls on weekday: the anchor from which
// the engine counts weekly backups.
int64_t WeekdayAnchor(int weekday);
// The schedule the page opens on: a weekday and one time between 22:00 and 06:00 in five-minute
// steps, from the C generator seeded at start-up.
struct RandomSchedule {
  int weekday = 0;
  TimeOfDay time;
};
RandomSchedule DrawRandomSchedule();

}  // namespace zarn
