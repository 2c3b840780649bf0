/*
 * Tests AppState's reducer through sequences of events and checks the trace lines it writes.
 * Because debug_enabled reads KELVIX_DEBUG once per process, each trace check reruns a named
 * scenario in a fresh process. stderr_of_child execs this same test binary with the variable set,
 * selects only the disabled StateChild test, and captures the child's standard error in a
 * temporary file. Scenarios are registered by name in a static map through the Register objects at
 * the end, and the child finds its scenario through KELVIX_STATE_SCENARIO.
 */
#include "core/model/state.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace kelvix {
namespace {

using Scenario = void (*)();
// The map is a function-local static so that it exists before the registered array's constructors
// write into it, whatever the order of static initialisation.
std::map<std::string, Scenario>& scenarios() {
    static std::map<std::string, Scenario> m;
    return m;
}
// Constructing one of these registers a scenario; a later entry with the same name replaces an
// earlier one.
struct Register {
    Register(const char* name, Scenario f) { scenarios()[name] = f; }
};

// Runs a registered scenario in a fresh copy of this test program whose KELVIX_DEBUG is `env`
// (nullptr: unset) and returns what it wrote on standard error. Tracing is decided once per
// process, so each case needs a new process, not just a fork.
std::string stderr_of_child(const char* env, const char* scenario) {
    // mkstemp replaces the X's with a unique suffix and opens the file, and the child inherits the
    // descriptor.
    char path[] = "/tmp/kelvix_state_traceXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "<mkstemp failed>";
    // Buffers are flushed before fork so that the child does not also write the parent's pending
    // bytes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child's environment changes, so the parent's own tracing decision is untouched.
        if (env) setenv("KELVIX_DEBUG", env, 1);
        else unsetenv("KELVIX_DEBUG");
        setenv("KELVIX_STATE_SCENARIO", scenario, 1);
        // Standard output goes to /dev/null so the gtest report does not mix with the traces, and
        // standard error goes to the temporary file.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // The filter selects only the disabled child test, and the extra flag is what lets a
        // disabled test run at all.
        char a0[] = "state_child", a1[] = "--gtest_also_run_disabled_tests",
             a2[] = "--gtest_filter=StateChild.DISABLED_Run";
        char* argv[] = {a0, a1, a2, nullptr};
        // Re-running the program image gives a new process with a fresh debug_enabled. If execv
        // fails, the child exits with 127, which the parent reports as a failure.
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out;
    // The child's writes advanced the shared descriptor's offset, so it is rewound before
    // everything is read back.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    // A crash, a failed assertion in the child, or a scenario's deliberate non-zero _exit appends
    // "<child failed>", so the expected text cannot match.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
    return out;
}

// The child side: runs the scenario named by the parent.
TEST(StateChild, DISABLED_Run) {
    // The parent passes the name through the environment; an unknown name fails the child.
    const char* name = std::getenv("KELVIX_STATE_SCENARIO");
    ASSERT_NE(name, nullptr);
    auto it = scenarios().find(name);
    ASSERT_NE(it, scenarios().end()) << name;
    it->second();
}

Account account(std::string id) {
    Account a;
    a.id = std::move(id);
    return a;
}

Order order(std::string id, std::optional<std::string> code = {}, std::optional<std::string> symbol = {},
            std::optional<std::string> status = {}) {
    Order o;
    o.order_id = std::move(id);
    o.order_code = std::move(code);
    o.instrument = std::move(symbol);
    o.status = std::move(status);
    return o;
}

Position position_by_instrument(std::string instrument_id) {
    Position p;
    p.position_key = PositionKey{std::move(instrument_id), "P"};
    return p;
}

Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol) {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    return i;
}

AccountMetrics equity(double e) {
    AccountMetrics m;
    m.equity = e;
    return m;
}

// A fresh state has no current account, so any id, the empty one included, counts as current.
TEST(AppState, NewState) {
    AppState s;
    EXPECT_EQ(s.status, "Disconnected");
    EXPECT_FALSE(s.current_account_id());
    EXPECT_TRUE(s.is_current_account(""));
    EXPECT_TRUE(s.is_current_account("anything"));
    EXPECT_FALSE(s.has_user_route());
}

