/*
 * Folds connection records and per-port counters into rows per path and application, and renders
 * the result as JSON. Aggregate walks the records from last to first, so the newest record of a
 * port decides which row gets its bytes, and the rule and destination lists start with recent
 * entries. The rates it sums are inputs, of the kind DiffPortRates derives from two counter
 * samples.
 */
#include "appattr/traffic.h"

#include <algorithm>
#include <set>

namespace trelm::appattr {

namespace json = base::json;

namespace {

constexpr std::size_t kMaxRulesPerRow = 3;
constexpr std::size_t kMaxDestsPerRow = 8;
constexpr std::string_view kOrderedPaths[] = {kPathTunnel, kPathDirect, kPathBlocked};

// The sets remember each distinct value, including those past the list limits, so a repeat is not
// counted again.
struct RowState {
  AppRow row;
  std::set<std::string> rules;
  std::set<std::string> dests;
  double rate_up = 0;
  double rate_down = 0;
};

template <typename Map>
typename Map::mapped_type ValueOr0(const Map& map, const PortKey& key) {
  const auto found = map.find(key);
  return found == map.end() ? typename Map::mapped_type{} : found->second;
}

void Count(RowState& state, const ConnRecord& record) {
  AppRow& row = state.row;
  ++row.Conns;
  if (!record.Rule.empty() && state.rules.insert(record.Rule).second &&
      row.Rules.size() < kMaxRulesPerRow) {
    row.Rules.push_back(record.Rule);
  }
  if (!record.Dest.empty() && state.dests.insert(record.Dest).second) {
    if (row.Dests.size() < kMaxDestsPerRow) {
      row.Dests.push_back(record.Dest);
    } else {
      // Ten distinct destinations give 8 listed and DestsMore 2; surplus rules, by contrast, leave
      // no trace in the row.
      ++row.DestsMore;
    }
  }
}

}  // namespace

Report Aggregate(const AggregateInput& input) {
  std::map<std::pair<std::string, std::string>, RowState> rows;
  std::set<PortKey> counted;
  for (auto it = input.Records.rbegin(); it != input.Records.rend(); ++it) {
    const ConnRecord& record = *it;
    Owner owner = record.Owner;
    // The owner stored in the record wins; the port map is a fallback, and without an entry there
    // the row's name stays empty.
    if (owner.Name.empty()) owner = ValueOr0(input.Owners, record.Key());
    RowState& state = rows[{record.Path, owner.Name}];
    state.row.App = owner.Name;
    if (state.row.ExecPath.empty() && !owner.Name.empty()) state.row.ExecPath = owner.ExecPath;
    // The maps hold one total per port, so adding it for each record would count it repeatedly.
    if (counted.insert(record.Key()).second) {
      state.row.BytesUp += ValueOr0(input.BytesUp, record.Key());
      state.row.BytesDown += ValueOr0(input.BytesDown, record.Key());
      if (input.RatesReady) {
        state.rate_up += ValueOr0(input.RateUp, record.Key());
        state.rate_down += ValueOr0(input.RateDown, record.Key());
      }
    }
    Count(state, record);
  }
  Report report;
  for (const std::string_view path : kOrderedPaths) {
    Group group{std::string(path), {}};
    for (auto& [key, state] : rows) {
      if (key.first != path) continue;
      if (input.RatesReady) {
        state.row.BytesUpRate = state.rate_up;
        state.row.BytesDownRate = state.rate_down;
      }
      group.Rows.push_back(std::move(state.row));
    }
    // Largest total first; names break ties, so equal totals come out in a fixed order.
    std::stable_sort(group.Rows.begin(), group.Rows.end(), [](const AppRow& a, const AppRow& b) {
      const std::int64_t ta = a.BytesUp + a.BytesDown;
      const std::int64_t tb = b.BytesUp + b.BytesDown;
      if (ta != tb) return ta > tb;
      return a.App < b.App;
    });
    report.Groups.push_back(std::move(group));
  }
  return report;
}

bool InWindow(const ConnRecord& record, base::TimePoint now, std::chrono::nanoseconds window) {
  // A record exactly as old as the window still counts, as does one dated after now.
  return !(record.At < now - window);
}

std::optional<PortRates> DiffPortRates(const PortBytes& previous, const PortBytes& current,
                                       std::chrono::nanoseconds elapsed) {
  if (elapsed <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  PortRates rates;
  for (const auto& [key, now] : current) {
    // Stands for a new port or a counter that went down, where the whole current value counts as
    // moved: 800 then 500 over 2 s gives 250 per second, while 100 then 300 gives 100.
    std::int64_t moved = now;
    if (const auto before = previous.find(key); before != previous.end() && now >= before->second) {
      moved = now - before->second;
    }
    rates[key] = static_cast<double>(moved) / seconds;
  }
  return rates;
}

namespace {

json::Object ToJson(const AppRow& row) {
  json::Object object;
  object.Add("app", row.App);
  object.Add("conns", row.Conns);
  object.Add("bytes_up", row.BytesUp);
  object.Add("bytes_down", row.BytesDown);
  object.AddOmitEmpty("rules", json::ArrayOf(row.Rules));
  object.AddOmitEmpty("exec_path", row.ExecPath);
  // An absent rate is left out, while a measured 0 is written.
  if (row.BytesUpRate) object.Add("bytes_up_rate", *row.BytesUpRate);
  if (row.BytesDownRate) object.Add("bytes_down_rate", *row.BytesDownRate);
  object.AddOmitEmpty("dests", json::ArrayOf(row.Dests));
  object.AddOmitEmpty("dests_more", row.DestsMore);
  return object;
}

}  // namespace

json::Object ToJson(const Report& report) {
  json::Array groups;
  for (const Group& group : report.Groups) {
    json::Array rows;
    for (const AppRow& row : group.Rows) rows.emplace_back(ToJson(row));
    json::Object object;
    object.Add("path", group.Path);
    object.Add("rows", json::NullIfEmpty(std::move(rows)));
    groups.emplace_back(std::move(object));
  }
  json::Object object;
  object.Add("groups", json::NullIfEmpty(std::move(groups)));
  return object;
}

}  // namespace trelm::appattr
