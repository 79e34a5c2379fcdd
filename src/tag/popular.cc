#include <algorithm>
#include <chrono>

#include "tag/internal.h"
#include "util/log.h"

namespace vandrel::tag {

int64_t PopularCutOff(int64_t now) {
  using namespace std::chrono;
  sys_seconds t{seconds{now}};
  sys_days day = floor<days>(t);
  seconds time_of_day = t - day;
  year_month_day ymd{day};
  year_month target = year_month{ymd.year(), ymd.month()} - months{3};
  // A day past the end of the target month counts on into the next month (31 May: 3 March).
  sys_days back = sys_days{target / 1d} + (ymd.day() - 1d);
  return (back + time_of_day).time_since_epoch().count();
}

util::Result<std::vector<uint64_t>> getPopularTagIds_tx(util::Tx& tx, int64_t now) {
  // Pruning is housekeeping: a reader that cannot take the write lock still answers.
  int64_t cut_off = PopularCutOff(now);
  if (auto st = tx.Exec("DELETE FROM tagPopular WHERE date < ?", cut_off); !st) {
    util::LogInfo("application", "old popular tags not pruned: " + st.error().message);
  }
  struct PopularTag {
    uint64_t id;
    double weight;
  };
  std::vector<PopularTag> ranked;
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt rows,
      tx.Query(
          "SELECT tagId, SUM(assignment), SUM(selection) FROM tagPopular WHERE date >= ? GROUP "
          "BY tagId",
          cut_off));
  for (;;) {
    VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
    if (!row) break;
    ranked.push_back({rows.Uint64(0), 1.5 * rows.Double(1) + rows.Double(2)});
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const PopularTag& a, const PopularTag& b) { return a.weight > b.weight; });
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < ranked.size() && i < 30; ++i) ids.push_back(ranked[i].id);
  return ids;
}

}  // namespace vandrel::tag
