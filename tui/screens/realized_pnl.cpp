#include "tui/screens/realized_pnl.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace kelvix::tui {

namespace {

std::string_view time_text(const Order& o) {
  if (o.transaction_time) return *o.transaction_time;
  if (o.issue_time) return *o.issue_time;
  return {};
}

struct OpenFill {
  double price;
  double quantity;
};

// The list oldest first, exactly as a stable ascending sort by time text would give it.
std::vector<const Order*> oldest_first(const std::vector<const Order*>& newest_first) {
  // The table's list is already sorted the other way: then the runs of equal times, taken from
  // the back and each kept in its own order, are the answer. One linear walk finds the runs
  // and checks the order at the same time; a sort of the whole session would cost far more.
  std::vector<std::size_t> run_starts;
  bool descending = true;
  std::string_view prev;
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    const std::string_view t = time_text(*newest_first[i]);
    if (i == 0 || t != prev) {
      if (i > 0 && t > prev) {
        descending = false;
        break;
      }
      run_starts.push_back(i);
      prev = t;
    }
  }
  std::vector<const Order*> out;
  out.reserve(newest_first.size());
  if (!descending) {
    out = newest_first;
    std::stable_sort(out.begin(), out.end(),
                     [](const Order* a, const Order* b) { return time_text(*a) < time_text(*b); });
    return out;
  }
  std::size_t end = newest_first.size();
  for (auto it = run_starts.rbegin(); it != run_starts.rend(); ++it) {
    out.insert(out.end(), newest_first.begin() + static_cast<std::ptrdiff_t>(*it),
               newest_first.begin() + static_cast<std::ptrdiff_t>(end));
    end = *it;
  }
  return out;
}

}  // namespace

bool is_final_status(const std::optional<std::string>& status) {
  if (!status) return false;
  static constexpr std::string_view kFinal[] = {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
  return std::find(std::begin(kFinal), std::end(kFinal), *status) != std::end(kFinal);
}

std::unordered_map<std::string_view, double> realized_pnl(const std::vector<const Order*>& newest_first) {
  const auto orders = oldest_first(newest_first);

  // One walk over the (large) order records picks out what matching needs, so the two passes
  // below run over a small array. Texts are views into the orders, which outlive this call.
  struct Fill {
    bool opening;
    bool buy;
    std::string_view instrument;
    std::string_view key;
    double price;
    double quantity;
  };
  std::vector<Fill> fills;
  fills.reserve(orders.size());
  bool any_opening = false;
  for (const Order* o : orders) {
    if (!o->legs || o->legs->empty() || !(*o->legs)[0].position_effect) continue;
    const std::string& effect = *(*o->legs)[0].position_effect;
    const bool opening = effect == "OPENING";
    if (!opening && effect != "CLOSING") continue;
    if (!o->average_price || !is_final_status(o->status)) continue;
    if (opening) {
      if (!o->filled_quantity || *o->filled_quantity == 0 || !o->instrument || o->instrument->empty()) continue;
      fills.push_back(Fill{true, false, *o->instrument, {}, *o->average_price, std::fabs(*o->filled_quantity)});
      any_opening = true;
    } else {
      const double q = std::fabs(o->filled_quantity.value_or(0.0));
      if (!(q > 0)) continue;
      const std::optional<std::string>& key = o->order_chain_id ? o->order_chain_id : o->order_id;
      if (!key || key->empty()) continue;
      fills.push_back(Fill{false, o->side && *o->side == "BUY", o->instrument ? std::string_view(*o->instrument) : "",
                           *key, *o->average_price, q});
    }
  }

  std::unordered_map<std::string_view, double> pnl_by_key;
  if (!any_opening) return pnl_by_key;
  pnl_by_key.reserve(fills.size());

  struct Fifo {
    std::vector<OpenFill> fills;
    std::size_t head = 0;  // fills before it are used up
  };
  std::unordered_map<std::string_view, Fifo> open_fills;
  for (const Fill& f : fills)
    if (f.opening) open_fills[f.instrument].fills.push_back(OpenFill{f.price, f.quantity});

  for (const Fill& c : fills) {
    if (c.opening) continue;
    auto it = open_fills.find(c.instrument);
    if (it == open_fills.end()) continue;
    Fifo& fifo = it->second;
    double remaining = c.quantity;
    double pnl = 0;
    while (remaining > 0 && fifo.head < fifo.fills.size()) {
      OpenFill& f = fifo.fills[fifo.head];
      const double m = std::min(remaining, f.quantity);
      pnl += c.buy ? (f.price - c.price) * m : (c.price - f.price) * m;
      f.quantity -= m;
      remaining -= m;
      if (f.quantity < 0.0001) ++fifo.head;
    }
    pnl_by_key.insert_or_assign(c.key, pnl);
  }
  return pnl_by_key;
}

}  // namespace kelvix::tui
