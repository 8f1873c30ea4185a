/*
 * Turns the cached quota, the space already used and the selection's totals into status-bar
 * fields, a gauge value and a label, and decides whether a save would exceed the quota. Also
 * builds the quota purchase address and the order in which the window builds its tabs.
 */
#include "brivane_configuration/main_frame_model.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/translation.h"
#include "gui/display_formats.h"
#include "gui/text_format.h"
#include "gui/web_site.h"

namespace zarn {

QuotaDisplay ComputeQuotaDisplay(int64_t quota, int64_t quota_used, int64_t files, int64_t bytes) {
  if (bytes < 0 || files == 0) bytes = 0;
  QuotaDisplay d;
  const std::string size = FormatByteSize(bytes);
  // With space used already, the selection's size is followed by what the account would hold.
  const std::string after_size =
      quota_used != 0 ? FormatText(" (%s)", FormatByteSize(quota_used + bytes)) : std::string();
  char count[32];
  std::snprintf(count, sizeof count, "%" PRId64, files);
  const std::string files_field = Tr("Files: ") + count;
  if (quota == kQuotaUnknown) {
    d.fields = {FormatText(Tr("Backup Size: %s"), size) + after_size, files_field};
    return d;
  }
  // Remaining never shows below zero, even over quota.
  const int64_t remaining = std::max<int64_t>(quota - quota_used - bytes, 0);
  d.fields = {FormatText(Tr("Quota: %s"), FormatByteSize(quota)), FormatText(Tr("Used: %s"), size) + after_size,
              FormatText(Tr("Remaining: %s"), FormatByteSize(remaining)), files_field};
  d.has_gauge = true;
  // A zero quota gives a full red gauge and avoids dividing by zero.
  if (quota == 0) {
    d.gauge_value = 100;
    d.label = Tr("No available quota");
    d.label_red = true;
    return d;
  }
  const double ratio = static_cast<double>(quota_used + bytes) / static_cast<double>(quota);
  // Quota 1000, used 400 and selection 250 give ratio 0.65, gauge 650 and "65.0% of quota used";
  // over the quota the gauge stays at its full 1000.
  d.gauge_value = static_cast<int>(std::clamp(ratio * kQuotaGaugeRange, 0.0, double{kQuotaGaugeRange}));
  d.label = FormatText(Tr("%.1f%% of quota used"), static_cast<double>(static_cast<float>(ratio) * 100.0f));
  if (quota_used + bytes > quota) {
    d.label += Tr(" - over quota");
    d.label_red = true;
  }
  return d;
}

bool IsOverQuota(int64_t quota, int64_t quota_used, int64_t bytes) {
  // An unknown quota is never over.
  return quota != kQuotaUnknown && quota_used + bytes > quota;
}

std::string QuotaPurchaseAddress() { return WebSiteRoot() + "/buyquota.html"; }

std::vector<int> TabBuildOrder(int shown, int tab_count) {
  if (shown < 0 || shown >= tab_count) shown = 0;
  std::vector<int> order;
  // A tab count of zero or less gives an empty order.
  if (tab_count > 0) order.push_back(shown);
  for (int tab = 0; tab < tab_count; ++tab)
    if (tab != shown) order.push_back(tab);
  return order;
}

}  // namespace zarn
