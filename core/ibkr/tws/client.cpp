/*
 * Implements a client for the TWS API over a blocking TCP socket. Client::connect parses
 * host:port, connects under one deadline, reads frames until the server version arrives, starts a
 * reader thread and waits for NextValidId. The reader thread cuts the byte stream into frames,
 * decodes them with the negotiated version and dispatches each message under Core::mu into the
 * Queue of every matching route. A Subscription owns one Queue and its Route: it unregisters the
 * route and sends the route's cancel frame when released. Core is shared through shared_ptr by the
 * Client, the reader thread and every Subscription. Core::end runs once and ends all queues.
 */
#include "core/ibkr/tws/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/ibkr/tws/wire.h"
#include "core/net/tcp.h"

namespace kelvix::tws {

using Clock = std::chrono::steady_clock;

namespace {

// Reset-like errno values become Reset, ECONNREFUSED becomes Refused, and any other value becomes
// Io with the OS text.
Error socket_error(int e) {
    if (e == ECONNRESET || e == EPIPE || e == ECONNABORTED)
        return Error{Error::Kind::Reset, "connection reset: " + net::tcp::os_error_text(e)};
    if (e == ECONNREFUSED) return Error{Error::Kind::Refused, net::tcp::os_error_text(e)};
    return Error{Error::Kind::Io, net::tcp::os_error_text(e)};
}

// Used both for EOF in the middle of a handshake read and for the reader seeing recv return 0.
Error eof_error() { return Error{Error::Kind::Closed, "failed to fill whole buffer: TWS closed the connection"}; }

// Milliseconds left until the deadline, clamped to 0..60000 so it fits poll's int timeout. For
// example, a deadline 90 s away gives 60000, and read_exact polls again after that with the time
// that is left.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

// Reads exactly n bytes before the deadline. A short read keeps what came and waits for the
// rest; EOF in the middle is an error.
std::optional<Error> read_exact(int fd, char* buf, size_t n, Clock::time_point deadline, const char* waiting_for) {
    // Counts bytes already received, so a retry after EINTR or a short read continues at buf +
    // got.
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        int left = remaining_ms(deadline);
        // Once the deadline has passed, poll is skipped and r is 0, so an expired deadline reports
        // Timeout even if data is waiting.
        int r = left == 0 ? 0 : ::poll(&p, 1, left);
        // EINTR restarts the loop, which recomputes the remaining time from the same deadline.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return socket_error(errno);
        if (r == 0) return Error{Error::Kind::Timeout, fmt::format("timed out waiting for {}", waiting_for)};
        ssize_t k = ::recv(fd, buf + got, n - got, 0);
        if (k < 0) {
            // A readable poll can still give EAGAIN on recv; the loop polls again rather than
            // failing.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return socket_error(errno);
        }
        // recv returning 0 means the peer closed before all n bytes arrived.
        if (k == 0) return eof_error();
        got += static_cast<size_t>(k);
    }
    return std::nullopt;
}

// One frame's payload, its length checked against the cap before anything is allocated.
Result<std::string> read_frame(int fd, Clock::time_point deadline, const char* waiting_for) {
    unsigned char head[4];
    if (auto e = read_exact(fd, reinterpret_cast<char*>(head), 4, deadline, waiting_for)) return std::unexpected(*e);
    // Each frame starts with a 4-byte big-endian payload length.
    uint32_t len = get_u32be(head);
    // The cap stops a corrupt or hostile length from sizing the std::string allocation below.
    if (len > kMaxFrameLength)
        return failure(Error::Kind::Io, fmt::format("bad frame from TWS: length {} exceeds the limit", len));
    std::string payload(len, '\0');
    // A zero-length frame yields an empty payload without a second read.
    if (len > 0) {
        if (auto e = read_exact(fd, payload.data(), len, deadline, waiting_for)) return std::unexpected(*e);
    }
    return payload;
}

// An error message that comes in place of the version reply. No version is negotiated yet, so
// it is read in the oldest layout (its trailing fields are ignored).
std::optional<Error> handshake_refusal(std::string_view payload) {
    // Decoded at kMinServerVersion, because no version has been agreed yet.
    Decoded d = decode(payload, kMinServerVersion);
    // A payload that fails to decode, or is not an ErrorNotice, is not a refusal; connect's loop
    // then reads the next frame.
    if (d.status != DecodeStatus::Ok || !d.message) return std::nullopt;
    auto* e = std::get_if<ErrorNotice>(&*d.message);
    if (!e) return std::nullopt;
    // The notice's code is kept in the Error so callers can match on it.
    return Error{Error::Kind::Rejected, fmt::format("TWS refused the connection: [{}] {}", e->code, e->text), e->code};
}

// Both parts are kept as text, as net::tcp::connect takes them.
struct HostPort {
    std::string host;
    std::string port;
};

Result<HostPort> split_address(std::string_view address) {
    // Splitting at the last colon keeps IPv6 hosts whole. For example, "[::1]:7497" gives host
    // "[::1]", which is then stripped to "::1", and port "7497".
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return failure(Error::Kind::BadAddress, fmt::format("invalid address \"{}\": expected host:port", address));
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The port must parse as an int in 1..65535 with no leading sign, and the host must not be
    // empty, so ":7497" and "h:+80" are rejected. The port text itself is passed on unchanged.
    auto p = parse_int(port);
    if (host.empty() || !p || *p < 1 || *p > 65535 || port.front() == '+' || port.front() == '-')
        return failure(Error::Kind::BadAddress, fmt::format("invalid address \"{}\": expected host:port", address));
    return HostPort{std::string(host), std::string(port)};
}

// The client's wording of a failed TCP connect.
Error connect_error(const net::tcp::ConnectFailure& f, const HostPort& hp) {
    using K = net::tcp::ConnectFailure::Kind;
    // Resolution failures carry a getaddrinfo code, rendered with gai_strerror. Os failures carry
    // an errno value and reuse socket_error.
    switch (f.kind) {
        case K::ResolveTimedOut: return Error{Error::Kind::Timeout, fmt::format("timed out resolving \"{}\"", hp.host)};
        case K::ResolveFailed:
            return Error{Error::Kind::BadAddress,
                         fmt::format("invalid address \"{}:{}\": {}", hp.host, hp.port, gai_strerror(f.code))};
        case K::ConnectTimedOut: return Error{Error::Kind::Timeout, "timed out connecting to TWS"};
        case K::Os: return socket_error(f.code);
        // NoAddress leaves the switch and falls through to the generic Io error below.
        case K::NoAddress: break;
    }
    return Error{Error::Kind::Io, "no address to connect to"};
}

// Connect bounded by the deadline; the socket is left blocking.
Result<int> open_socket(const HostPort& hp, Clock::time_point deadline) {
    // The same deadline bounds name resolution and the TCP connect.
    auto fd = net::tcp::connect(hp.host, hp.port, {deadline, std::nullopt});
    if (!fd) return std::unexpected(connect_error(fd.error(), hp));
    // A send to a TWS that stopped reading must not block a caller forever.
    timeval tv{10, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return *fd;
}

// Loops over partial sends until every byte is out. MSG_NOSIGNAL turns a write to a closed peer
// into EPIPE, which maps to Reset, instead of a SIGPIPE.
Status send_all(int fd, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            // With the SO_SNDTIMEO set in open_socket, a send blocked for 10 s fails with EAGAIN
            // or EWOULDBLOCK. Bytes already sent are not taken back.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return failure(Error::Kind::Timeout, "timed out sending to TWS");
            return std::unexpected(socket_error(errno));
        }
        sent += static_cast<size_t>(k);
    }
    return {};
}

}  // namespace

