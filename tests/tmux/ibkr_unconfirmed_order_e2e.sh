#!/usr/bin/env bash
# The real program in tmux against the scripted fake TWS: the gateway takes an order from the form
# and closes the connection before any status. The screen says the order went, then, when the
# stream ends, that its state is unknown and names it.
#   ibkr_unconfirmed_order_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
set -euo pipefail
bin=${1:?usage: ibkr_unconfirmed_order_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: ibkr_unconfirmed_order_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux /usr/bin/python3
e2e_setup ibkr-unconfirmed-e2e
stderr=$work/stderr

# placeOrder (message 3) is read, then the connection closes: no open order, no status.
cat >"$work/script.json" <<EOF2
{"server_version": 176, "lifetime": 60,
 "on_start": ["15|1|DU555,|", "9|1|1|"],
 "rules": [
  {"when": "17", "reply": ["15|1|DU555,|"]},
  {"when": "61", "reply": ["62|1|"]},
  {"when": "16", "reply": ["53|1|"]},
  {"when": "62", "reply": ["63|1|{2}|DU555|NetLiquidation|100000.00|USD|", "64|1|{2}|"]},
  {"when": "3", "reply": [{"close": true}]}
 ]}
EOF2
start_tws

mkdir -p "$work/home"
cat >"$work/config.toml" <<EOF2
[broker]
broker_type = "ibkr"
base_url = "http://127.0.0.1:9"
gateway_address = "127.0.0.1:$port"

[tui]
refresh_ms = 50
hotkeys = []
EOF2


new_pane "$work/home" 120 30 "$(with_status "$bin --config $work/config.toml 2>$work/stderr")"

wait_for " DISCONNECTED"
key c
wait_for "Connected to ibkr"
key b
wait_for " Order Entry"
key -l MSFT; key Tab; key -l 5; key Tab; key -l 410.5
wait_for "Price 410.5"
key Enter
wait_for "Sent: Order 1 submitted"
key Escape
wait_gone " Order Entry"
wait_for "Stream ended — order 1 state unknown, check TWS; press d, then c to reconnect" 15000
key d
wait_for " DISCONNECTED"
key q
wait_for "EXITED rc=0"
echo "PASS"
