#include "tui/screens/realized_pnl.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>

namespace kelvix::tui {

namespace {

std::string_view time_text(const Order& o) {
  if (o.transaction_time) return *o.transaction_time;
  if (o.issue_time) return *o.issue_time;
  return {};
}

bool first_leg_effect_is(const Order& o, std::string_view effect) {
  return o.legs && !o.legs->empty() && (*o.legs)[0].position_effect && *(*o.legs)[0].position_effect == effect;
}

struct OpenFill {
  double price;
  double quantity;
};

// The list oldest first, exactly as a stable ascending sort by time text would give it.
std::vector<const Order*> oldest_first(const std::vector<const Order*>& newest_first) {
  std::vector<const Order*> out;
  out.reserve(newest_first.size());
  const bool descending = std::is_sorted(newest_first.begin(), newest_first.end(),
                                         [](const Order* a, const Order* b) { return time_text(*a) > time_text(*b); });
  if (!descending) {
    out = newest_first;
    std::stable_sort(out.begin(), out.end(),
                     [](const Order* a, const Order* b) { return time_text(*a) < time_text(*b); });
    return out;
  }
  // Already sorted the other way: walk the runs of equal times from the back, each run kept
  // in its own order. Linear, where a sort of the whole session would not be.
  std::size_t end = newest_first.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && time_text(*newest_first[begin - 1]) == time_text(*newest_first[end - 1])) --begin;
    out.insert(out.end(), newest_first.begin() + static_cast<std::ptrdiff_t>(begin),
               newest_first.begin() + static_cast<std::ptrdiff_t>(end));
    end = begin;
  }
  return out;
}

}  // namespace

bool is_final_status(const std::optional<std::string>& status) {
  if (!status) return false;
  static constexpr std::string_view kFinal[] = {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
  return std::find(std::begin(kFinal), std::end(kFinal), *status) != std::end(kFinal);
}

std::unordered_map<std::string, double> realized_pnl(const std::vector<const Order*>& newest_first) {
  const auto orders = oldest_first(newest_first);

  std::unordered_map<std::string, std::deque<OpenFill>> open_fills;
  for (const Order* o : orders) {
    if (!first_leg_effect_is(*o, "OPENING") || !is_final_status(o->status)) continue;
    if (!o->average_price || !o->filled_quantity || *o->filled_quantity == 0) continue;
    if (!o->instrument || o->instrument->empty()) continue;
    open_fills[*o->instrument].push_back(OpenFill{*o->average_price, std::fabs(*o->filled_quantity)});
  }

  std::unordered_map<std::string, double> pnl_by_key;
  if (open_fills.empty()) return pnl_by_key;
  for (const Order* o : orders) {
    if (!first_leg_effect_is(*o, "CLOSING") || !is_final_status(o->status) || !o->average_price) continue;
    double remaining = std::fabs(o->filled_quantity.value_or(0.0));
    if (!(remaining > 0)) continue;
    const std::optional<std::string>& key = o->order_chain_id ? o->order_chain_id : o->order_id;
    if (!key || key->empty()) continue;
    auto it = open_fills.find(o->instrument.value_or(std::string()));
    if (it == open_fills.end()) continue;
    auto& fills = it->second;
    const bool buy = o->side && *o->side == "BUY";
    const double price = *o->average_price;
    double pnl = 0;
    while (remaining > 0 && !fills.empty()) {
      OpenFill& f = fills.front();
      const double m = std::min(remaining, f.quantity);
      pnl += buy ? (f.price - price) * m : (price - f.price) * m;
      f.quantity -= m;
      remaining -= m;
      if (f.quantity < 0.0001) fills.pop_front();
    }
    pnl_by_key[*key] = pnl;
  }
  return pnl_by_key;
}

}  // namespace kelvix::tui
