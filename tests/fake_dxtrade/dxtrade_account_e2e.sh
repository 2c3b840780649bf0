#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, with `account.id` naming
# the platform's second account: the connect switches, closes the first push channel and opens a
# new one, writes the default stock route for the configured account, and the screen and a
# hotkey order then belong to that account.
#   dxtrade_account_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_account_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_account_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-account

cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "e2e-Pa55word",
 "push_connections": [{"log": "$work/push1.jsonl"}, {"log": "$work/push2.jsonl"}],
 "still_quotes": true}
EOF
start_platform --demo --behaviour "$work/behaviour.json"
cat >"$work/config.toml" <<EOF
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$port"
username = "e2e-trader"
password = "e2e-Pa55word"

[account]
id = "DEMO-PAPER-2"

[tui]
refresh_ms = 50
EOF
start_app app "$work/config.toml"
err=$work/app.stderr
wait_for " DISCONNECTED"

key c
wait_for "Connected to dxtrade" 25000
wait_for "  PAPER  DEMO2  (2 accounts — a:switch)"
wait_for "Positions (1)"
wait_row "SPY" "10.0"
wait_for "Orders (0)"
# The connect's own lines, in order, on standard error.
expected=$(cat <<'EOF'
[connect] Account switch: target=DEMO-PAPER-2, current=Some("DEMO-PAPER-1"), needs_new_ws=true
[connect] Pre-drain short locate: 0 destinations, 0 requests
[connect] Post-drain short locate: 0 destinations, 0 requests
[connect] Saved 0 destinations and 0 locates before new WS
[wire/ws-tx] opcode=Close len=0 local_initiated reason=account_switch
[connect] New WS handshake: 0 destinations, 0 requests
[connect] Final short locate: 0 destinations, 0 requests
EOF
)
got=$(sed -E 's/^\[[0-9-]+ [0-9:.]+\] //' "$err" | grep -E '^\[connect\] (Account|Pre-|Post-|Saved|New WS|Final short)|reason=account_switch$')
[[ "$got" == "$expected" ]] || fail "connect lines differ:
$got"
[[ $(grep -c '"event": "handshake"' "$work/push1.jsonl" "$work/push2.jsonl" | cut -d: -f2 | paste -sd+) == "1+1" ]] \
  || fail "expected one handshake on each push channel"
# The route is written once, on the new channel, for the configured account.
wait_log "$work/push2.jsonl" '{"event": "text", "data": "{\"body\":{\"settings\":{\"DEFAULT_ORDER_ROUTE_DEMO-PAPER-2 STOCK\":\"SMART\"}},\"type\":\"SAVE_USER_SETTINGS\"}"}'
grep -qF '"event": "text"' "$work/push1.jsonl" && fail "the first push channel got a message: $(grep -F text "$work/push1.jsonl")"

# A hotkey (Shift+! buys 1 at the ask) on the account's only position goes to that account.
# The platform keeps its quotes still here, so the ask read off the screen is the one traded at.
key j
wait_for "SPY  Bid "
ask=$(screen | grep -o 'SPY  Bid [0-9.]*  Ask [0-9.]*' | head -n 1 | awk '{print $5}')
[[ -n "$ask" ]] || fail "no ask for SPY"
key -l '!'
wait_for " Buy SPY ×1 @ $ask → {\"orderId\": "
wait_row "SPY" "WORKING"
wait_for "Orders (1)"
body=$(requests /api/orders/single | tail -n 1)
[[ "$body" == *'{"accountId":"DEMO-PAPER-2","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"SPY"}],"limitPrice":'* ]] \
  || fail "bad order body: $body"
[[ "$body" == *'"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"gwt-uid-'[1-9][0-9][0-9][0-9]'-6f1d2c3b-4a59-4e87-9b10-aa55cc77ee00","timeInForce":"DAY"}' ]] \
  || fail "bad order body: $body"

key q
wait_for "EXITED rc=0"
echo "PASS"
