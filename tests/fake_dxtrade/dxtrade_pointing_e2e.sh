#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode: an order goes where the
# screen pointed when the key was pressed, at the price the trader typed. The row the keys act on
# is the one drawn selected; a price typed over the prefill is the price sent, one off the
# instrument's tick is refused; a quote below one cent is no quote; a selected position that left
# the list is closed by no key; keys typed while a refresh or a switch blocked the screen are
# thrown away; a session the platform left on no current account trades nothing; a save that
# failed leaves allow_live off. Checked against what the platform received.
#   dxtrade_pointing_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_pointing_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_pointing_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-pointing

now=$(date +%s%3N)
aapl_position='{"uid": "P-AAPL", "accountId": "DEMO-PAPER-1", "symbol": "AAPL", "quantity": 100,
  "positionKey": {"instrumentId": 1, "positionCode": "P-AAPL"}, "cost": 18500.0, "openCost": 18500.0,
  "time": '$now', "modifiedTime": '$now'}'
accounts='[{"id": "DEMO-PAPER-1", "accountCode": "DEMO1", "paperMoney": true, "currency": "USD"},
  {"id": "DEMO-PAPER-2", "accountCode": "DEMO2", "paperMoney": true, "currency": "USD"},
  {"id": "LIVE-9", "accountCode": "LIVE9", "paperMoney": false, "currency": "USD"}]'
# The switch and the history request each answer late, so that keys can be typed meanwhile.
cat >"$work/behaviour.json" <<JSON
{"username": "e2e-trader", "password": "e2e-Pa55word", "still_quotes": true,
 "routes": {"POST /api/accounts/switch": {"delay": 2}, "POST /api/orders/historyToOrders": {"delay": 1}},
 "extra_accounts": [{"id": "LIVE-9", "accountCode": "LIVE9", "paperMoney": false, "currency": "USD"}],
 "extra_positions": {"LIVE-9": [{"uid": "P-L-AAPL", "accountId": "LIVE-9", "symbol": "AAPL", "quantity": 5000,
   "positionKey": {"instrumentId": 1, "positionCode": "P-L-AAPL"}, "cost": 925000.0, "openCost": 925000.0,
   "time": $now, "modifiedTime": $now}]},
 "push": {"script": [
   {"wait_file": "$work/tiny", "timeout": 60}, {"quote": {"AAPL": {"bid": 1e-300, "last": 1e-300}}},
   {"wait_file": "$work/tick", "timeout": 60},
   {"envelope": {"type": "INSTRUMENTS", "body": [{"symbol": "AAPL", "priceIncrement": 0.05}]}},
   {"quote": {"AAPL": {"bid": 187.39, "last": 187.4}}},
   {"wait_file": "$work/no-msft", "timeout": 60},
   {"envelope": {"type": "POSITIONS", "accountId": "DEMO-PAPER-1", "body": [$aapl_position]}},
   {"wait_file": "$work/live", "timeout": 60}, {"moved_to": "LIVE-9"},
   {"wait_file": "$work/no-current", "timeout": 60},
   {"envelope": {"type": "ACCOUNTS", "accountId": "LIVE-9", "body": {"availableAccounts": $accounts}}}]}}
JSON
lifetime=120 start_platform --demo --behaviour "$work/behaviour.json"
write_config
# The file is reached through a link, so that a save can be made to fail later (even as root) while
# the file itself stays as it is.
mkdir "$work/cfg"
mv "$work/config.toml" "$work/cfg/config.toml"
ln -s cfg/config.toml "$work/config.toml"
start_app app "$work/config.toml"
wait_for " DISCONNECTED"

orders_sent() { requests /api/orders/single | wc -l; }
last_order() { requests /api/orders/single | tail -n 1; }
closes_sent() { requests /api/positions/close | wc -l; }
# The lines drawn white on blue (the selection's colours), as text.
highlighted() {
  "${T[@]}" capture-pane -p -e -t "$app" | grep -E $'\e\\[([0-9]*;)*44(;[0-9]*)*m' | sed 's/\x1b\[[0-9;]*m//g' || true
}

key c
wait_for "Connected to dxtrade" 20000
wait_for "  PAPER  DEMO1  (3 accounts — a:switch)"
wait_row "NVDA" "WORKING"
wait_row "MSFT" "-20.0"

# Nothing selected yet: `x` would close the first position, so that row is drawn selected.
[[ $(highlighted | grep -c .) == 1 ]] || fail "expected one highlighted row: $(highlighted)"
highlighted | grep -qE '^│AAPL +100\.0 .*x:close' || fail "row 0 is not drawn selected: $(highlighted)"
key j
key k
wait_for "AAPL  Bid 187.39  Ask 187.41"

# The prefill is replaced, not extended: emptied with Backspace it stays empty, and the digits
# typed are the price sent.
key -l b
wait_for " Order Entry "
wait_for "Price 187.41"
key -l 1
key Tab
wait_for "Price 187.41▌"
key BSpace
wait_for "Price ▌"
key -l 150
wait_for "Price 150▌"
key Enter
wait_for "  Sent: {"
[[ $(orders_sent) == 1 ]] || fail "expected one order: $(requests /api/orders/single)"
[[ $(last_order) == *'"limitPrice":150.0,'* ]] || fail "the typed price was not sent: $(last_order)"
key Escape
wait_gone " Order Entry "
# Typed straight over the prefill.
key -l b
wait_for "Price 187.41"
key -l 1
key Tab
key -l 188
wait_for "Price 188▌"
key Enter
wait_for "  Sent: {"
[[ $(orders_sent) == 2 ]] || fail "expected a second order: $(requests /api/orders/single)"
[[ $(last_order) == *'"limitPrice":188.0,'* ]] || fail "the typed price was not sent: $(last_order)"
key Escape
wait_gone " Order Entry "

