// The main window without the toolkit: the quota display (status-bar fields, gauge and label)
// for the selection's totals, the over-quota test of saving, the quota purchase page, and the
// order the tabs are built in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn {

// The quota as the login cached it: -1 means the server does not know it, which turns the
// quota display and the over-quota test off.
inline constexpr int64_t kQuotaUnknown = -1;
inline constexpr int kQuotaGaugeRange = 1000;

struct QuotaDisplay {
  std::vector<std::string> fields;  // four with a known quota, else two
  bool has_gauge = false;           // quota known
  int gauge_value = 0;              // 0 to kQuotaGaugeRange
  std::string label;                // quota known
  bool label_red = false;           // no quota at all, or over quota
};

// The display for the quota, the space already used and the selection's totals (file count,
// bytes; a negative size counts as 0, and so does any size with no file).
QuotaDisplay ComputeQuotaDisplay(int64_t quota, int64_t quota_used, int64_t files, int64_t bytes);

// Saving the selection would go over a known quota.
bool IsOverQuota(int64_t quota, int64_t quota_used, int64_t bytes);

// The quota purchase page of the service's web site (HTTPS).
std::string QuotaPurchaseAddress();

// The order the window builds its tab_count tabs in: the one shown at first (a stored choice;
// out of range means the first tab), then the others in tab order, one per idle event, so
// that no single event makes more than one tab.
std::vector<int> TabBuildOrder(int shown, int tab_count);

}  // namespace zarn
