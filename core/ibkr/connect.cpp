#include "core/ibkr/connect.h"

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/handle.h"
#include "core/ibkr/streamer.h"
#include "core/ibkr/from_tws.h"
#include "core/ibkr/tws/client.h"
#include "core/trading/order_rules.h"

namespace kelvix::ibkr {

namespace {

std::atomic<int32_t> CLIENT_ID_OFFSET{0};

std::string connect_hint(const std::string& text) {
    if (text.find("fill whole buffer") != std::string::npos || text.find("connection reset") != std::string::npos)
        return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check "
               "that TWS is running and API connections are enabled.";
    if (text.find("Connection refused") != std::string::npos || text.find("No connection") != std::string::npos)
        return " — is TWS/Gateway running and accepting API connections?";
    return "";
}

Result<std::vector<std::string>> managed_accounts(tws::Client& client) {
    for (int attempt = 1;; ++attempt) {
        auto r = client.managed_accounts();
        if (r) return *r;
        // The answer stream ended without an answer: no accounts.
        if (r.error().kind == tws::Error::Kind::Closed) return std::vector<std::string>{};
        if (r.error().kind != tws::Error::Kind::Reset || attempt == 4)
            return fail(Error::config(fmt::format("Failed to get managed accounts: {}", r.error().display())));
    }
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
    // Step 1: address and client id (the offset makes every connect of a process use a new id).
    const std::string address = config.broker.gateway_address.value_or("127.0.0.1:4002");
    const int32_t offset = CLIENT_ID_OFFSET.fetch_add(1);
    const int32_t client_id = static_cast<int32_t>(static_cast<uint32_t>(config.broker.client_id.value_or(2001)) +
                                                   static_cast<uint32_t>(offset));
    debug::write_stderr(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, client_id));

    // Step 2: connection.
    auto connected = tws::Client::connect(address, client_id);
    if (!connected) {
        const std::string& text = connected.error().display();
        return fail(Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                                              client_id, text, connect_hint(text))));
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    debug::write_stderr(fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));

    // Step 3: managed accounts.
    auto accounts = managed_accounts(*client);
    if (!accounts) return fail(accounts.error());
    if (accounts->empty()) return fail(Error::config("No managed accounts returned by TWS"));

    // Step 4: account choice (an unknown configured id is ignored).
    std::string chosen = accounts->front();
    if (config.account.id) {
        for (const auto& a : *accounts)
            if (a == *config.account.id) chosen = a;
    }

    // Step 5: initial state.
    AppState state;
    {
        ev::Accounts ev;
        for (const auto& a : *accounts) ev.accounts.push_back(account_from_ibkr(a));
        ev.current = account_from_ibkr(chosen);
        state.apply(std::move(ev));
    }

    // Step 6: live-account guard.
    if (auto refused = trading::connect_guard(state.current_account, config.account.allow_live, false))
        return fail(std::move(*refused));

    // Step 7: snapshot; the fetches never fail. The order-update stream opens with the open-order
    // listing and takes over where it ends, so that a status between the two is not lost.
    if (auto positions = fetch_positions(*client, chosen); !positions.empty())
        state.apply(ev::Positions{chosen, std::move(positions)});
    OpenOrderSnapshot listing = fetch_open_orders_and_updates(*client);
    if (auto orders = orders_of_account(std::move(listing.orders), chosen); !orders.empty())
        state.apply(ev::Orders{chosen, std::move(orders)});
    if (auto metrics = fetch_account_summary(*client, chosen)) state.apply(ev::AccountMetrics{*metrics, chosen});

    // Step 8: order-update subscription.
    auto& updates = listing.updates;
    if (!updates)
        return fail(Error::config(fmt::format("Failed to start order update stream: {}", updates.error().display())));

    // Step 9: P&L subscription for the chosen account, no model code.
    auto pnl = client->pnl(chosen, "");
    if (!pnl) return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().display())));
    auto feed = std::make_shared<PnlFeed>();
    feed->subscription = std::make_shared<tws::Subscription>(std::move(*pnl));
    feed->account_id = chosen;

    // Step 10: assembly.
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(client), chosen, feed);
    BrokerSession session;
    session.snapshot = std::move(state);
    session.streamer =
        std::make_unique<IbkrStreamer>(std::move(*updates), feed, handle, shutdown, std::move(listing.listed));
    session.handle = std::move(handle);
    return session;
}

}  // namespace kelvix::ibkr