# A bid (and last) of 1e-300 shows as 0.00 and is no quote: Alt+1 (the bid plus 0.05) sends
# nothing, and the sell form takes no price.
touch "$work/tiny"
wait_for "AAPL  Bid 0.00  Ask 187.41  Last 0.00"
key M-1
wait_for " No quote for AAPL — press r "
key -l s
wait_for " Order Entry "
screen | grep -qE 'Qty ▌ +Price +│' || fail "the form took a price off a quote below one cent"
key Escape
wait_gone " Order Entry "
[[ $(orders_sent) == 2 ]] || fail "an order left off a quote below one cent: $(last_order)"

# The platform gives AAPL a tick of 0.05 (before the quote comes back): a price off it is refused
# with nothing sent, one on it goes.
touch "$work/tick"
wait_for "AAPL  Bid 187.39  Ask 187.41"
key -l b
wait_for " Order Entry "
key -l 1
key Tab
key -l 187.43
wait_for "Price 187.43▌"
key Enter
wait_for "  Price 187.43 is not a multiple of the tick 0.05"
[[ $(orders_sent) == 2 ]] || fail "an order off the tick left: $(last_order)"
key BSpace
key -l 5
wait_for "Price 187.45▌"
key Enter
wait_for "  Sent: {"
[[ $(orders_sent) == 3 ]] || fail "the order on the tick did not leave: $(requests /api/orders/single)"
[[ $(last_order) == *'"limitPrice":187.45,'* ]] || fail "bad price: $(last_order)"
key Escape
wait_gone " Order Entry "

# MSFT selected, then a push closes it: the selection does not slide onto AAPL, and no key that
# acts on a position sends anything until the trader moves the selection.
key j
wait_for "MSFT  "
touch "$work/no-msft"
wait_for "Positions (1)"
gone="Position MSFT is no longer in the list"
for k in x X C; do
  key -l "$k"
  wait_for " $gone "
  key r
  wait_for " Refreshed "
done
[[ $(closes_sent) == 0 ]] || fail "a close left for a position not selected: $(requests /api/positions/close)"
[[ $(orders_sent) == 3 ]] || fail "an order left for a position not selected: $(last_order)"
[[ $(highlighted | grep -c .) == 0 ]] || fail "a row is drawn selected: $(highlighted)"
key j
aapl_drawn() { highlighted | grep -qE '^│AAPL +100\.0'; }
for _ in $(seq 100); do aapl_drawn && break; sleep 0.05; done
aapl_drawn || fail "the moved selection is not drawn: $(highlighted)"

# A key typed while the refresh waits for the platform is thrown away, not applied afterwards.
key r
key -l x
wait_for " Refreshed "
sleep 1
[[ $(closes_sent) == 0 ]] || fail "x typed during the refresh closed a position: $(requests /api/positions/close)"

# The same during a switch: `x` and `!` typed while the platform takes 2 s to switch do not reach
# the account switched to.
key a
wait_for " Switch Account"
key j
key Enter
sleep 0.3
key -l x
key -l '!'
wait_for " Switching to DEMO-PAPER-2 " 10000
wait_for "  PAPER  DEMO2  (3 accounts — a:switch)"
wait_row "SPY" "10.0"
sleep 1
wait_for " Switching to DEMO-PAPER-2 "
[[ $(closes_sent) == 0 ]] || fail "x typed during the switch closed a position: $(requests /api/positions/close)"
[[ $(orders_sent) == 3 ]] || fail "! typed during the switch sent an order: $(last_order)"

# The platform moves the session onto the live account (blocked), then names no current account:
# the handle still names LIVE-9, so `!` and the form send nothing.
touch "$work/live"
blocked="Blocked: LIVE-9 is a live account (enable allow_live to trade live)"
wait_for " $blocked "
wait_for "  LIVE  LIVE9"
wait_row "AAPL" "5000.0"
key j
wait_for "AAPL  Bid "
key r
wait_for " Refreshed "
touch "$work/no-current"
wait_for " $blocked "
wait_for "Positions (0)"
screen | sed -n 1p | grep -qF "LIVE9" && fail "the header still names LIVE9"
key r
wait_for " Refreshed "
key -l '!'
wait_for " $blocked "
key -l b
wait_for " Order Entry "
key -l 1
key Enter
wait_for "  $blocked"
key Escape
wait_gone " Order Entry "
[[ $(orders_sent) == 3 ]] || fail "an order left with no current account: $(last_order)"

# Allow live set to Yes, but the file cannot be written: the save says so and nothing changes, so
# the picker still refuses LIVE-9.
mv "$work/cfg" "$work/cfg.kept"
touch "$work/cfg"
key Escape
wait_for " Configuration "
for _ in 1 2 3 4 5; do key Tab; done
key Space
key Enter
wait_for "  Save error: "
key Escape
wait_gone " Configuration "
grep -qF "allow_live = false" "$work/cfg.kept/config.toml" || fail "the file changed: $(cat "$work/cfg.kept/config.toml")"
key a
wait_for " Switch Account"
key j
key Enter
wait_for " $blocked "
key Escape
wait_gone " Switch Account"
[[ $(requests /api/accounts/switch | grep -c LIVE-9) == 0 ]] \
  || fail "a switch to LIVE-9 was requested: $(requests /api/accounts/switch)"
key r
wait_for " Refreshed "
key -l '!'
wait_for " $blocked "
[[ $(orders_sent) == 3 ]] || fail "an order left for the live account: $(last_order)"

key q
wait_for "EXITED rc=0"
echo "PASS"
