#include "tui/components/context.h"

namespace kelvix::tui {

trading::Permission permission_of(const AppState& state, bool allow_live,
                                  const std::optional<std::string>& handle_account) {
    if (state.current_account) return {&*state.current_account, allow_live};
    // The platform named no current account after a move: the handle still sends to the account it
    // was on, which the screen no longer shows, so nothing the trader can see says it is paper.
    if (handle_account) return {nullptr, allow_live, &*handle_account};
    return {nullptr, allow_live};
}

const Position* find_position(const AppState& state, std::string_view symbol) {
    for (const Position& p : state.positions) {
        if (p.symbol && *p.symbol == symbol) return &p;
    }
    return nullptr;
}

const Instrument* find_instrument(const AppState& state, std::string_view symbol) {
    for (const Instrument& ins : state.instruments) {
        if (ins.symbol && *ins.symbol == symbol) return &ins;
    }
    return nullptr;
}

const PriceQuote* find_quote(const AppState& state, std::string_view symbol) {
    auto it = state.quotes.find(std::string(symbol));
    return it == state.quotes.end() ? nullptr : &it->second;
}

std::optional<double> price_increment_of(const AppState& state, std::string_view symbol) {
    const Instrument* ins = find_instrument(state, symbol);
    return ins ? ins->price_increment : std::nullopt;
}

}  // namespace kelvix::tui