namespace detail {

// Order ids grow from TWS's next valid id (small); request ids start far above them.
constexpr int32_t kRequestIdBase = 1'000'000'000;

// One subscriber's inbox. The reader thread pushes and the subscriber pops in recv_for. After end,
// pushes are dropped, but items already queued can still be read.
struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Incoming> items;
    bool ended = false;
    // Reported by end_reason until end() sets the real cause.
    Error reason{Error::Kind::Closed, "connection closed"};
    // Guarded by Core::mu. An order stream that takes over from an open-order listing gets no
    // open order or status while that listing runs; a listing marks when its end came.
    const Queue* after_listing = nullptr;
    // Set when OpenOrderEnd reaches this listing, so Core::add will not tie a new order stream to
    // a listing that has already finished.
    bool listing_done = false;

    // Notifies after unlocking, so a woken reader does not immediately block on mu.
    void push(Incoming m) {
        {
            std::lock_guard lk(mu);
            if (ended) return;
            items.push_back(std::move(m));
        }
        cv.notify_all();
    }
    // The first end wins; later calls keep the first reason.
    void end(const Error& why) {
        {
            std::lock_guard lk(mu);
            if (ended) return;
            ended = true;
            reason = why;
        }
        cv.notify_all();
    }
};

// One request of a kind at a time. The turn is given back when the route that took it goes,
// on whichever thread lets go of the route last, which need not be the one that took it: a flag
// under a plain lock, where a mutex held across threads would be undefined (and a timed lock is
// one that ThreadSanitizer cannot follow).
class Turn {
public:
    // Waits up to `wait` for the turn to be free and returns false on timeout. A zero wait is a
    // plain try.
    bool take(std::chrono::milliseconds wait) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, wait, [&] { return !taken_; })) return false;
        taken_ = true;
        return true;
    }
    // Wakes one waiter, because only one can take the turn.
    void give_back() {
        {
            std::lock_guard lk(mu_);
            taken_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool taken_ = false;
};

// A turn taken, given back when this goes.
class HeldTurn {
public:
    // Holds no turn; destroying or assigning over it gives nothing back.
    HeldTurn() = default;
    explicit HeldTurn(Turn& turn) : turn_(&turn) {}
    // Moving transfers the turn, so exactly one HeldTurn gives it back. Declaring the move
    // operations also deletes the copy operations.
    HeldTurn(HeldTurn&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    HeldTurn& operator=(HeldTurn&& other) noexcept {
        if (this != &other) {
            // Move assignment first gives back the turn this object already held.
            if (turn_) turn_->give_back();
            turn_ = std::exchange(other.turn_, nullptr);
        }
        return *this;
    }
    ~HeldTurn() {
        if (turn_) turn_->give_back();
    }

private:
    Turn* turn_ = nullptr;
};

// Chooses which routing table in Core a queue is registered in.
enum class RouteKind { Request, Positions, OpenOrders, OrderUpdates, Notices, ManagedAccounts, Cancel };

// Held through shared_ptr by its Subscription. The turn inside is given back only when the last
// owner of the Route lets go.
struct Route {
    RouteKind kind;
    int32_t key = 0;                       // request id or order id
    std::shared_ptr<Queue> after_listing;  // an order stream's listing, until it is registered
    std::optional<std::string> cancel;     // sent when the subscription is dropped
    HeldTurn turn;                         // held while a request without id runs
};

// State shared by the Client, the reader thread (its lambda holds a shared_ptr) and every
// Subscription. It therefore lives until the last of these goes.
struct Core {
    int fd = -1;
    int server_version = 0;
    std::string connection_time;
    int32_t client_id = 0;
    // Starts at 0 and is only raised, by dispatch, from ids TWS reports; next_order_id() hands
    // values out with fetch_add.
    std::atomic<int32_t> next_order_id{0};
    // Starts at kRequestIdBase, so dispatch can tell request ids apart from order ids by size
    // alone.
    std::atomic<int32_t> next_request_id{kRequestIdBase};
    // Reported by connected(); Core::end clears it.
    std::atomic<bool> reader_running{false};

    // Serializes writes so frames from different threads never interleave. send takes mu inside
    // write_mu, and the shown code never takes write_mu while holding mu.
    std::mutex write_mu;
    bool write_closed = false;

    std::mutex mu;  // routing tables and the connect state
    std::condition_variable ready_cv;
    bool ready = false;
    bool ended = false;
    // Set only by error 326 arriving before ready; connect checks it first.
    std::optional<Error> connect_error;
    Error end_reason{Error::Kind::Closed, "connection closed"};
    std::vector<std::string> accounts;
    // One queue per request id; adding a second queue under the same id replaces the first.
    std::map<int32_t, std::shared_ptr<Queue>> by_request;
    std::vector<std::shared_ptr<Queue>> positions, open_orders, order_updates, notices, managed;
    // A multimap, because several cancel_order subscriptions can wait on the same order id.
    std::multimap<int32_t, std::shared_ptr<Queue>> cancels;

    // Let only one positions request and one open-orders listing run at a time.
    Turn positions_turn, open_orders_turn;

    // The descriptor is closed only when the last owner goes. Earlier stops use shutdown, so no
    // thread is ever left using a closed or reused fd.
    ~Core() {
        if (fd >= 0) ::close(fd);
    }

    // An encoding failure is returned unsent. After the write side closes, every send fails as
    // Reset, reusing the end reason when that reason was itself a Reset.
    Status send(const Result<std::string>& frame) {
        if (!frame) return std::unexpected(frame.error());
        std::lock_guard lk(write_mu);
        if (write_closed) {
            std::lock_guard rl(mu);
            if (end_reason.kind == Error::Kind::Reset) return std::unexpected(end_reason);
            return failure(Error::Kind::Reset, "connection reset: the connection to TWS is closed");
        }
        return send_all(fd, *frame);
    }

    // Stops both directions; the reader sees EOF and ends every stream.
    void shut() {
        // Idempotent: the shutdown runs once, and the reader's recv then returns and ends the
        // connection.
        std::lock_guard lk(write_mu);
        if (!write_closed) {
            write_closed = true;
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    // On a connection that has already ended, the queue is ended at once with end_reason instead
    // of being registered.
    void add(const std::shared_ptr<Queue>& q, Route& r) {
        std::lock_guard lk(mu);
        if (ended) {
            q->end(end_reason);
            return;
        }
        switch (r.kind) {
            case RouteKind::Request: by_request[r.key] = q; break;
            case RouteKind::Positions: positions.push_back(q); break;
            case RouteKind::OpenOrders: open_orders.push_back(q); break;
            case RouteKind::OrderUpdates:
                // The stream waits on the listing only while that listing is unfinished and still
                // registered; otherwise it gets open orders and statuses from the start.
                if (r.after_listing && !r.after_listing->listing_done &&
                    std::ranges::find(open_orders, r.after_listing) != open_orders.end())
                    q->after_listing = r.after_listing.get();
                // Dropping the shared_ptr means the route does not keep the listing's queue alive.
                // The raw pointer in the queue is cleared by release_order_streams.
                r.after_listing.reset();
                order_updates.push_back(q);
                break;
            case RouteKind::Notices: notices.push_back(q); break;
            case RouteKind::ManagedAccounts: managed.push_back(q); break;
            case RouteKind::Cancel: cancels.emplace(r.key, q); break;
        }
    }

    // The order streams waiting for `listing` get its traffic from now on. Under mu.
    void release_order_streams(const Queue* listing) {
        for (auto& q : order_updates)
            if (q->after_listing == listing) q->after_listing = nullptr;
    }

    // Only the given queue is removed. A Request entry is erased only if it still maps to this
    // queue, so a later queue registered under the same id survives.
    void remove(const std::shared_ptr<Queue>& q, const Route& r) {
        std::lock_guard lk(mu);
        auto drop = [&](std::vector<std::shared_ptr<Queue>>& v) { std::erase(v, q); };
        switch (r.kind) {
            case RouteKind::Request: {
                auto it = by_request.find(r.key);
                if (it != by_request.end() && it->second == q) by_request.erase(it);
                break;
            }
            case RouteKind::Positions: drop(positions); break;
            case RouteKind::OpenOrders:
                drop(open_orders);
                release_order_streams(q.get());  // a listing given up unfinished
                break;
            case RouteKind::OrderUpdates: drop(order_updates); break;
            case RouteKind::Notices: drop(notices); break;
            case RouteKind::ManagedAccounts: drop(managed); break;
            case RouteKind::Cancel: {
                auto [a, b] = cancels.equal_range(r.key);
                // Erases the first matching entry only, leaving other cancel waiters for the same
                // order id in place.
                for (auto it = a; it != b; ++it) {
                    if (it->second == q) {
                        cancels.erase(it);
                        break;
                    }
                }
                break;
            }
        }
    }

    // Each queue gets its own copy of m.
    static void to_all(const std::vector<std::shared_ptr<Queue>>& v, const Incoming& m) {
        for (auto& q : v) q->push(m);
    }

    // Open orders and statuses to the order streams, except those still covered by a listing.
    void to_order_streams(const Incoming& m) {
        for (auto& q : order_updates)
            if (!q->after_listing) q->push(m);
    }

    // Order ids TWS reports raise the counter, never lower it, so a new order never takes the id
    // of one already listed (another client's, or ours from an earlier connection).
    void raise_next_order_id(int64_t at_least) {
        // The value is clamped to INT32_MAX. The compare-exchange loop refreshes cur on failure
        // and stops once it stores want or finds cur >= want. For example, cur 5 and want 12 give
        // 12, while cur 20 and want 12 leave 20.
        int32_t want = static_cast<int32_t>(std::min<int64_t>(at_least, INT32_MAX));
        int32_t cur = next_order_id.load();
        while (want > cur && !next_order_id.compare_exchange_weak(cur, want)) {}
    }

    // A message for an id with no route is dropped.
    void to_request(int32_t id, Incoming m) {
        auto it = by_request.find(id);
        if (it != by_request.end()) it->second->push(std::move(m));
    }

    void to_cancels(int32_t order_id, const Incoming& m) {
        auto [a, b] = cancels.equal_range(order_id);
        for (auto it = a; it != b; ++it) it->second->push(m);
    }

    // The whole dispatch runs under mu, so registering and removing routes cannot interleave with
    // delivery. Message types not handled below are ignored.
    void dispatch(Incoming m) {
        std::unique_lock lk(mu);
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, NextValidId>) {
                    // Open orders may come before it (TWS's "download open orders on connection").
                    raise_next_order_id(v.order_id);
                    // The first NextValidId marks the connection ready and wakes connect; later
                    // ones only raise the counter.
                    if (!ready) {
                        ready = true;
                        ready_cv.notify_all();
                    }
                } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
                    // Replaces the stored list that announced_accounts returns.
                    accounts = v.accounts;
                    to_all(managed, m);
                } else if constexpr (std::is_same_v<T, ErrorNotice>) {
                    // Only the first such error before ready is kept, and it fails the connect.
                    // The notice is still routed below.
                    if (!ready && v.code == 326 && !connect_error) {
                        connect_error = Error{Error::Kind::Rejected,
                                              fmt::format("connection reset by TWS: [{}] {}", v.code, v.text), v.code};
                        ready_cv.notify_all();
                    }
                    // Routing order: a live request route; otherwise a request-range id goes to
                    // notices; any other non-negative id is an order id; negative ids go to
                    // notices. For example, 1000000005 after its subscription was dropped goes to
                    // notices, and 42 goes to order streams and to cancel_order(42) waiters.
                    if (v.id >= 0 && by_request.count(v.id)) {
                        to_request(v.id, m);
                    } else if (v.id >= kRequestIdBase) {
                        to_all(notices, m);  // a late notice for a request that has ended
                    } else if (v.id >= 0) {
                        // Uses to_all rather than to_order_streams, so order errors reach even
                        // streams still waiting on a listing.
                        to_all(order_updates, m);
                        to_cancels(v.id, m);
                    } else {
                        to_all(notices, m);
                    }
                } else if constexpr (std::is_same_v<T, OpenOrder>) {
                    // Plus one puts the counter past the listed order: order 41 makes it at least
                    // 42.
                    raise_next_order_id(int64_t{v.order_id} + 1);
                    to_all(open_orders, m);
                    to_order_streams(m);
                } else if constexpr (std::is_same_v<T, OrderStatus>) {
                    raise_next_order_id(int64_t{v.order_id} + 1);
                    to_all(open_orders, m);
                    to_order_streams(m);
                    to_cancels(v.order_id, m);
                } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
                    to_all(open_orders, m);
                    // Every registered listing is marked done and releases the order streams
                    // waiting on it.
                    for (auto& q : open_orders) {
                        q->listing_done = true;
                        release_order_streams(q.get());
                    }
                } else if constexpr (std::is_same_v<T, ExecDetails> || std::is_same_v<T, CommissionReport>) {
                    // Executions and commissions reach every order stream, including those still
                    // waiting on a listing.
                    to_all(order_updates, m);
                } else if constexpr (std::is_same_v<T, PositionRow> || std::is_same_v<T, PositionEnd>) {
                    to_all(positions, m);
                } else if constexpr (std::is_same_v<T, AccountSummaryRow> || std::is_same_v<T, AccountSummaryEnd> ||
                                     std::is_same_v<T, Pnl> || std::is_same_v<T, SymbolSamples> ||
                                     std::is_same_v<T, ContractDetails> || std::is_same_v<T, ContractDetailsEnd>) {
                    to_request(v.req_id, m);
                }
            },
            m);
    }

    // Runs once. Queues are collected under mu, the socket is shut under write_mu, and the queues
    // are ended with neither lock held. ready_cv wakes a connect that is still waiting.
    void end(const Error& why) {
        std::vector<std::shared_ptr<Queue>> all;
        {
            std::lock_guard lk(mu);
            if (ended) return;
            ended = true;
            // Before any stream reports its end, so whoever sees the end also sees us disconnected.
            reader_running = false;
            end_reason = why;
            for (auto& [id, q] : by_request) all.push_back(q);
            for (auto* v : {&positions, &open_orders, &order_updates, &notices, &managed})
                all.insert(all.end(), v->begin(), v->end());
            for (auto& [id, q] : cancels) all.push_back(q);
            ready_cv.notify_all();
        }
        {
            // A reader that stops (bad frame, reset) drops the connection rather than leave
            // TWS talking to nobody.
            std::lock_guard wl(write_mu);
            write_closed = true;
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& q : all) q->end(why);
    }

    // Runs on the reader thread until recv fails or returns 0, framing fails, or an exception
    // escapes; every one of these paths calls end.
    void read_loop() {
        try {
            FrameBuffer frames;
            std::string chunk(64 * 1024, '\0');
            for (;;) {
                ssize_t k = ::recv(fd, chunk.data(), chunk.size(), 0);
                if (k < 0 && errno == EINTR) continue;
                // write_closed set beforehand means shut or end caused this, so the end is
                // reported as Closed rather than as EOF or a socket error.
                if (k <= 0) {
                    bool closing;
                    {
                        std::lock_guard wl(write_mu);
                        closing = write_closed;
                    }
                    Error why = k == 0 ? eof_error() : socket_error(errno);
                    if (closing) why = Error{Error::Kind::Closed, "connection closed by the client"};
                    end(why);
                    return;
                }
                // FrameBuffer collects bytes across recv calls, and next() yields complete
                // payloads.
                frames.append(chunk.data(), static_cast<size_t>(k));
                for (;;) {
                    auto payload = frames.next();
                    // A framing error ends the connection, because the stream can no longer be
                    // split into frames.
                    if (!payload) {
                        end(payload.error());
                        return;
                    }
                    // No complete frame is buffered yet; read more bytes.
                    if (!*payload) break;
                    if ((*payload)->empty()) continue;
                    // Decoded with the version negotiated in connect.
                    Decoded d = decode(**payload, server_version);
                    // Unknown and malformed messages are skipped whole; the frame length keeps us in step.
                    if (d.status == DecodeStatus::Ok && d.message) dispatch(std::move(*d.message));
                }
            }
        } catch (const std::exception& e) {
            // Any exception from decoding or dispatch ends the connection as Io instead of leaving
            // the thread.
            end(Error{Error::Kind::Io, fmt::format("TWS reader failed: {}", e.what())});
        } catch (...) {
            end(Error{Error::Kind::Io, "TWS reader failed"});
        }
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Subscription::Subscription(Subscription&& o) noexcept
    : core_(std::move(o.core_)), queue_(std::move(o.queue_)), route_(std::move(o.route_)), req_id_(o.req_id_) {}

// Any route this object already holds is released before it takes over the other's.
Subscription& Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        queue_ = std::move(o.queue_);
        route_ = std::move(o.route_);
        req_id_ = o.req_id_;
    }
    return *this;
}