TEST(AppState, CurrentAccountAndUserRoute) {
    AppState s;
    s.apply(ev::Accounts{{account("A1")}, account("A1")});
    EXPECT_EQ(s.current_account_id(), "A1");
    EXPECT_TRUE(s.is_current_account("A1"));
    EXPECT_FALSE(s.is_current_account(""));
    EXPECT_FALSE(s.is_current_account("A10"));
    // Neither key matches: the first lacks the space between the id and "STOCK", and the second
    // names another account. Settings are replaced whole, so the next event leaves only the A1
    // key.
    s.apply(ev::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1STOCK", "x"}, {"DEFAULT_ORDER_ROUTE_A2 STOCK", "x"}}});
    EXPECT_FALSE(s.has_user_route());
    s.apply(ev::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1 STOCK", "SMART"}}});
    EXPECT_TRUE(s.has_user_route());
}

// Lists that arrive before any account is current wait per account until it becomes current.
void buffering(AppState& s) {
    // The instrument comes first so that the buffered position with instrument id 991 can get its
    // symbol when it is installed.
    s.apply(ev::Instruments{{instrument("991", "AAPL")}});
    s.apply(ev::Orders{"B", {order("1"), order("2")}});
    s.apply(ev::Orders{"B", {order("3"), order("4")}});  // replaces the first buffered list
    s.apply(ev::Positions{"B", {position_by_instrument("991"), position_by_instrument("5")}});
    s.apply(ev::Orders{"C", {order("9")}});
    // Account A becomes current. Nothing was buffered for A, so B's and C's lists stay pending.
    s.apply(ev::Accounts{{account("A"), account("B")}, account("A")});
    s.apply(ev::Orders{"B", {order("x")}});  // another account: dropped
    s.apply(ev::Orders{"", {order("y")}});   // no account: dropped once one is current
    // Switching to B installs B's latest buffered orders (3 and 4) and its positions, while C's
    // list stays pending.
    s.apply(ev::Accounts{{account("A"), account("B")}, account("B")});
}

TEST(AppState, BufferedListsInstallWhenTheirAccountBecomesCurrent) {
    AppState s;
    buffering(s);
    EXPECT_EQ(s.current_account_id(), "B");
    ASSERT_EQ(s.orders.size(), 2u);
    EXPECT_EQ(s.orders[0].order_id, "3");
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");
    EXPECT_FALSE(s.positions[1].symbol);
    EXPECT_FALSE(s.pending_orders.contains("B"));
    EXPECT_FALSE(s.pending_positions.contains("B"));
    EXPECT_TRUE(s.pending_orders.contains("C"));

    // With tracing on, buffering and the dropped Orders events write nothing; only the instrument,
    // account and install lines appear.
    EXPECT_EQ(stderr_of_child("1", "buffering"),
              "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=None\n"
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
              "[state] Account changed \u2014 metrics_cached=false\n"
              "[state] ACCOUNTS: old_current=Some(\"A\") new_current=Some(\"B\") available=2\n"
              "[state] Account changed \u2014 metrics_cached=false\n"
              "[state] Applying 2 buffered positions for account B\n"
              "[state] Applying 2 buffered orders for account B\n");
}

// With no current account, an empty account id installs lists directly instead of buffering them,
// and positions still get symbols from the known instruments.
TEST(AppState, UnbufferedListsWithoutAccountInstallDirectly) {
    AppState s;
    s.apply(ev::Instruments{{instrument("7", "MSFT")}});
    s.apply(ev::Orders{"", {order("1")}});
    s.apply(ev::Positions{"", {position_by_instrument("7")}});
    EXPECT_EQ(s.orders.size(), 1u);
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0].symbol, "MSFT");
    s.apply(ev::Accounts{{account("A")}, account("A")});
    s.apply(ev::Orders{"A", {order("2"), order("3")}});
    // An empty list for the current account replaces the old one rather than being ignored.
    s.apply(ev::Orders{"A", {}});
    EXPECT_TRUE(s.orders.empty());
}

