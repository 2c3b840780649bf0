#!/usr/bin/env bash
# The real program in tmux against the scripted fake TWS, second session path: a client id
# that TWS refuses, then one paper account with the next id, the whole header, summary box and
# bottom bar, the snapshot's positions (long, short, closed, another account's) and open
# orders, a market sell order from the form (its id above the listed orders', its exact
# place-order fields) through its status updates, orders TWS refuses (outright, and after
# listing one), refresh `r` (positions and orders replaced, orders.db rows), a dropped gateway,
# a refresh and an order that then fail,
# `c` refused while the dead session is still held, `d`, a reconnect with the next client id
# that picks the configured account, x on a position, the live-account block and a paper
# switch in the account picker, `q`, and every "[ibkr]" line.
#   ibkr_session_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
set -euo pipefail
bin=${1:?usage: ibkr_session_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: ibkr_session_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup ibkr-session-e2e
stderr=$work/stderr

# An open-order message at server version 176; {N} is field N of the placeOrder it answers
# (1 order id, 3 symbol, 16 action, 17 quantity, 18 type, 19 limit, 21 tif, 23 account) and
# {S} the order state's status.
oo='5|{1}|265598|{3}|STK||0|?||SMART|USD|{3}|NMS|{16}|{17}|{18}|{19}|0.0|{21}||{23}||0||2001|600745657|0|0|0||||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|{S}|'
open_order() {  # open_order ID SYMBOL ACTION QTY TYPE LIMIT TIF ACCOUNT STATUS: a literal one
  local s=$oo
  s=${s//\{1\}/$1}; s=${s//\{3\}/$2}; s=${s//\{16\}/$3}; s=${s//\{17\}/$4}; s=${s//\{18\}/$5}
  s=${s//\{19\}/$6}; s=${s//\{21\}/$7}; s=${s//\{23\}/$8}; s=${s//\{S\}/$9}
  printf '%s' "$s"
}
placed=${oo//\{S\}/PreSubmitted}

# Connection 1 is refused (client id in use); connection 2 has one paper account; connection 3
# two paper accounts and a live one.
# The first position and open-order answers are the connect snapshot, the later ones what a
# refresh (and the 10-second position poll) gets.
cat >"$work/script.json" <<EOF
{"server_version": 176, "lifetime": 120,
 "on_start": ["9|1|1|"],
 "on_start_conn": {"1": ["4|2|-1|326|Unable to connect as the client id is already in use. Retry with a unique client id.||",
                         {"close": true}]},
 "rules": [
  {"when": "17", "conn": 2, "reply": ["15|1|DU555,|"]},
  {"when": "17", "reply": ["15|1|DU111,U999,DU222,|"]},
  {"when": "61", "conn": 3, "reply": [
     "61|3|DU222|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|22|150|",
     "61|3|DU111|272093|MSFT|STK||0.0|||NASDAQ|USD|MSFT|NMS|11|400|", "62|1|"]},
  {"when": "61", "times": 1, "reply": [
     "61|3|DU555|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150.5|",
     "61|3|DU555|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|-20|200.25|",
     "61|3|DU555|272093|MSFT|STK||0.0|||NASDAQ|USD|MSFT|NMS|0|410|",
     "61|3|DU999|8314|IBM|STK||0.0|||NYSE|USD|IBM|NYSE|5|180|", "62|1|"]},
  {"when": "61", "reply": [
     "61|3|DU555|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|40|151|",
     "61|3|DU555|4815747|NVDA|STK||0.0|||NASDAQ|USD|NVDA|NMS|3|100|", "62|1|"]},
  {"when": "16", "times": 1, "reply": [
     "3|11|Submitted|0|10|0|600745657|0|0|2001||0|",
     "$(open_order 11 GOOG BUY 10 LMT 140.25 GTC DU555 Submitted)",
     "$(open_order 12 AMZN SELL 4 LMT 190 DAY DU999 PreSubmitted)", "53|1|"]},
  {"when": "16", "reply": [
     "3|11|Filled|10|0|140.2|600745657|0|140.2|2001||0|",
     "$(open_order 11 GOOG BUY 10 LMT 140.25 GTC DU555 Filled)",
     "$(open_order 20 META BUY 1 LMT 500 DAY DU555 Submitted)", "53|1|"]},
  {"when": "62", "reply": [
     "63|1|{2}|DU555|AccountType|INDIVIDUAL|USD|",
     "63|1|{2}|DU555|NetLiquidation|100000.00|USD|",
     "63|1|{2}|DU555|EquityWithLoanValue|99000.5|USD|",
     "63|1|{2}|DU999|EquityWithLoanValue|1|USD|",
     "63|1|{2}|DU555|BuyingPower|400000|USD|",
     "63|1|{2}|DU555|InitMarginReq|1234.5|USD|",
     "63|1|{2}|DU555|UnrealizedPnL|-99|BASE|",
     "63|1|{2}|DU555|UnrealizedPnL|-12.34|USD|",
     "63|1|{2}|DU555|RealizedPnL|56.78|USD|",
     "63|1|{2}|DU222|EquityWithLoanValue|5000|USD|", "64|1|{2}|"]},
  {"when": "3", "fields": {"3": "REJ"}, "reply": ["$placed",
     "4|2|{1}|201|Order rejected - reason:YOUR ORDER IS NOT ACCEPTED||",
     "3|{1}|Inactive|0|{17}|0|600745657|0|0|7||0|"]},
  {"when": "3", "fields": {"3": "XXXX"}, "reply": ["4|2|{1}|200|No security definition has been found for the request||"]},
  {"when": "3", "reply": ["$placed", "3|{1}|PreSubmitted|0|{17}|0|600745657|0|0|7||0|"]}
 ]}
EOF
start_tws control

mkdir -p "$work/home"
cat >"$work/config.toml" <<EOF
[broker]
broker_type = "ibkr"
base_url = "http://127.0.0.1:9"
gateway_address = "127.0.0.1:$port"
client_id = 7

[account]
id = "DU222"

[tui]
refresh_ms = 50
hotkeys = []
EOF


new_pane "$work/home" 120 30 "$(with_status "$bin --config $work/config.toml 2>$work/stderr")"

wait_for " DISCONNECTED"
expect_row 1 " IBKR   press c to connect   DISCONNECTED"
# TWS refuses the first client id; the next c connects with the next one.
key c
wait_for " Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:$port (client_id=7):"
"${T[@]}" resize-window -t app -x 400  # the whole status line, past the version at the right
wait_for " Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:$port (client_id=7): connection reset by TWS: [326] Unable to connect as the client id is already in use. Retry with a unique client id. — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS is running and API connections are enabled. "
"${T[@]}" resize-window -t app -x 120
settle_row 1 " IBKR   press c to connect   DISCONNECTED"
key c
wait_for "Connected to ibkr"

# One paper account: no accounts note. The summary takes the last row of a tag, drops the
# account type and other accounts' rows, and shows Equity, BP and Open P&L on one row, Day RPL
# and Margin on the next, each figure after its label with two decimals.
settle_row 1 " ibkr   PAPER  DU555   CONNECTED"
expect_row 3 "│  Equity 99000.50     BP 400000.00     Open P&L -12.34"
expect_row 4 "│  Day RPL 56.78     Margin 1234.50"
# The bottom bar: the status, the help behind it, the version drawn over its right end.
[[ "$(screen | tail -n 1)" == " Connected to ibkr   ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  v"* ]] \
  || fail "bottom bar"
[[ "$(screen | tail -n 1)" =~ \ v[0-9.]+\ \([0-9a-f]+\)$ ]] || fail "no version at the right end of the bottom bar"
grep -qF "[ibkr] connecting to 127.0.0.1:$port with client_id=8" "$work/stderr" || fail "no connect line"
grep -qF "[ibkr] connected successfully (server_version=176)" "$work/stderr" || fail "no connected line"
wait_received "71|2|8||"
tags='AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL'
summary=$(received "62|" | head -n 1)
sum_id=$(cut -d'|' -f3 <<<"$summary")
[[ "$summary" == "2 62|1|$sum_id|All|$tags|" ]] || fail "account-summary request: $summary"
wait_received "63|1|$sum_id|"
pnl=$(received "92|" | head -n 1)
[[ "$pnl" == "2 92|$(cut -d'|' -f2 <<<"${pnl#2 }")|DU555||" ]] || fail "P&L request: $pnl"

# Snapshot positions: the closed one and the other account's are not listed.
wait_for "Positions (2)"
wait_for "AAPL                            100.0             15050.00               150.50"
wait_for "TSLA                            -20.0             4005.00                200.25"
screen | grep -qE "MSFT|IBM" && fail "a closed or foreign position is listed"
# Snapshot orders: the account's own open orders (TWS lists every account's); the status read
# before its open order fills in.
wait_for "Orders (1)"
wait_for "GOOG       BUY     LIMIT   10.0    140.25   --                 WORKING"
screen | grep -qF "AMZN" && fail "another account's order is listed"

# A P&L update: daily, unrealized and realized from the update, the rest re-read.
pnl_id=$(cut -d'|' -f2 <<<"${pnl#2 }")
tws "94|$pnl_id|-3.5|250|20.25|"
settle_row 3 "│  Equity 99000.50     BP 400000.00     Open P&L 250.00"
expect_row 4 "│  Day RPL 20.25     Margin 1234.50"

# A market sell, good till cancelled, of a fractional quantity from the form.
key s
wait_for " Order Entry"
key -l TSLA; key Tab; key -l 2.5; key Tab; key Tab
key Tab; key Space; key Tab; key Space
wait_for " MARKET "
key Enter
wait_for "Sent: Order 13 submitted"
key Escape
wait_gone " Order Entry"
wait_received "3|13|"
expected='2 3|13|0|TSLA|STK||0.0|||SMART||USD|||||SELL|2.5|MKT|||GTC||DU555||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0|||'
[[ "$(received "3|13|")" == "$expected" ]] || fail "place-order fields: $(received "3|13|")"
wait_for "Orders (2)"
wait_for "TSLA       SELL    MARKET  2.5     --       --                 PENDING"
# Its status updates: working, a partial fill, then filled.
tws "3|13|Submitted|0|2.5|0|600745657|0|0|7||0|"
wait_for "TSLA       SELL    MARKET  2.5     --       --                 WORKING"
tws "3|13|Submitted|1|1.5|199.9|600745657|0|199.9|7||0|"
wait_for "TSLA       SELL    MARKET  2.5     --       199.90             WORKING"
tws "3|13|Filled|2.5|0|199.96|600745657|0|200|7||0|"
wait_for "TSLA       SELL    MARKET  2.5     --       199.96             FILLED"
expect_in_db "TSLA|SELL|MARKET|FILLED"

# TWS refuses an unknown contract with an error notice alone: the order shows as rejected, and
# the order log keeps the reason.
key b
wait_for " Order Entry"
key -l XXXX; key Tab; key -l 1; key Tab; key -l 5
wait_for "Price 5"
key Enter
wait_for "Sent: Order 14 submitted"
key Escape
wait_gone " Order Entry"
wait_for "XXXX       BUY     LIMIT   1.0     5.00     --                 REJECTED"
expect_in_db '"instrument":"XXXX","status":"REJECTED"'
expect_in_db '"rejectReason":"No security definition has been found for the request"'
# A listed order that TWS rejects keeps the reason through the Inactive status after it.
key b
wait_for " Order Entry"
key -l REJ; key Tab; key -l 2; key Tab; key -l 7
wait_for "Price 7"
key Enter
wait_for "Sent: Order 15 submitted"
key Escape
wait_gone " Order Entry"
wait_for "REJ        BUY     LIMIT   2.0     7.00     --                 REJECTED"
expect_in_db '"status":"REJECTED","finalStatus":null,"side":"BUY","tif":"DAY","legs":null,"issueTime":null,"transactionTime":null,"orderChainId":"15","quantity":2.0,"limitPrice":7.0,"averagePrice":null,"filledQuantity":0.0,"remainingQuantity":2.0,"rejectReason":"Order rejected - reason:YOUR ORDER IS NOT ACCEPTED"'

# Refresh: the positions and the open orders are read again and replace the snapshot's.
polls=$(received "61|1|" | wc -l)
key r
wait_for " Refreshed "
(( $(received "61|1|" | wc -l) > polls )) || fail "the refresh did not fetch the positions"
[[ $(received "16|1|" | wc -l) -eq 2 ]] || fail "the open orders were not fetched again: $(received "16|1|")"
wait_for "Positions (2)"
wait_for "AAPL                            40.0              6040.00                151.00"
wait_for "NVDA                            3.0               300.00                 100.00"
screen | grep -qF "TSLA                            -20.0" && fail "the refresh kept the old short position"
wait_for "GOOG       BUY     LIMIT   10.0    140.25   140.20             FILLED"
wait_for "META       BUY     LIMIT   1.0     500.00   --                 WORKING"
expect_in_db "GOOG|BUY|LIMIT|FILLED"
expect_in_db "META|BUY|LIMIT|WORKING"

# The gateway goes away. The dead session is still held, so c is refused until d.
tws close
wait_for "Stream ended — press d, then c to reconnect"
for line in "[ibkr] order stream thread exited" "[ibkr] P&L stream thread exited" "[ibkr] position polling thread exited"; do
  wait_log "$work/stderr" "$line"
done
# A refresh now fails and keeps the tables, rather than "Refreshed" over empty ones.
key r
wait_for " Refresh error: config error: Failed to fetch positions: the connection to TWS is gone "
wait_for "AAPL                            40.0              6040.00                151.00"
wait_for "META       BUY     LIMIT   1.0     500.00   --                 WORKING"
# An order sent now fails in the form instead of vanishing.
key b
wait_for " Order Entry"
key -l AAPL; key Tab; key -l 1; key Tab; key -l 5
wait_for "Price 5"
key Enter
wait_for "Error: config error: Failed to place order: "
key Escape
wait_gone " Order Entry"
key c
wait_for " Already connected — press d to disconnect "
key d
wait_for " Disconnected "
settle_row 1 " IBKR   press c to connect   DISCONNECTED"
grep -qF "[ibkr] disconnect: setting shutdown flag" "$work/stderr" || fail "no disconnect line"

# Reconnect: client id 9, the configured account chosen though TWS lists it last.
key c
wait_for "Connected to ibkr"
settle_row 1 " ibkr   PAPER  DU222  (3 accounts — a:switch)   CONNECTED"
grep -qF "[ibkr] connecting to 127.0.0.1:$port with client_id=9" "$work/stderr" || fail "no third connect line"
wait_received "71|2|9||"
wait_received "92|" "|DU222||"
wait_for "AAPL                            22.0              3300.00                150.00"
# This back end closes no position from the table, and sends nothing for it.
key x
wait_for " Close error: config error: Use close_symbol_position for AAPL instead "
[[ -z "$(grep '^3 3|' "$work/received.log")" ]] || fail "an order went out for x on a position"

# The picker lists every account; a live one is refused without allow_live.
key a
wait_for " Switch Account"
screen | grep -qF "● DU222 · DU222 · PAPER" || fail "the current account is not marked"
screen | grep -qF "  U999 · U999 · LIVE" || fail "the live account is not listed as LIVE"
key k
key Enter
wait_for " Blocked: U999 is a live account (enable allow_live to trade live) "
screen | grep -qF " Switch Account" || fail "the picker closed after a blocked switch"
[[ -z "$(received "92|" | grep -F "|U999|")" ]] || fail "the P&L subscription moved to a live account"
# A paper account switches; its positions come at once, not with the ten-second poll.
key k
key Enter
settle_row 1 " ibkr   PAPER  DU111  (3 accounts — a:switch)   CONNECTED"
wait_for " Switching to DU111 "
wait_for "MSFT                            11.0              4400.00                400.00" 5000
wait_received "92|" "|DU111||"

key q
wait_for "EXITED rc=0"

# Standard error holds "[ibkr]" lines only, each one the back end's own.
while IFS= read -r line; do
  case "$line" in
    "[ibkr] connecting to 127.0.0.1:$port with client_id="[789] | \
    "[ibkr] connected successfully (server_version=176)" | \
    "[ibkr] order stream thread exited" | "[ibkr] P&L stream thread exited" | \
    "[ibkr] position polling thread exited" | "[ibkr] disconnect: setting shutdown flag" | \
    "[ibkr] failed to fetch positions: "* | \
    "[ibkr] disconnect: client dropped, subscriptions will unblock") ;;
    *) fail "unexpected line on standard error: $line" ;;
  esac
done <"$work/stderr"
echo "PASS"