Subscription::~Subscription() { release(); }

// The route is removed first, so no more messages arrive, and then the cancel frame is sent. When
// the queue has ended the cancel is skipped, as the connection is gone; a failed send is ignored.
// Resetting route_ gives back a held turn if this was the Route's last owner.
void Subscription::release() {
    if (core_ && queue_ && route_) {
        core_->remove(queue_, *route_);
        bool ended;
        {
            std::lock_guard lk(queue_->mu);
            ended = queue_->ended;
        }
        if (route_->cancel && !ended) (void)core_->send(Result<std::string>(*route_->cancel));
    }
    route_.reset();
    queue_.reset();
    core_.reset();
}

// Queued items are returned even after end; Ended comes only once the queue is empty. A default or
// moved-from Subscription returns Ended at once.
RecvStatus Subscription::recv_for(Incoming& out, std::chrono::milliseconds timeout) {
    if (!queue_) return RecvStatus::Ended;
    std::unique_lock lk(queue_->mu);
    queue_->cv.wait_for(lk, timeout, [&] { return !queue_->items.empty() || queue_->ended; });
    if (!queue_->items.empty()) {
        out = std::move(queue_->items.front());
        queue_->items.pop_front();
        return RecvStatus::Value;
    }
    return queue_->ended ? RecvStatus::Ended : RecvStatus::Timeout;
}