void metrics_and_switching(AppState& s) {
    s.apply(ev::AccountMetrics{equity(1), ""});  // no account yet: shown, not cached
    s.apply(ev::Accounts{{account("A"), account("B")}, account("A")});
    s.apply(ev::Orders{"A", {order("1")}});
    AccountMetrics a = equity(1234.5);
    a.stock_buying_power = 2;
    a.day_closed_pl = -0.25;
    s.apply(ev::AccountMetrics{a, "A"});
    s.apply(ev::AccountMetrics{equity(7), "B"});  // cached only
    // Z is not in the accounts list, so this switch changes nothing.
    s.apply(ev::AccountSwitched{"Z"});
    // Switching to B clears A's orders and shows B's cached equity of 7.
    s.apply(ev::AccountSwitched{"B"});
    s.apply(ev::Orders{"B", {order("2")}});
    s.apply(ev::AccountMetrics{AccountMetrics{}, "B"});  // replaces, does not merge
    // Switching to the current account B keeps order 2 and reloads B's metrics from the cache,
    // which now holds the empty figures.
    s.apply(ev::AccountSwitched{"B"});
}

TEST(AppState, MetricsCacheAndAccountSwitch) {
    AppState s;
    s.apply(ev::AccountMetrics{equity(1), ""});
    EXPECT_EQ(s.metrics, equity(1));
    EXPECT_TRUE(s.metrics_cache.empty());

    AppState t;
    metrics_and_switching(t);
    EXPECT_EQ(t.current_account_id(), "B");
    // The empty metrics last cached for B are what the final switch shows.
    EXPECT_EQ(t.metrics, AccountMetrics{});
    EXPECT_EQ(t.metrics_cache.at("A").equity, 1234.5);
    ASSERT_EQ(t.orders.size(), 1u);  // switching to the current account keeps its orders
    EXPECT_EQ(t.orders[0].order_id, "2");

    // KELVIX_DEBUG set to the empty text still turns tracing on.
    EXPECT_EQ(stderr_of_child("", "metrics_and_switching"),
              "[state] ACCOUNT_METRICS accountId=\"\" current=None matches=true\n"
              "[state] Metrics values: equity=Some(1.0) bp=None openPl=None dayRpl=None\n"
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
              "[state] Account changed \u2014 metrics_cached=false\n"
              "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"A\") matches=true\n"
              "[state] Metrics values: equity=Some(1234.5) bp=Some(2.0) openPl=None dayRpl=Some(-0.25)\n"
              "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
              "[state] Switched to account B, same=false, metrics_cached=true\n"
              "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"B\") matches=true\n"
              "[state] Metrics values: equity=None bp=None openPl=None dayRpl=None\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=B\n"
              "[state] Switched to account B, same=true, metrics_cached=true\n");
}

TEST(AppState, SwitchEdgeCases) {
    AppState s;
    s.apply(ev::Accounts{{account("A")}, account("A")});
    s.apply(ev::AccountMetrics{equity(5), ""});  // empty id never matches a current account
    EXPECT_FALSE(s.metrics);
    s.metrics = equity(3);  // as if shown earlier
    s.apply(ev::AccountSwitched{"Z"});
    EXPECT_EQ(s.metrics, equity(3));  // an unknown id changes nothing
    s.apply(ev::Orders{"A", {order("1")}});
    s.apply(ev::AccountSwitched{"A"});
    EXPECT_FALSE(s.metrics);  // reloaded from an empty cache
    EXPECT_EQ(s.orders.size(), 1u);
    // The same id again refreshes the account record but keeps the lists.
    Account a = account("A");
    a.paper_money = true;
    s.apply(ev::Accounts{{a}, a});
    EXPECT_TRUE(s.current_account->is_paper());
    EXPECT_EQ(s.orders.size(), 1u);
    // The id changes from A to none, so both lists are cleared and the metrics are reset.
    s.apply(ev::Accounts{{}, std::nullopt});
    EXPECT_TRUE(s.orders.empty());
    EXPECT_FALSE(s.current_account);
}

TEST(AppState, QuotesMergeFigureByFigure) {
    AppState s;
    PriceQuote full{"AAPL", 1.0, 2.0, 1.5, 100, 7};
    s.apply(ev::Quote{full});
    PriceQuote bid_only{"AAPL", 1.25, {}, {}, {}, {}};
    // Only the bid changes; ask, last and the two remaining figures keep the values from the full
    // quote.
    s.apply(ev::Quote{bid_only});
    EXPECT_EQ(s.quotes.at("AAPL"), (PriceQuote{"AAPL", 1.25, 2.0, 1.5, 100, 7}));
    // A first quote for MSFT with a single figure creates an entry holding just that figure and
    // the symbol.
    s.apply(ev::Quote{PriceQuote{"MSFT", {}, {}, {}, {}, 3}});
    EXPECT_EQ(s.quotes.at("MSFT"), (PriceQuote{"MSFT", {}, {}, {}, {}, 3}));
    // The last price 1e16 keeps its exponent form in the trace.
    EXPECT_EQ(stderr_of_child("1", "quote"),
              "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.0) ask=None last=Some(1e16)\n");
}

