#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode: a quote whose figures
# are no price sends no order (a figure that is one still prices it); the platform's session
# moved elsewhere by itself (its web front end) takes the order table and the handle along to the
# new account; a move onto a live account blocks new orders and closes, while a cancel still goes.
# Checked against what the platform received.
#   dxtrade_guard_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_guard_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_guard_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-guard

now=$(date +%s%3N)
cat >"$work/behaviour.json" <<JSON
{"username": "e2e-trader", "password": "e2e-Pa55word", "still_quotes": true,
 "extra_accounts": [{"id": "LIVE-9", "accountCode": "LIVE9", "paperMoney": false, "currency": "USD"}],
 "extra_positions": {"LIVE-9": [{"uid": "P-L-AAPL", "accountId": "LIVE-9", "symbol": "AAPL", "quantity": 5000,
   "positionKey": {"instrumentId": 1, "positionCode": "P-L-AAPL"}, "cost": 925000.0, "openCost": 925000.0,
   "time": $now, "modifiedTime": $now}]},
 "extra_orders": {"LIVE-9": [{"account": "LIVE-9", "orderId": 950, "orderCode": "OC950", "orderChainId": 950,
   "version": 1, "type": "LIMIT", "instrument": "AAPL", "status": "WORKING", "finalStatus": false, "side": "SELL",
   "tif": "DAY", "quantity": 10, "limitPrice": 250.0, "filledQuantity": 0, "remainingQuantity": 10,
   "createdTime": $now, "modifiedTime": $now,
   "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "legRatio": 1}]}]},
 "push": {"script": [
   {"wait_file": "$work/zero"}, {"quote": {"AAPL": {"bid": 0, "ask": 0, "last": 0}}},
   {"wait_file": "$work/huge"}, {"quote": {"AAPL": {"bid": 187.39, "ask": 1.7e308, "last": 187.4}}},
   {"wait_file": "$work/paper2"}, {"moved_to": "DEMO-PAPER-2"},
   {"wait_file": "$work/live"}, {"moved_to": "LIVE-9"}]}}
JSON
start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
wait_for " DISCONNECTED"
key c
wait_for "Connected to dxtrade" 20000
wait_for "  PAPER  DEMO1  (3 accounts — a:switch)"
wait_row "NVDA" "WORKING"
key j; key k
wait_for "AAPL  Bid "
orders_sent() { requests /api/orders/single | wc -l; }

# Bid, ask and last all 0: neither side has a price, and the form takes none.
touch "$work/zero"
wait_for "AAPL  Bid 0.00  Ask 0.00"
key -l '!'
wait_for " No quote for AAPL — press r "
key r
wait_for " Refreshed "
key M-1
wait_for " No quote for AAPL — press r "
key -l b
wait_for " Order Entry "
screen | grep -qE 'Qty ▌ +Price +│' || fail "the form took a price off a zero quote"
key Escape
wait_gone " Order Entry "
# An ask past any price: the next figure of the rule, last, prices the buy.
touch "$work/huge"
wait_for "Bid 187.39"
key -l '!'
wait_for " Buy AAPL ×1 @ 187.40 → {\"orderId\": "
[[ $(orders_sent) == 1 ]] || fail "expected exactly one order: $(requests /api/orders/single)"
[[ $(requests /api/orders/single) == *'"accountId":"DEMO-PAPER-1"'*'"limitPrice":187.4,'* ]] \
  || fail "bad order: $(requests /api/orders/single)"

# The platform's session moves to the second paper account by itself: the first account's orders
# leave the table, the handle follows, and the next order names the account the screen shows.
touch "$work/paper2"
wait_for "  PAPER  DEMO2  (3 accounts — a:switch)"
wait_for "Orders (0)"
wait_row "SPY" "10.0"
key j
wait_for "SPY  Bid "
key -l '!'
wait_for " Buy SPY ×1 @ "
[[ $(orders_sent) == 2 ]] || fail "expected a second order: $(requests /api/orders/single)"
[[ $(requests /api/orders/single | tail -n 1) == *'{"accountId":"DEMO-PAPER-2",'* ]] \
  || fail "the order went to another account: $(requests /api/orders/single | tail -n 1)"

# And onto a live account without allow_live: told once, nothing new leaves, a cancel still does.
touch "$work/live"
blocked="Blocked: LIVE-9 is a live account (enable allow_live to trade live)"
wait_for " $blocked "
wait_for "  LIVE  LIVE9"
wait_row "AAPL" "5000.0"
key k
wait_for "AAPL  Bid "
for k in '!' C X x; do
  key r
  wait_for " Refreshed "
  key -l "$k"
  wait_for " $blocked "
done
key -l b
wait_for " Order Entry "
key -l 1
key Enter
wait_for "  $blocked"
key Escape
wait_gone " Order Entry "
[[ $(orders_sent) == 2 ]] || fail "an order left for the live account: $(requests /api/orders/single | tail -n 1)"
[[ -z $(requests /api/positions/close) ]] || fail "a close left for the live account: $(requests /api/positions/close)"
key Tab
wait_row "AAPL" "WORKING"
key -l x
wait_for " Cancelling 950 "
wait_request /api/orders/cancel "accountId=LIVE-9&orderChainId=950"
# The handle followed both moves without asking the platform to switch: only the connect did.
[[ $(requests /api/accounts/switch | grep -c .) == 1 ]] \
  || fail "a switch was requested after the pushed moves: $(requests /api/accounts/switch)"

key q
wait_for "EXITED rc=0"
echo "PASS"