// A zero timeout returns at once, with Timeout when nothing is queued.
RecvStatus Subscription::try_recv(Incoming& out) { return recv_for(out, std::chrono::milliseconds(0)); }

// Stays "connection closed" until the queue is ended with a real reason.
Error Subscription::end_reason() const {
    if (!queue_) return Error{Error::Kind::Closed, "no subscription"};
    std::lock_guard lk(queue_->mu);
    return queue_->reason;
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::connect(std::string_view address, int32_t client_id, ConnectOptions options) {
    // One deadline covers resolution, the TCP connect, the version handshake and the wait for
    // nextValidId.
    const auto deadline = Clock::now() + options.timeout;
    auto hp = split_address(address);
    if (!hp) return std::unexpected(hp.error());
    auto fd = open_socket(*hp, deadline);
    if (!fd) return std::unexpected(fd.error());

    std::shared_ptr<Client> client(new Client());
    auto core = std::make_shared<detail::Core>();
    core->fd = *fd;
    core->client_id = client_id;
    // Set before the handshake so every early return destroys the client and Core. ~Core then
    // closes the fd; the reader is not running yet.
    client->core_ = core;

    if (auto s = send_all(core->fd, handshake_bytes()); !s) return std::unexpected(s.error());

    // TWS may send other frames before the version; the version frame is the one with two fields.
    for (;;) {
        auto payload = read_frame(core->fd, deadline, "the server version");
        if (!payload) return std::unexpected(payload.error());
        if (auto hello = decode_server_hello(*payload)) {
            // Versions outside kMinServerVersion..kMaxServerVersion fail the connect.
            if (hello->version < kMinServerVersion || hello->version > kMaxServerVersion)
                return failure(Error::Kind::Unsupported, fmt::format("unsupported server version {}", hello->version));
            core->server_version = hello->version;
            core->connection_time = hello->connection_time;
            break;
        }
        // A gateway that will not take us says why in an error message instead of its version
        // reply, then closes: that reason is the connect's failure.
        if (auto refusal = handshake_refusal(*payload)) return std::unexpected(*refusal);
    }

    // Set before the thread starts, so a reader that ends at once clears it afterwards rather than
    // being overwritten with true.
    core->reader_running = true;
    try {
        // The lambda holds its own shared_ptr, keeping Core alive for as long as the thread runs.
        client->reader_ = std::thread([core] { core->read_loop(); });
    } catch (const std::exception& e) {
        core->reader_running = false;
        return failure(Error::Kind::Io, fmt::format("cannot start the TWS reader: {}", e.what()));
    }

    // From here on a failure destroys the client, which shuts the socket and joins the reader.
    if (auto s = core->send(encode_start_api(core->server_version, client_id)); !s) return std::unexpected(s.error());

    std::unique_lock lk(core->mu);
    // Checked in this order: a 326 rejection wins over ready, and ready wins over an end that
    // follows it.
    core->ready_cv.wait_until(lk, deadline, [&] { return core->ready || core->ended || core->connect_error; });
    if (core->connect_error) return std::unexpected(*core->connect_error);
    if (core->ready) return client;
    if (core->ended) return std::unexpected(core->end_reason);
    return failure(Error::Kind::Timeout, "timed out waiting for nextValidId");
}

// shutdown makes the reader's blocking recv return, so the join cannot hang.
Client::~Client() {
    if (!core_) return;
    core_->shut();
    if (reader_.joinable()) reader_.join();
}

int Client::server_version() const { return core_->server_version; }
const std::string& Client::connection_time() const { return core_->connection_time; }
int32_t Client::client_id() const { return core_->client_id; }
// Becomes false once Core::end runs, before any stream reports its end.
bool Client::connected() const { return core_->reader_running.load(); }

std::vector<std::string> Client::announced_accounts() const {
    std::lock_guard lk(core_->mu);
    return core_->accounts;
}

// Returns the current value and then increments it: a counter at 42 returns 42 and leaves 43.
int32_t Client::next_order_id() { return core_->next_order_id.fetch_add(1); }
int32_t Client::next_request_id() { return core_->next_request_id.fetch_add(1); }

// A request that failed to encode returns before any route is registered.
Result<Subscription> Client::open(std::shared_ptr<detail::Route> route, const Result<std::string>& request,
                                  int32_t req_id) {
    if (!request) return std::unexpected(request.error());
    Subscription s;
    s.core_ = core_;
    s.queue_ = std::make_shared<detail::Queue>();
    s.route_ = std::move(route);
    s.req_id_ = req_id;
    // Registered before sending, so no answer can arrive ahead of its route.
    core_->add(s.queue_, *s.route_);
    {
        std::lock_guard lk(core_->mu);
        if (core_->ended) {
            Error e = core_->end_reason;
            // For example, "connection closed by the client" becomes "connection reset: connection
            // closed by the client".
            if (e.kind == Error::Kind::Closed) e = Error{Error::Kind::Reset, "connection reset: " + e.text};
            // Clearing the cancel stops the released Subscription from sending a cancel for a
            // request that never went out.
            s.route_->cancel.reset();
            return std::unexpected(e);
        }
    }
    // An empty request registers a listen-only route with nothing sent.
    if (!request->empty()) {
        if (auto sent = core_->send(request); !sent) {
            s.route_->cancel.reset();
            return std::unexpected(sent.error());
        }
    }
    return s;
}

namespace {

std::shared_ptr<detail::Route> route(detail::RouteKind kind, int32_t key = 0) {
    auto r = std::make_shared<detail::Route>();
    r->kind = kind;
    r->key = key;
    return r;
}

// A route of a request that runs one at a time: it holds the turn, once the one before gave it back.
Result<std::shared_ptr<detail::Route>> route_in_turn(detail::RouteKind kind, detail::Turn& turn,
                                                     std::chrono::milliseconds wait, std::string_view what) {
    auto r = route(kind);
    if (!turn.take(wait)) return failure(Error::Kind::Busy, fmt::format("another {} request is still running", what));
    r->turn = detail::HeldTurn(turn);
    return r;
}

}  // namespace

// Returns the first ManagedAccounts message; any other message is skipped. The local subscription
// is released on return, which removes its route.
Result<std::vector<std::string>> Client::managed_accounts(std::chrono::milliseconds timeout) {
    auto sub = open(route(detail::RouteKind::ManagedAccounts), encode_req_managed_accounts(core_->server_version));
    if (!sub) return std::unexpected(sub.error());
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Incoming m;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A deadline already passed is clamped to 0, giving one last non-blocking check.
        switch (sub->recv_for(m, std::max(left, std::chrono::milliseconds(0)))) {
            case RecvStatus::Value:
                if (auto* a = std::get_if<ManagedAccounts>(&m)) return a->accounts;
                continue;
            case RecvStatus::Timeout: return failure(Error::Kind::Timeout, "timed out waiting for managed accounts");
            case RecvStatus::Ended: return std::unexpected(sub->end_reason());
        }
    }
}