void rejections(AppState& s) {
    s.apply(ev::Accounts{{account("A")}, account("A")});
    // The third order's status differs in case, and the fourth order's id is "C9", so a rejection
    // can find it by id.
    s.apply(ev::Orders{"A",
                       {order("1", "C1", "XYZ", "REJECTED"), order("2", "C2", "XYZ", "REJECTED"),
                        order("3", {}, "XYZ", "Rejected"), order("C9", {}, "ABC", "WORKING")}});
    s.apply(ev::OrderRejection{"C1", "XYZ", "no funds"});
}

TEST(AppState, RejectionByCodeLeavesOtherOrdersOfTheSymbol) {
    AppState s;
    rejections(s);
    EXPECT_EQ(s.orders[0].reject_reason, "no funds");
    EXPECT_FALSE(s.orders[1].reject_reason);          // the symbol fallback is not used when the code matched
    s.apply(ev::OrderRejection{"C9", "", "halted"});  // the code may name the order id
    EXPECT_EQ(s.orders[3].reject_reason, "halted");
    s.apply(ev::OrderRejection{"", "XYZ", "risk"});  // empty code: every exactly "REJECTED" order
    EXPECT_EQ(s.orders[0].reject_reason, "risk");
    EXPECT_EQ(s.orders[1].reject_reason, "risk");
    EXPECT_FALSE(s.orders[2].reject_reason);
    // "NOPE" matches no code or id, so the symbol fallback rewrites both exactly "REJECTED" XYZ
    // orders.
    s.apply(ev::OrderRejection{"NOPE", "XYZ", "late"});  // a code that matches nothing falls back
    EXPECT_EQ(s.orders[1].reject_reason, "late");
    // An empty code with an empty symbol changes nothing.
    s.apply(ev::OrderRejection{"", "", "nothing"});
    EXPECT_EQ(s.orders[1].reject_reason, "late");
    // The second rejection's newline is written escaped, so the forged text stays inside one trace
    // line.
    EXPECT_EQ(stderr_of_child("1", "rejections"),
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=1\n"
              "[state] Account changed \u2014 metrics_cached=false\n"
              "[state] ORDER_REJECTION: code=C1 symbol=XYZ reason=no funds\n"
              "[state] ORDER_REJECTION: code= symbol=XYZ reason=bad\\n[state] forged\n");
}

TEST(AppState, InstrumentsReplaceBySymbol) {
    AppState s;
    // The two symbol-less instruments compare equal, so id 2 replaces id 1 in place, and "A" is
    // appended after it.
    s.apply(ev::Instruments{{instrument("1", std::nullopt), instrument("2", std::nullopt), instrument("3", "A")}});
    // Id 4 replaces "A" at its index and id 5 is appended, giving ids 2, 4 and 5.
    s.apply(ev::Instruments{{instrument("4", "A"), instrument("5", "B")}});
    ASSERT_EQ(s.instruments.size(), 3u);
    EXPECT_EQ(s.instruments[0].id, "2");
    EXPECT_EQ(s.instruments[1].id, "4");
    EXPECT_EQ(s.instruments[2].id, "5");
}

void other_traces() {
    AppState c;
    Instrument i = instrument("1", "EURUSD");
    // The key and value hold a quote and a newline to show how the map notation escapes them.
    i.additional_fields = std::unordered_map<std::string, std::string>{{"k\"", "v\n"}};
    c.apply(ev::Instruments{{i, instrument("2", std::nullopt)}});
    c.apply(ev::ShortLocateDestinations{{"LOC1", "LOC2"}});
    c.apply(ev::ShortLocateDestinations{{}});
    c.apply(ev::ShortLocateUpdate{ShortLocateRequest{"r1", "GME", 100, "LOC1", ShortLocateStatus::Quoted, {}, "t"}});
    c.apply(ev::DefaultRoutes{{{"STOCK", {{"A1", "SMART"}, {"A2", "ARCA"}}}}});
    c.apply(ev::UserSettings{{{"a", "1"}, {"b", "2"}}});
    // Empty Orders and Positions events and the market data events write no trace lines, so the
    // expected output ends at USER_SETTINGS.
    c.apply(ev::Orders{"", {}});
    c.apply(ev::Positions{"", {}});
    c.apply(ev::MarketDepth{});
    c.apply(ev::TimeAndSale{});
    c.apply(ev::Tick{});
}

