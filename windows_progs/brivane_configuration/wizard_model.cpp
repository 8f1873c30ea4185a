/*
 * Toolkit-free functions behind the set-up wizard: page routing from a WizardRoute, the
 * first-backup estimate, the sets page's quota texts, and storing and drawing the schedule.
 * PrevWizardPage retraces NextWizardPage for the same route flags. The scanning page is never a
 * Prev target, so going back from the sets page skips it.
 */
#include "brivane_configuration/wizard_model.h"

#include <cstdio>
#include <cstdlib>

#include "core/parameters.h"
#include "core/translation.h"
#include "gui/display_formats.h"

namespace zarn {

namespace {
// Where the sets are shown next: the scanning page until the configuration is ready.
WizardPageId SetsOrScanning(const WizardRoute& r) {
  return r.config_loaded && r.sets_populated ? WizardPageId::kSets : WizardPageId::kScanning;
}
}  // namespace

WizardPageId NextWizardPage(WizardPageId page, const WizardRoute& r) {
  switch (page) {
    case WizardPageId::kLogin:
      if (r.key_reentry) return WizardPageId::kPersonalKey;
      if (r.decision_needed) return WizardPageId::kEncryptionChoice;
      return SetsOrScanning(r);
    case WizardPageId::kEncryptionChoice:
      return r.personal_key ? WizardPageId::kPersonalKey : SetsOrScanning(r);
    case WizardPageId::kPersonalKey: return SetsOrScanning(r);
    case WizardPageId::kScanning: return WizardPageId::kSets;
    case WizardPageId::kSets: return WizardPageId::kSchedule;
    case WizardPageId::kSchedule: return WizardPageId::kFinish;
    default: return WizardPageId::kNone;
  }
}

WizardPageId PrevWizardPage(WizardPageId page, const WizardRoute& r) {
  switch (page) {
    case WizardPageId::kEncryptionChoice: return WizardPageId::kLogin;
    case WizardPageId::kPersonalKey:
      return r.key_reentry ? WizardPageId::kLogin : WizardPageId::kEncryptionChoice;
    case WizardPageId::kScanning:
    case WizardPageId::kSets:
      if (r.key_reentry) return WizardPageId::kPersonalKey;
      if (r.decision_needed)
        return r.personal_key ? WizardPageId::kPersonalKey : WizardPageId::kEncryptionChoice;
      return WizardPageId::kLogin;
    case WizardPageId::kSchedule: return WizardPageId::kSets;
    case WizardPageId::kFinish: return WizardPageId::kSchedule;
    default: return WizardPageId::kNone;
  }
}

// Example: 9,437,184 bytes × 8 × 12 = 905,969,664; ÷ 9 = 100,663,296; ÷ 131,072 = 768 seconds.
// Integer division truncates, so fewer than 12,288 bytes give 0.
int64_t EstimateSeconds(int64_t bytes) { return ((bytes * 8 * 12) / 9) / 131072; }

std::string EstimateText(int64_t bytes, bool two_lines) {
  const std::string span = FormatTimeSpan(EstimateSeconds(bytes) * 1000);
  const std::string pattern =
      two_lines ? Tr("Your initial backup is estimated to take %s on a typical\nbroadband connection.")
                : Tr("Your initial backup is estimated to take %s on a typical broadband connection.");
  const size_t at = pattern.find("%s");
  // Only the first %s is filled. A translation without one is returned as it stands, without the
  // estimate.
  return at == std::string::npos ? pattern : pattern.substr(0, at) + span + pattern.substr(at + 2);
}

QuotaView ViewQuota(int64_t q, int64_t u, int64_t f, int64_t b) {
  // An empty selection or a negative byte count counts as no bytes.
  if (b < 0 || f == 0) b = 0;
  QuotaView v;
  const bool known = q != -1;
  if (known) v.quota = Tr("Quota: ") + FormatByteSize(q);
  v.used = (known ? Tr("Used: ") : Tr("Backup Size: ")) + FormatByteSize(b);
  // The used line shows the selection's bytes, then in brackets the total including the stored u,
  // but only when u is not 0.
  if (u != 0) v.used += " (" + FormatByteSize(u + b) + ")";
  if (known) v.remaining = Tr("Remaining: ") + FormatByteSize(q - u - b > 0 ? q - u - b : 0);
  v.files = Tr("Files: ") + std::to_string(f);
  v.over_quota = known && u + b > q;
  if (!known) return v;
  v.show_gauge = true;
  if (q == 0) {
    v.gauge = 100;
    v.caption = Tr("No available quota");
    v.caption_red = true;
    return v;
  }
  // Example: q 1000, u 200, b 900 gives fraction 1.1 and gauge 1100, clamped to 1000. Remaining is
  // 0, and the caption "110.0% of quota used - over quota" is shown in red.
  const float fraction = static_cast<float>(u + b) / static_cast<float>(q);
  v.gauge = static_cast<int>(fraction * 1000);
  if (v.gauge > 1000) v.gauge = 1000;
  char text[64];
  std::snprintf(text, sizeof text, Tr("%.1f%% of quota used").c_str(), fraction * 100);
  v.caption = text;
  if (v.over_quota) {
    v.caption += Tr(" - over quota");
    v.caption_red = true;
  }
  return v;
}

int64_t WeekdayAnchor(int weekday) {
  static const char* const kDays[7] = {"1971-01-03", "1971-01-04", "1971-01-05", "1971-01-06",
                                       "1971-01-07", "1971-01-01", "1971-01-02"};
  // An out-of-range weekday uses the entry for 0, and a failed parse gives 0.
  return ParseLocalDateTime(kDays[weekday < 0 || weekday > 6 ? 0 : weekday]).value_or(0);
}

void SaveWizardSchedule(const WizardSchedule& s) {
  // Automatic only switches the mode; the stored time and interval stay as they were.
  if (s.kind == WizardSchedule::Kind::kAutomatic) {
    SetSchedulingAutomatic(true);
    return;
  }
  // The mode goes last, as in the Schedule tab: the scheduler never sees it with the old time.
  if (s.kind == WizardSchedule::Kind::kDaily) {
    SetScheduledTime(s.daily);
    SetScheduledInterval(1);
  } else {
    SetScheduledTime(s.weekly);
    SetScheduledInterval(7);
    SetLastScheduledBackup(WeekdayAnchor(s.weekday));
  }
  SetSchedulingAutomatic(false);
}

RandomSchedule DrawRandomSchedule() {
  RandomSchedule s;
  s.weekday = std::rand() % 7;
  const int t = std::rand() % 9;
  const int n = std::rand();
  // t values 0 and 1 give 22 and 23 o'clock, and 2..8 give 0..6. t 8 is pinned to 06:00 so no draw
  // passes 06:00; the others take a minute of 0..55 in steps of five.
  s.time.hour = t > 1 ? t - 2 : t + 22;
  s.time.minute = t == 8 ? 0 : (n % 12) * 5;
  return s;
}

}  // namespace zarn