Result<Subscription> Client::account_summary(std::string_view group, std::string_view tags) {
    int32_t id = next_request_id();
    auto r = route(detail::RouteKind::Request, id);
    // When the cancel fails to encode, the subscription simply has no cancel to send.
    auto cancel = encode_cancel_account_summary(core_->server_version, id);
    if (cancel) r->cancel = *cancel;
    return open(std::move(r), encode_req_account_summary(core_->server_version, id, group, tags), id);
}

Result<Subscription> Client::positions(std::chrono::milliseconds wait_turn) {
    auto r = route_in_turn(detail::RouteKind::Positions, core_->positions_turn, wait_turn, "positions");
    if (!r) return std::unexpected(r.error());
    auto cancel = encode_cancel_positions(core_->server_version);
    if (cancel) (*r)->cancel = *cancel;
    // Only one positions subscription can exist at a time; a second waits up to wait_turn and then
    // fails as Busy.
    return open(std::move(*r), encode_req_positions(core_->server_version));
}

Result<Subscription> Client::all_open_orders(std::chrono::milliseconds wait_turn) {
    auto r = route_in_turn(detail::RouteKind::OpenOrders, core_->open_orders_turn, wait_turn, "open-orders");
    if (!r) return std::unexpected(r.error());
    return open(std::move(*r), encode_req_all_open_orders(core_->server_version));
}

