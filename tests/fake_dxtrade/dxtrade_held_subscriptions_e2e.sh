#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, with a platform that
# takes the quote subscriptions and never answers them (held for longer than the test): an order
# from the form is still sent and answered at once, and q still quits at once.
#   dxtrade_held_subscriptions_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_held_subscriptions_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_held_subscriptions_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-held-subs

cat >"$work/behaviour.json" <<'EOF'
{"username": "e2e-trader", "password": "e2e-Pa55word",
 "routes": {"PUT /api/instruments/subscribeInstrumentSymbols": {"delay": 50},
            "PUT /api/marketdata": {"delay": 50}}}
EOF
start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
wait_for " DISCONNECTED"
key c
wait_for "Connected to dxtrade" 20000
wait_for "Positions (2)"
# Selecting a position subscribes its quotes: the request reaches the platform, which holds it.
key j; key k
wait_request /api/instruments/subscribeInstrumentSymbols '"instruments":['

# A limit order of the selected AAPL from the form, at the price it fills in from the quote.
key b
wait_for " Order Entry"
wait_for "Symbol AAPL"
key -l 5
key Enter
wait_for "Sent: {\"orderId\": " 3000
wait_request /api/orders/single '"symbol":"AAPL"}],"limitPrice":'
wait_request /api/orders/single '"orderSide":"BUY","orderType":"LIMIT","quantity":5,'
[[ -z "$(requests /api/marketdata)" ]] || fail "a subscription was answered: the platform did not hold it"
key Escape
wait_gone " Order Entry"

# Quitting does not wait out the held subscription.
key q
wait_for "EXITED rc=0" 5000
echo "PASS"
