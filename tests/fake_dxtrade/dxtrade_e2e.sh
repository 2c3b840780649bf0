#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform in its demo mode: connect (the login
# moved from the file into the secret store first), an order from the form and one from a hotkey
# priced off the moving quote, a cancel, a position closed, an account switch from the picker
# (the new account's metrics on screen), the order log, and no secret in anything the program wrote.
#   dxtrade_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup dx-e2e

password='e2e-Pa55word'
token='e2e-csrf-5d1f9a'
cookie='e2e-jsess-8c2b'
cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "$password", "csrf": "$token", "cookies": {"JSESSIONID": "$cookie"}}
EOF
lifetime=120 start_platform --demo --behaviour "$work/behaviour.json"
cat >"$work/config.toml" <<EOF
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$port/"
username = "e2e-trader"
password = "$password"

[tui]
refresh_ms = 50
EOF

start_app app "$work/config.toml" 140

wait_for " DISCONNECTED"
grep -qF "$password" "$work/config.toml" && fail "the password stayed in the configuration file"
key c
wait_for "Connected to dxtrade" 20000
wait_for "DEMO1"
wait_for "Positions (2)"
wait_row "AAPL" "100.0"
wait_row "NVDA" "WORKING"
wait_request /api/auth/login "\"password\":\"$password\",\"username\":\"e2e-trader\""

# An order from the form.
key b
wait_for " Order Entry"
key -l TSLA; key Tab; key -l 5; key Tab
wait_for "TSLA  Bid "  # the form fills the price from the ask once the quote is in
price=$(screen | grep -o 'Price [0-9.]*' | head -n 1 | cut -d' ' -f2)
[[ -n "$price" ]] || fail "no price in the form"
# The request writes the shortest form that reads back the same: 247.60 goes out as 247.6.
[[ "$price" == *.* ]] && price=$(sed -E 's/0+$//; s/\.$/.0/' <<<"$price")
key Enter
wait_for "Sent: {\"orderId\": "
key Escape
wait_gone " Order Entry"
wait_request /api/prospectiveMetrics/orders/single "\"limitPrice\":$price"
wait_request /api/orders/single "{\"accountId\":\"DEMO-PAPER-1\",\"additionalParameters\":{\"DXBRO_ROUTING\":\"SMART\"},\"legs\":[{\"positionEffect\":\"OPENING\",\"ratioQuantity\":1,\"symbol\":\"TSLA\"}],\"limitPrice\":$price,\"orderSide\":\"BUY\",\"orderType\":\"LIMIT\",\"quantity\":5,"
wait_row "TSLA" "WORKING"

# A hotkey: Shift+! buys 1 of the active symbol (the selected position, AAPL) at the ask.
key j; key k
wait_for "AAPL  Bid "
key -l '!'
wait_request /api/orders/single '"symbol":"AAPL"}],"limitPrice":'
wait_request /api/orders/single '"quantity":1,'
wait_for "Orders (3)"

# Cancel the newest order from the orders table.
key Tab
wait_for "Orders (3) — Tab:switch"
key x
wait_row "CANCELED" "AAPL"
wait_request /api/orders/cancel "accountId=DEMO-PAPER-1&orderChainId="

# Close the AAPL position.
key Tab
wait_for "Positions (2) — Tab:switch"
key x
wait_for "Positions (1)"
wait_request /api/positions/close '"positionCode":"P-AAPL","symbol":"AAPL"'

# Switch to the second account from the picker: its own lists and metrics follow.
wait_for "Equity 100000.00     BP 324938.00"
key a
wait_for " Switch Account"
key j
key Enter
wait_for "DEMO2"
wait_row "SPY" "10.0"
wait_for "Equity 25000.00     BP 19400.00     Open P&L 3.50"
wait_request /api/accounts/switch "accountId=DEMO-PAPER-2"

# The order log holds the orders of every order event.
in_db "TSLA" "WORKING" || fail "orders.db lacks the TSLA order: $(sqlite3 "$db" "select * from orders" 2>&1 | cut -c1-160)"
in_db "AAPL" "CANCELED" || fail "orders.db lacks the cancelled AAPL order"

key q
wait_for "EXITED rc=0"

# Nothing the program wrote holds a secret (the wire log masks them).
grep -qF "[wire/http-tx]" "$work/app.stderr" || fail "no wire log in the program's standard error"
[[ -s "$work/app.debug.log" ]] || fail "no debug log"
for secret in "$password" "$token" "$cookie"; do
  if grep -rqF -- "$secret" "$work/app.stderr" "$work/app.debug.log" "$work/home" "$work/config.toml"; then
    fail "a secret reached the program's output: $secret"
  fi
done
echo "PASS"