// Listens only; receives open orders, statuses, order errors, executions and commissions as
// dispatch routes them.
Result<Subscription> Client::order_updates() { return open(route(detail::RouteKind::OrderUpdates), std::string()); }

Result<Client::ListingAndUpdates> Client::all_open_orders_and_updates(std::chrono::milliseconds wait_turn) {
    auto r = route_in_turn(detail::RouteKind::OpenOrders, core_->open_orders_turn, wait_turn, "open-orders");
    if (!r) return std::unexpected(r.error());
    auto request = encode_req_all_open_orders(core_->server_version);
    // Encoded before either route is opened, so an encoding failure leaves nothing registered.
    if (!request) return std::unexpected(request.error());
    // Both routes are registered before the request is sent: an answer that came between the two
    // would reach only the listing, or, after its end, nobody.
    auto listing = open(std::move(*r), std::string());
    if (!listing) return std::unexpected(listing.error());
    auto u = route(detail::RouteKind::OrderUpdates);
    u->after_listing = listing->queue_;
    auto updates = open(std::move(u), std::string());
    if (!updates) return std::unexpected(updates.error());
    // On failure both subscriptions are destroyed, which removes their routes and gives back the
    // turn.
    if (auto sent = core_->send(request); !sent) return std::unexpected(sent.error());
    return ListingAndUpdates{std::move(*listing), std::move(*updates)};
}

