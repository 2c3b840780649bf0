#!/usr/bin/env bash
# The real program in tmux against the scripted fake TWS: the orders TWS lists at connect. A
# gateway that refuses the client with an error in place of its version reply shows its code and
# text. Then TWS says next valid id 1 while it lists orders 1 (AAPL) and 2 (TSLA): a new order
# goes out with id 3, the AAPL row stays when TWS sends it again, and x on it cancels order 1. A
# partial fill of TSLA that comes during the connect and a later fill, both without a new open
# order, change its row and reach orders.db; a status of an order nobody listed is dropped, with
# a debug line. After d and c (a new client id, TWS counting from 1 again and listing this
# program's own order 3) the next order takes id 4.
#   ibkr_listed_orders_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
set -euo pipefail
bin=${1:?usage: ibkr_listed_orders_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: ibkr_listed_orders_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup ibkr-listed-orders-e2e
stderr=$work/stderr

# An open-order message at server version 176; {N} is field N of the placeOrder it answers
# (1 order id, 3 symbol, 16 action, 17 quantity, 18 type, 19 limit, 21 tif, 23 account) and
# {S} the order state's status.
oo='5|{1}|265598|{3}|STK||0|?||SMART|USD|{3}|NMS|{16}|{17}|{18}|{19}|0.0|{21}||{23}||0||2001|600745657|0|0|0||||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|{S}|'
open_order() {  # open_order ID SYMBOL ACTION QTY LIMIT TIF STATUS: a literal limit order of DU111
  local s=$oo
  s=${s//\{1\}/$1}; s=${s//\{3\}/$2}; s=${s//\{16\}/$3}; s=${s//\{17\}/$4}; s=${s//\{18\}/LMT}
  s=${s//\{19\}/$5}; s=${s//\{21\}/$6}; s=${s//\{23\}/DU111}; s=${s//\{S\}/$7}
  printf '%s' "$s"
}
placed=${oo//\{S\}/Submitted}
aapl=$(open_order 1 AAPL SELL 10 190 GTC Submitted)
tsla=$(open_order 2 TSLA BUY 5 250 DAY Submitted)

# Connection 1: refused before the version reply. Connection 2: next valid id 1 under the
# listed orders 1 and 2, and a partial fill of order 2 right after the listing. Connection 3:
# next valid id 1 again, and the listing holds order 3 placed on connection 2.
cat >"$work/script.json" <<EOF
{"server_version": 176, "lifetime": 120,
 "pre_version_conn": {"1": ["4|2|-1|503|The TWS is out of date and must be upgraded.|", {"close": true}]},
 "on_start": ["15|1|DU111,|", "9|1|1|", "4|2|-1|2104|Market data farm connection is OK:usfarm||"],
 "rules": [
  {"when": "17", "reply": ["15|1|DU111,|"]},
  {"when": "61", "reply": ["62|1|"]},
  {"when": "16", "conn": 2, "reply": ["3|1|Submitted|0|10|0|600745601|0|0|2001||0|", "$aapl",
     "3|2|Submitted|0|5|0|600745602|0|0|2001||0|", "$tsla", "53|1|",
     "3|2|Submitted|2|3|249.9|600745602|0|249.9|2001||0|"]},
  {"when": "16", "conn": 3, "reply": ["$(open_order 3 MSFT BUY 5 410.5 DAY Submitted)", "53|1|"]},
  {"when": "62", "reply": ["63|1|{2}|DU111|NetLiquidation|100000.00|USD|", "64|1|{2}|"]},
  {"when": "3", "reply": ["$placed", "3|{1}|Submitted|0|{17}|0|600745657|0|0|2001||0|"]},
  {"when": "4", "reply": ["3|{2}|PendingCancel|0|10|0|600745601|0|0|2001||0|", "3|{2}|Cancelled|0|10|0|600745601|0|0|2001||0|",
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
hotkeys = []
EOF

rows_of() {  # rows_of ORDER-ID: instrument|status|filled of each orders.db row of the order
  sqlite3 "$db" "select instrument || '|' || status || '|' || ifnull(filled_quantity, '') from orders where order_id = '$1' order by id" 2>/dev/null
}
wait_rows() {  # wait_rows ORDER-ID ROWS: the order's orders.db rows are exactly ROWS
  local deadline=$(( $(now_ms) + 5000 ))
  while (( $(now_ms) < deadline )); do
    [[ "$(rows_of "$1")" == "$2" ]] && return 0
    sleep 0.1
  done
  fail "orders.db rows of order $1: [$(rows_of "$1")], expected [$2]"
}

# With KELVIX_DEBUG the dropped status is written to standard error.
new_pane "$work/home" 120 30 "$(with_status "KELVIX_DEBUG=1 $bin --config $work/config.toml 2>$work/stderr")"

wait_for " DISCONNECTED"
# The refusal: the gateway's code and text, where it would otherwise read "failed to fill whole buffer".
key c
wait_for " Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:$port"
"${T[@]}" resize-window -t app -x 400  # the whole status line, past the version at the right
wait_for " Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:$port (client_id=2001): TWS refused the connection: [503] The TWS is out of date and must be upgraded.   "
"${T[@]}" resize-window -t app -x 120
screen | grep -qF "fill whole buffer" && fail "the refusal's reason was lost"
wait_received "API v100..176"

key c
wait_for "Connected to ibkr"
wait_received "71|2|2002||"
wait_for "Orders (2)"
wait_for "AAPL       SELL    LIMIT   10.0    190.00   --                 WORKING"
# The partial fill that came during the connect, on an order only the listing named.
wait_for "TSLA       BUY     LIMIT   5.0     250.00   249.90             WORKING"
wait_rows 2 $'TSLA|WORKING|0.0\nTSLA|WORKING|2.0'

# A new order: TWS's next valid id is 1, but 1 and 2 are taken.
order_form MSFT 5 410.5
wait_for "Sent: Order 3 submitted"
key Escape
wait_gone " Order Entry"
wait_received "3|3|0|MSFT|"
[[ -z "$(received "3|1|0|")$(received "3|2|0|")" ]] || fail "an order went out under a listed id: $(received "3|")"
wait_for "Orders (3)"
wait_for "MSFT       BUY     LIMIT   5.0     410.50   --                 WORKING"
wait_for "AAPL       SELL    LIMIT   10.0    190.00   --                 WORKING"
# TWS sends AAPL again: its row stays one row of its own.
tws "$aapl"
sleep 0.3
wait_for "Orders (3)"
[[ $(screen | grep -cF "AAPL       SELL    LIMIT   10.0    190.00   --                 WORKING") -eq 1 ]] \
  || fail "the AAPL row is not there once"
screen | grep -qF "MSFT       BUY     LIMIT   5.0     410.50   --                 WORKING" || fail "the MSFT row went"

# x on the AAPL row cancels order 1, AAPL's own. The newest row is on top; the selected row's
# symbol becomes the active one.
key Tab
wait_for "Orders (3) — Tab:switch"
wait_for "  MSFT  no quote"
key j
wait_for "  TSLA  no quote"
key j
wait_for "  AAPL  no quote"
key x
wait_for "AAPL       SELL    LIMIT   10.0    190.00   --                 CANCELLED"
wait_received "4|1|1||"
[[ "$(received "4|")" == "2 4|1|1||" ]] || fail "cancel requests: $(received "4|")"
wait_for "MSFT       BUY     LIMIT   5.0     410.50   --                 WORKING"

# A fill of TSLA, order 2 of the listing, with no open order before it.
tws "3|2|Filled|5|0|249.95|600745602|0|250|2001||0|"
wait_for "TSLA       BUY     LIMIT   5.0     250.00   249.95             FILLED"
wait_rows 2 $'TSLA|WORKING|0.0\nTSLA|WORKING|2.0\nTSLA|FILLED|5.0'
# A status of an order nobody listed changes nothing and goes to the debug output.
tws "3|77|Filled|1|0|5|600745677|0|5|2001||0|"
wait_log "$work/stderr" "[ibkr] order status Filled for unlisted order 77 dropped"
wait_for "Orders (3)"
[[ -z "$(rows_of 77)" ]] || fail "the unlisted order was logged: $(rows_of 77)"

# d, then c: client id 2003, TWS counts from 1 again and lists order 3 from before.
key d
wait_for " DISCONNECTED"
key c
wait_for "Connected to ibkr"
wait_received "71|2|2003||"
order_form NVDA 1 100
wait_for "Sent: Order 4 submitted"
key Escape
wait_gone " Order Entry"
wait_received "3|4|0|NVDA|"

key q
wait_for "EXITED rc=0"
echo "PASS"
