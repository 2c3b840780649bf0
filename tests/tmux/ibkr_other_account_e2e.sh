#!/usr/bin/env bash
# The real program in tmux against the scripted fake TWS: one login manages DU111 and DU222 and is
# on DU111. The orders TWS reports for DU222 (in the snapshot, pushed with their statuses, and
# again in a refresh) never show in DU111's orders table, and the order log writes each order
# under its own account.
#   ibkr_other_account_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
set -euo pipefail
bin=${1:?usage: ibkr_other_account_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: ibkr_other_account_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup ibkr-other-account-e2e
stderr=$work/stderr

# An open-order message at server version 176 (order id, symbol, action, quantity, limit price,
# account, status) of a plain day limit order.
open_order() {
  printf '5|%s|265598|%s|STK||0|?||SMART|USD|%s|NMS|%s|%s|LMT|%s|0.0|DAY||%s||0||2001|600745657|0|0|0||||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|%s|' \
    "$1" "$2" "$2" "$3" "$4" "$5" "$6" "$7"
}

cat >"$work/script.json" <<EOF
{"server_version": 176, "lifetime": 60,
 "on_start": ["15|1|DU111,DU222,|", "9|1|1|"],
 "rules": [
  {"when": "17", "reply": ["15|1|DU111,DU222,|"]},
  {"when": "61", "reply": ["62|1|"]},
  {"when": "16", "reply": [
     "$(open_order 11 GOOG BUY 10 140.25 DU111 Submitted)",
     "$(open_order 12 AMZN SELL 4 190 DU222 Submitted)", "53|1|"]},
  {"when": "62", "reply": ["63|1|{2}|DU111|NetLiquidation|100000.00|USD|", "64|1|{2}|"]}
 ]}
EOF
start_tws control

mkdir -p "$work/home"
cat >"$work/config.toml" <<EOF
[broker]
broker_type = "ibkr"
base_url = "http://127.0.0.1:9"
gateway_address = "127.0.0.1:$port"

[account]
id = "DU111"

[tui]
refresh_ms = 50
hotkeys = []
EOF

new_pane "$work/home" 120 30 "$(with_status "$bin --config $work/config.toml 2>$work/stderr")"

no_foreign_order() {  # the screen shows none of DU222's orders
  screen | grep -qE "AMZN|TSLA" && fail "DU222's order is in DU111's orders table ($1)"
  true
}
rows_of() {  # rows_of ORDER-ID: account_id|status of each orders.db row of the order
  sqlite3 "$db" "select account_id || '|' || status from orders where order_id = '$1' order by id" 2>/dev/null
}

wait_for " DISCONNECTED"
key c
wait_for "Connected to ibkr"
settle_row 1 " ibkr   PAPER  DU111  (2 accounts — a:switch)   CONNECTED"
wait_for "Orders (1)"
wait_for "GOOG       BUY     LIMIT   10.0    140.25   --                 WORKING"
no_foreign_order "snapshot"

# TWS pushes DU222's order and a status of it (which names no account), then one of DU111.
tws "$(open_order 30 TSLA SELL 3 250.5 DU222 Submitted)"
tws "3|30|Submitted|1|2|250.5|600745660|0|250.5|2001||0|"
tws "$(open_order 31 NVDA BUY 7 120 DU111 Submitted)"
wait_for "NVDA       BUY     LIMIT   7.0     120.00   --                 WORKING"
wait_for "Orders (2)"
no_foreign_order "pushed"
expect_in_db "DU111|31|"
for _ in $(seq 50); do [[ $(rows_of 30 | wc -l) -ge 2 ]] && break; sleep 0.1; done
[[ "$(rows_of 30)" == $'DU222|WORKING\nDU222|WORKING' ]] || fail "orders.db rows of DU222's order: $(rows_of 30)"

# A refresh lists every account's orders again: DU111's table keeps its own, and the order log
# gets no row of DU222's order under DU111.
key r
wait_for " Refreshed "
[[ $(received "16|1|" | wc -l) -eq 2 ]] || fail "the open orders were not fetched again: $(received "16|1|")"
sleep 0.5
no_foreign_order "refresh"
wait_for "Orders (2)"
[[ -z "$(sqlite3 "$db" "select account_id from orders where order_id = '12' and account_id = 'DU111'")" ]] \
  || fail "DU222's order was logged under DU111"
[[ -z "$(sqlite3 "$db" "select account_id from orders where account_id = 'DU111' and raw_json like '%\"account\":\"DU222\"%'")" ]] \
  || fail "a DU222 order was logged under DU111: $(sqlite3 "$db" "select * from orders")"

key q
wait_for "EXITED rc=0"
echo "PASS"