Result<Subscription> Client::pnl(std::string_view account, std::string_view model_code) {
    int32_t id = next_request_id();
    auto req = encode_req_pnl(core_->server_version, id, account, model_code);
    auto r = route(detail::RouteKind::Request, id);
    auto cancel = encode_cancel_pnl(core_->server_version, id);
    if (cancel) r->cancel = *cancel;
    // The request is checked by open before the route is registered.
    return open(std::move(r), req, id);
}

Result<Subscription> Client::matching_symbols(std::string_view pattern) {
    int32_t id = next_request_id();
    // No cancel is set; the route stays registered until the Subscription is dropped.
    return open(route(detail::RouteKind::Request, id), encode_req_matching_symbols(core_->server_version, id, pattern),
                id);
}

Result<Subscription> Client::contract_details(const Contract& contract) {
    int32_t id = next_request_id();
    return open(route(detail::RouteKind::Request, id), encode_req_contract_details(core_->server_version, id, contract),
                id);
}

Status Client::place_order(int32_t order_id, const Contract& contract, const Order& order) {
    // No route is opened. Replies reach whichever order streams, cancel waiters and notices
    // dispatch selects.
    return core_->send(encode_place_order(core_->server_version, order_id, contract, order));
}

Result<Subscription> Client::cancel_order(int32_t order_id) {
    // The route is keyed by order id and receives OrderStatus and ErrorNotice for that id; several
    // may wait on the same order.
    return open(route(detail::RouteKind::Cancel, order_id), encode_cancel_order(core_->server_version, order_id));
}

Subscription Client::notices() {
    auto s = open(route(detail::RouteKind::Notices), std::string());
    if (s) return std::move(*s);
    // A failed open yields an empty Subscription, whose recv reports Ended at once.
    return Subscription();
}

// Any NextValidId that arrives raises the order id counter through dispatch.
Status Client::request_ids() { return core_->send(encode_req_ids(core_->server_version)); }

bool is_informational_code(int code) {
    // 404: the order is held while shares are located; 10349: TWS set the TIF from an order
    // preset. Both arrive for orders that stay working.
    return code == 202 || code == 399 || code == 404 || code == 10349 || (code >= 2100 && code < 2200);
}

bool is_cancel_refusal_code(int code) {
    // Only these exact codes match; there are no ranges.
    return code == 135 || code == 161 || code == 10147 || code == 10148 || code == 10149;
}

}  // namespace kelvix::tws
