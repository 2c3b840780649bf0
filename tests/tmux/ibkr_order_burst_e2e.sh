#!/usr/bin/env bash
# The real program in tmux against the scripted fake TWS: two new orders that the gateway pushes
# back to back, while the screen waits a whole refresh, both reach the orders table next to the
# snapshot's orders, and orders.db.
#   ibkr_order_burst_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
set -euo pipefail
bin=${1:?usage: ibkr_order_burst_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: ibkr_order_burst_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup ibkr-burst-e2e
stderr=$work/stderr

# An open-order message at server version 176 (order id, symbol, action, quantity, limit price,
# status); the rest of its fields are those of a plain day limit order of account DU555.
open_order() {
  printf '5|%s|265598|%s|STK||0|?||SMART|USD|%s|NMS|%s|%s|LMT|%s|0.0|DAY||DU555||0||2001|600745657|0|0|0||||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|%s|' \
    "$1" "$2" "$2" "$3" "$4" "$5" "$6"
}

cat >"$work/script.json" <<EOF
{"server_version": 176, "lifetime": 60,
 "on_start": ["15|1|DU555,|", "9|1|1|"],
 "rules": [
  {"when": "17", "reply": ["15|1|DU555,|"]},
  {"when": "61", "reply": ["62|1|"]},
  {"when": "16", "reply": [
     "$(open_order 11 GOOG BUY 10 140.25 Submitted)",
     "$(open_order 12 AMZN SELL 4 190 PreSubmitted)", "53|1|"]},
  {"when": "62", "reply": ["63|1|{2}|DU555|NetLiquidation|100000.00|USD|", "64|1|{2}|"]}
 ]}
EOF
start_tws control

# A long refresh: the program sleeps a whole second between passes, so both orders of the burst
# are waiting for the same pass.
mkdir -p "$work/home"
cat >"$work/config.toml" <<EOF
[broker]
broker_type = "ibkr"
base_url = "http://127.0.0.1:9"
gateway_address = "127.0.0.1:$port"

[tui]
refresh_ms = 1000
hotkeys = []
EOF


new_pane "$work/home" 120 30 "$(with_status "$bin --config $work/config.toml 2>$work/stderr")"

wait_for " DISCONNECTED"
"${T[@]}" send-keys -t app c
wait_for "Connected to ibkr"
wait_for "Orders (2)"
wait_for "GOOG       BUY     LIMIT   10.0    140.25   --                 WORKING"
wait_for "AMZN       SELL    LIMIT   4.0     190.00   --                 PENDING"

# Two new orders in one write: the gateway sends both at once.
printf '%s\n%s\n' "$(open_order 21 TSLA SELL 3 250.5 Submitted)" "$(open_order 22 NVDA BUY 7 120 Submitted)" \
  >>"$work/control"
expect_in_db "NVDA|BUY|LIMIT|WORKING"
expect_in_db "TSLA|SELL|LIMIT|WORKING"
wait_for "Orders (4)"
wait_for "TSLA       SELL    LIMIT   3.0     250.50   --                 WORKING"
wait_for "NVDA       BUY     LIMIT   7.0     120.00   --                 WORKING"
screen | grep -qF "GOOG       BUY     LIMIT   10.0    140.25" || fail "a snapshot order left the table"
screen | grep -qF "AMZN       SELL    LIMIT   4.0     190.00" || fail "a snapshot order left the table"

"${T[@]}" send-keys -t app q
wait_for "EXITED rc=0"
echo "PASS"
