#!/usr/bin/env bash
# The real program in tmux against the scripted fake TWS: connect to two paper accounts, the
# header, positions and metrics, limit orders from the form (the exact place-order fields TWS
# receives), their status updates in the orders table and orders.db, a cancel and a refused
# cancel, a hotkey, an account switch that moves the P&L subscription, a dropped gateway, d, the
# live-account guard on the next connect, and q.
#   ibkr_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
set -euo pipefail
bin=${1:?usage: ibkr_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: ibkr_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup ibkr-e2e
stderr=$work/stderr

# The fake answers a placeOrder with the open order and a Submitted status built from the
# order's own fields ({N} is field N of the received message); order 3's cancel is refused.
oo='5|{1}|265598|{3}|STK||0|?||SMART|USD|{3}|NMS|{16}|{17}|{18}|{19}|0.0|{21}||{23}||0||2001|600745657|0|0|0||||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|Submitted|'
cat >"$work/script.json" <<EOF
{"server_version": 176, "lifetime": 120,
 "on_start": ["15|1|DU111,DU222,|", "9|1|1|", "4|2|-1|2104|Market data farm connection is OK:usfarm||"],
 "rules": [
  {"when": "17", "conn": 2, "reply": ["15|1|U123,|"]},
  {"when": "17", "reply": ["15|1|DU111,DU222,|"]},
  {"when": "61", "reply": ["61|3|DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150.5|",
                           "61|3|DU222|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|7|200|", "62|1|"]},
  {"when": "16", "reply": ["53|1|"]},
  {"when": "62", "reply": ["63|1|{2}|DU111|NetLiquidation|100000.00|USD|", "63|1|{2}|DU111|EquityWithLoanValue|99000|USD|",
                           "63|1|{2}|DU111|BuyingPower|400000|USD|", "63|1|{2}|DU111|AvailableFunds|25000|USD|", "64|1|{2}|"]},
  {"when": "3", "reply": ["$oo", "3|{1}|Submitted|0|{17}|0|600745657|0|0|2001||0|"]},
  {"when": "4", "fields": {"2": "3"}, "reply": ["4|2|3|10148|OrderId 3 that needs to be cancelled cannot be cancelled, state: Filled.||"]},
  {"when": "4", "reply": ["3|{2}|PendingCancel|0|2|0|600745657|0|0|2001||0|", "3|{2}|Cancelled|0|2|0|600745657|0|0|2001||0|",
                          "4|2|{2}|202|Order Canceled - reason:||"]}
 ]}
EOF
start_tws control

mkdir -p "$work/home"
cat >"$work/config.toml" <<EOF
[broker]
broker_type = "ibkr"
base_url = "http://127.0.0.1:9"
gateway_address = "127.0.0.1:$port"

[tui]
refresh_ms = 50
EOF

new_pane "$work/home" 120 30 "$(with_status "$bin --config $work/config.toml 2>$work/stderr")"

wait_for " DISCONNECTED"
key c
wait_for "PAPER  DU111  (2 accounts — a:switch)   CONNECTED"
wait_for "Positions (1)"
wait_for "AAPL                            100.0             15050.00               150.50"
wait_for "Equity 99000.00     BP 400000.00"
wait_received "71|2|2001||"
grep -qF "[ibkr] connecting to 127.0.0.1:$port with client_id=2001" "$work/stderr" || fail "no connect line"

# P&L: an update re-reads the summary; the unset realized figure stays off the screen.
pnl_id=$(received "92|" | head -n 1 | cut -d'|' -f2)
[[ "$(received "92|" | head -n 1)" == "1 92|$pnl_id|DU111||" ]] || fail "P&L subscription: $(received "92|")"
tws "94|$pnl_id|-125.5|300.25|1.7976931348623157E308|"
wait_for "Open P&L 300.25"
screen | grep -qF "1.79769" && fail "the unset sentinel reached the screen"

# Three limit orders from the form; TWS receives IB's own field layout.
order_form MSFT 5 410.5
wait_for "Sent: Order 1 submitted"
key Escape
wait_gone " Order Entry"
wait_received "3|1|"
expected='1 3|1|0|MSFT|STK||0.0|||SMART||USD|||||BUY|5|LMT|410.5||DAY||DU111||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0|||'
[[ "$(received "3|1|")" == "$expected" ]] || fail "place-order fields: $(received "3|1|")"
order_form IBM 2 180
wait_for "Sent: Order 2 submitted"
key Escape
wait_gone " Order Entry"
order_form NVDA 1 100
wait_for "Sent: Order 3 submitted"
key Escape
wait_gone " Order Entry"
wait_for "Orders (3)"
wait_for "MSFT       BUY     LIMIT   5.0     410.50   --                 WORKING"

# A fill arrives on the order stream.
tws "3|1|Filled|5|0|410.25|600745657|0|410.25|2001||0|"
wait_for "MSFT       BUY     LIMIT   5.0     410.50   410.25             FILLED"

# The orders table lists the newest first: NVDA (3, refused), IBM (2), MSFT (1).
key Tab
wait_for "Orders (3) — Tab:switch"
key x
wait_for "Cancel error: config error: Cancel rejected: 10148 OrderId 3"
wait_received "4|1|3||"
key j
key x
wait_for "IBM        BUY     LIMIT   2.0     180.00   --                 CANCELLED"
wait_received "4|1|2||"

# A limit hotkey needs a quote, and this back end requests no market data.
key '!'
wait_for "No quote for IBM — press r"
[[ -z "$(received "3|4|")" ]] || fail "the hotkey placed an order without a quote"

# The order log has every state of every order.
for row in "MSFT|BUY|LIMIT|FILLED" "IBM|BUY|LIMIT|CANCELLED" "NVDA|BUY|LIMIT|WORKING"; do
  expect_in_db "$row"
done

# Account switch: the header, the positions of the new account and the P&L subscription move.
key a
wait_for " Switch Account"
key j
key Enter
wait_for "PAPER  DU222  (2 accounts — a:switch)"
wait_received "92|" "|DU222||"
wait_received "93|$pnl_id|"
wait_for "TSLA                            7.0               1400.00                200.00" 15000

# The gateway goes away: every stream ends and the screen says so.
tws close
wait_for "Stream ended — press d, then c to reconnect"
key d
wait_for " DISCONNECTED"
grep -qF "[ibkr] disconnect: setting shutdown flag" "$work/stderr" || fail "no disconnect line"

# The next connect (client id 2002) gets a live account and refuses it.
key c
wait_for "Connection failed: live account guard: account U123 is not a paper account (paperMoney=Some(false))"
wait_received "71|2|2002||"

key q
wait_for "EXITED rc=0"
echo "PASS"
