#pragma once

// Records and a drawing helper shared by the screen tests and the drawing benchmark.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/model/types.h"
#include "tui/app.h"
#include "tui/screens/screen.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui::test_fixtures {

inline Account account(std::string id, std::optional<std::string> code = std::nullopt,
                       std::optional<bool> paper = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.account_code = std::move(code);
    a.paper_money = paper;
    return a;
}

inline PriceQuote quote(std::string sym, std::optional<double> bid, std::optional<double> ask,
                        std::optional<double> last) {
    PriceQuote q;
    q.symbol = std::move(sym);
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

// The whole screen drawn into a fresh buffer of w×h cells.
inline widgets::Buffer draw(const App& app, uint16_t w, uint16_t h) {
    widgets::Buffer buf(w, h);
    render(buf, buf.area(), app);
    return buf;
}

}  // namespace kelvix::tui::test_fixtures
