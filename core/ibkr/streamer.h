// The stream threads of an Interactive Brokers session: position polling, order updates, P&L.
#pragma once

#include <atomic>
#include <memory>

#include "core/model/broker.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/handle.h"
#include "core/ibkr/tws/client.h"

namespace kelvix::ibkr {

class IbkrStreamer : public BrokerStreamer {
public:
    // `listed`: the orders of the connect's listing, whose later statuses the stream applies.
    IbkrStreamer(tws::Subscription order_updates, std::shared_ptr<PnlFeed> pnl_updates,
                 std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
                 ListedOrders listed = {});
    // Starts the position-polling thread, which starts the order-update and P&L threads.
    Result<StreamStart> start() override;

private:
    tws::Subscription order_updates_;
    std::shared_ptr<PnlFeed> pnl_updates_;
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    ListedOrders listed_;
};

// The order-update loop: returns when the flag is set, the receiver is gone or the connection
// to TWS has ended. It knows the orders in `listed` as well as those it sees itself: a status for
// any of them updates the order; one for an order nobody listed is dropped.
void stream_order_updates(tws::Subscription& updates, IbkrHandle& handle, const Sender<BrokerEvent>& events,
                          const std::atomic<bool>& shutdown, ListedOrders listed = {});

// Whether a TWS error notice for an order id refuses the order (rather than informing or
// refusing a cancel).
bool is_order_rejection(const tws::ErrorNotice& notice);

}  // namespace kelvix::ibkr
