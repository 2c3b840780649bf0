#include "core/ibkr/streamer.h"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/model/state.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/from_tws.h"

namespace kelvix::ibkr {

namespace {

using namespace std::chrono_literals;

void pnl_thread(std::shared_ptr<IbkrHandle> handle, std::shared_ptr<PnlFeed> feed, Sender<BrokerEvent> events) {
    try {
        for (;;) {
            std::shared_ptr<tws::Subscription> sub;
            std::string account;
            {
                std::lock_guard lk(feed->mu);
                sub = feed->subscription;
                account = feed->account_id;
            }
            if (!sub) break;
            tws::Incoming m;
            // Bounded so that a subscription moved by switch_account is picked up.
            auto st = sub->recv_for(m, 250ms);
            bool current;
            {
                std::lock_guard lk(feed->mu);
                current = feed->subscription == sub;
            }
            if (st == tws::RecvStatus::Timeout) {
                if (!events.receiver_alive()) break;
                continue;
            }
            if (st == tws::RecvStatus::Ended) {
                if (current) break;
                continue;
            }
            auto* pnl = std::get_if<tws::Pnl>(&m);
            if (!pnl || !current) continue;
            auto client = handle->client();
            if (!client) break;
            auto summary = fetch_account_summary(**client, account);
            client->reset();
            AccountMetrics metrics;
            if (summary) {
                metrics.available_funds = summary->available_funds;
                metrics.equity = summary->equity;
                metrics.initial_margin = summary->initial_margin;
                metrics.maintenance_margin = summary->maintenance_margin;
                metrics.net_liquidation = summary->net_liquidation;
                metrics.cash_without_loan = summary->cash_without_loan;
                metrics.stock_buying_power = summary->stock_buying_power;
            }
            // TWS's unset sentinel reads as absent. The day's realized P&L is always shown: an
            // update without one (unset, or from a server too old to send it) gives 0.
            metrics.open_pl = pnl->unrealized;
            metrics.day_closed_pl = pnl->realized.value_or(0.0);
            metrics.day_net_pl = pnl->daily;
            if (!events.send(ev::AccountMetrics{metrics, account})) break;
        }
    } catch (const std::exception& e) {
        debug::write_stderr(fmt::format("[ibkr] P&L stream thread failed: {}\n", e.what()));
    }
    debug::write_stderr("[ibkr] P&L stream thread exited\n");
}

void order_thread(tws::Subscription updates, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> events,
                  std::shared_ptr<std::atomic<bool>> shutdown, ListedOrders listed) {
    try {
        stream_order_updates(updates, *handle, events, *shutdown, std::move(listed));
    } catch (const std::exception& e) {
        debug::write_stderr(fmt::format("[ibkr] order stream thread failed: {}\n", e.what()));
    }
    debug::write_stderr("[ibkr] order stream thread exited\n");
}

void polling_thread(tws::Subscription updates, std::shared_ptr<PnlFeed> feed, std::shared_ptr<IbkrHandle> handle,
                    Sender<BrokerEvent> events, std::shared_ptr<std::atomic<bool>> shutdown, std::string polled,
                    ListedOrders listed) {
    try {
        std::thread(order_thread, std::move(updates), handle, events, shutdown, std::move(listed)).detach();
        std::thread(pnl_thread, handle, std::move(feed), events).detach();
        int counter = 0;
        for (;;) {
            // After an account switch the table would show nothing of the new account until the
            // next ten-second poll: poll it at once.
            if (counter == 10 || handle->current_account() != polled) {
                auto client = handle->client();
                if (!client) break;
                std::string account = handle->current_account();
                polled = account;
                auto fetched = fetch_positions_checked(**client, account);
                client->reset();
                // A poll that failed must not blank the table: send nothing, try next time.
                if (fetched.complete && !events.send(ev::Positions{account, std::move(fetched.positions)})) break;
                counter = 0;
                continue;
            }
            if (shutdown->load()) break;
            {
                // The reader ended (TWS gone): end with the other streams so the channel closes.
                auto client = handle->client();
                if (!client || !(*client)->connected()) break;
            }
            std::this_thread::sleep_for(1s);
            ++counter;
        }
    } catch (const std::exception& e) {
        debug::write_stderr(fmt::format("[ibkr] position polling thread failed: {}\n", e.what()));
    }
    debug::write_stderr("[ibkr] position polling thread exited\n");
}

// The account an order belongs to: the one its open-order record names (a login with several
// accounts reports the orders of all of them), the handle's current one when it names none.
// Statuses carry no account: they go with their order's.
std::string account_of(const tws::OpenOrder& order, const IbkrHandle& handle) {
    return order.account.empty() ? handle.current_account() : order.account;
}

}  // namespace

bool is_order_rejection(const tws::ErrorNotice& n) {
    return n.id >= 0 && !tws::is_informational_code(n.code) && !tws::is_cancel_refusal_code(n.code);
}

void stream_order_updates(tws::Subscription& updates, IbkrHandle& handle, const Sender<BrokerEvent>& events,
                          const std::atomic<bool>& shutdown, ListedOrders listed) {
    std::map<int32_t, tws::OpenOrder> open = std::move(listed.open);
    std::map<int32_t, tws::OrderStatus> statuses = std::move(listed.statuses);
    // TWS's refusal text per order id. Its later open-order and status messages carry no reason,
    // so an order built for that id as rejected or cancelled gets it again, or the next update
    // would wipe it. A live status after it (the notice was only a warning) does not.
    std::map<int32_t, std::string> reasons;
    auto build = [&](const tws::OpenOrder& o, const tws::OrderStatus* s, bool with_reason = false) {
        Order out = order_from_ibkr(o, s);
        auto r = reasons.find(o.order_id);
        if (r != reasons.end() && (with_reason || out.status == "REJECTED" || out.status == "CANCELLED"))
            out.reject_reason = r->second;
        return out;
    };
    for (;;) {
        if (shutdown.load()) return;
        if (auto switched = handle.take_switched_account()) {
            if (!events.send(ev::AccountSwitched{*switched})) return;
        }
        tws::Incoming m;
        auto st = updates.try_recv(m);
        if (st == tws::RecvStatus::Ended) return;
        if (st == tws::RecvStatus::Timeout) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        bool sent = true;
        if (auto* s = std::get_if<tws::OrderStatus>(&m)) {
            handle.note_order_answered(s->order_id);
            statuses[s->order_id] = *s;
            auto it = open.find(s->order_id);
            if (it != open.end()) {
                sent = events.send(ev::Orders{account_of(it->second, handle), {build(it->second, s)}});
            } else if (debug_enabled()) {
                // Kept for an open order that may still come; until then there is no order to show.
                debug::write_stderr(fmt::format("[ibkr] order status {} for unlisted order {} dropped\n",
                                                debug::escape_control(s->status), s->order_id));
            }
        } else if (auto* o = std::get_if<tws::OpenOrder>(&m)) {
            handle.note_order_answered(o->order_id);
            open[o->order_id] = *o;
            auto it = statuses.find(o->order_id);
            sent = events.send(
                ev::Orders{account_of(*o, handle), {build(*o, it == statuses.end() ? nullptr : &it->second)}});
        } else if (auto* n = std::get_if<tws::ErrorNotice>(&m)) {
            if (is_order_rejection(*n)) {
                handle.note_order_answered(n->id);
                reasons[n->id] = n->text;
                std::string symbol;
                // The order goes out again with its reason, so the orders table and the order log
                // keep it. One that TWS never listed (refused outright) is shown as rejected.
                if (auto it = open.find(n->id); it != open.end()) {
                    symbol = it->second.contract.symbol;
                    auto status = statuses.find(n->id);
                    sent = events.send(
                        ev::Orders{account_of(it->second, handle),
                                   {build(it->second, status == statuses.end() ? nullptr : &status->second, true)}});
                } else if (auto placed = handle.placed_order(n->id)) {
                    symbol = placed->contract.symbol;
                    placed->status = "Inactive";
                    sent = events.send(ev::Orders{account_of(*placed, handle), {build(*placed, nullptr)}});
                }
                sent = sent && events.send(ev::OrderRejection{fmt::format("{}", n->id), symbol, n->text});
            }
        }
        if (!sent) return;
    }
}

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, std::shared_ptr<PnlFeed> pnl_updates,
                           std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
                           ListedOrders listed)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      listed_(std::move(listed)) {}

Result<StreamStart> IbkrStreamer::start() {
    auto ch = make_channel<BrokerEvent>();
    StreamStart out;
    out.events = std::move(ch.rx);
    try {
        // The account the snapshot holds positions for, read here so that a switch made right
        // after start is still seen as one.
        out.thread = std::thread(polling_thread, std::move(order_updates_), pnl_updates_, handle_, std::move(ch.tx),
                                 shutdown_, handle_->current_account(), std::move(listed_));
    } catch (const std::exception& e) {
        return fail(Error::io(fmt::format("cannot start the stream threads: {}", e.what())));
    }
    return out;
}

}  // namespace kelvix::ibkr