TEST(AppState, RemainingTraceLines) {
    EXPECT_EQ(stderr_of_child("yes", "other_traces"),
              "[state] INSTRUMENT sym=Some(\"EURUSD\") additionalFields=Some({\"k\\\"\": \"v\\n\"})\n"
              "[state] INSTRUMENT sym=None additionalFields=None\n"
              "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"LOC2\"]\n"
              "[state] SHORT_LOCATE_DESTINATIONS: []\n"
              "[state] SHORT_LOCATE_UPDATE: id=r1 symbol=GME status=Quoted\n"
              "[state] DEFAULT_ROUTES: {\"STOCK\": {\"A1\": \"SMART\", \"A2\": \"ARCA\"}}\n"
              "[state] USER_SETTINGS: 2 keys\n");
}

TEST(AppState, ShortLocatesReplaceById) {
    AppState s;
    s.apply(ev::ShortLocateUpdate{ShortLocateRequest{"r1", "GME", 100, "L", ShortLocateStatus::Pending, {}, "t"}});
    s.apply(ev::ShortLocateUpdate{ShortLocateRequest{"r2", "AMC", 5, "L", ShortLocateStatus::Pending, {}, "t"}});
    ShortLocateQuote q{100, 0.01, 1.0, "soon"};
    // The same id r1 replaces the first request in place, so r2 stays second.
    s.apply(ev::ShortLocateUpdate{ShortLocateRequest{"r1", "GME", 100, "L", ShortLocateStatus::Quoted, q, "t"}});
    ASSERT_EQ(s.short_locates.size(), 2u);
    EXPECT_EQ(s.short_locates[0].status, ShortLocateStatus::Quoted);
    EXPECT_EQ(s.short_locates[0].quote, q);
}

TEST(DebugEnabled, DecidedOncePerProcess) {
    // With the variable unset, the later_set scenario writes nothing and exits cleanly.
    EXPECT_EQ(stderr_of_child(nullptr, "later_set"), "");
    EXPECT_EQ(stderr_of_child("\xff", "later_set"), "");  // not valid text counts as unset
    EXPECT_EQ(stderr_of_child("", "settings"), "[state] USER_SETTINGS: 0 keys\n");
    // The threads scenario prints nothing and succeeds only if all eight threads saw tracing on.
    EXPECT_EQ(stderr_of_child("", "threads"), "");
}

void run_buffering() {
    AppState c;
    buffering(c);
}
void run_metrics() {
    AppState c;
    metrics_and_switching(c);
}
void run_rejections() {
    AppState c;
    rejections(c);
    // The reason carries a newline followed by a fake trace prefix.
    c.apply(ev::OrderRejection{"", "XYZ", "bad\n[state] forged"});
}
void run_quote() { AppState().apply(ev::Quote{PriceQuote{"AAPL", 1.0, {}, 1e16, {}, {}}}); }
void run_settings() { AppState().apply(ev::UserSettings{}); }
// Checks that setting KELVIX_DEBUG after the first read neither traces the next event nor changes
// debug_enabled. Exit code 3 makes the parent append "<child failed>".
void run_later_set() {
    bool first = debug_enabled();
    setenv("KELVIX_DEBUG", "1", 1);
    AppState().apply(ev::UserSettings{});
    if (first || debug_enabled()) _exit(3);
}
// Many threads asking first at once all get the same answer.
void run_threads() {
    std::vector<std::thread> ts;
    std::atomic<int> yes{0};
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { yes += debug_enabled() ? 1 : 0; });
    for (auto& t : ts) t.join();
    // Any thread that saw tracing off makes the child exit with 4.
    if (yes != 8) _exit(4);
}

// These are constructed during static initialisation, before main, so the child finds every
// scenario when its test runs.
const Register registered[] = {
    {"buffering", run_buffering},   {"metrics_and_switching", run_metrics},
    {"rejections", run_rejections}, {"quote", run_quote},
    {"other_traces", other_traces}, {"settings", run_settings},
    {"later_set", run_later_set},   {"threads", run_threads},
};

}  // namespace
}  // namespace kelvix
