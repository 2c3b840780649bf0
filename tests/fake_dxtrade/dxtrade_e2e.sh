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
for tool in tmux sqlite3 /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done
export LC_ALL=C.UTF-8
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvix-dx-e2e.XXXXXX")
T=(tmux -L "kelvix-dx-e2e-$$" -f /dev/null)
server_pid=
holder_pid=
cleanup() {
  set +e
  "${T[@]}" kill-server 2>/dev/null || true
  [[ -n "$holder_pid" ]] && kill "$holder_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  true
  rm -rf "$work"
}
trap cleanup EXIT

password='e2e-Pa55word'
token='e2e-csrf-5d1f9a'
cookie='e2e-jsess-8c2b'
cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "$password", "csrf": "$token", "cookies": {"JSESSIONID": "$cookie"}}
EOF
# The platform stops when its standard input ends: this holder keeps it open until the clean-up.
exec 3< <(exec sleep 120 2>/dev/null)
holder_pid=$!
/usr/bin/python3 "$src/tests/fake_dxtrade/server.py" --demo --lifetime 120 --behaviour "$work/behaviour.json" \
  --record "$work/record.jsonl" <&3 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 400); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
[[ -n "$port" ]] || { echo "FAIL: the fake platform did not start"; cat "$work/server.err"; exit 1; }

mkdir -p "$work/home"
cat >"$work/config.toml" <<EOF
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$port/"
username = "e2e-trader"
password = "$password"

[tui]
refresh_ms = 50
EOF

# now_ms, screen, wait_for and wait_gone on the session "app".
# shellcheck source=../tmux/pane.sh
source "$src/tests/tmux/pane.sh"
wait_row() {  # wait_row A B: a screen line holding both texts
  local deadline=$(( $(now_ms) + 8000 ))
  while (( $(now_ms) < deadline )); do
    screen | grep -F -- "$1" | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for a row with: $1 … $2"; screen; exit 1
}
fail() { echo "FAIL: $*"; screen; exit 1; }
key() { "${T[@]}" send-keys -t app "$@"; }
# The requests the platform got for one path, one JSON line each.
requests() { /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["path"].split("?")[0] == sys.argv[2]:
        print(r["method"], r["path"], r["body"])' "$work/record.jsonl" "$1"; }
wait_request() {  # wait_request PATH TEXT: a request to PATH whose line holds TEXT
  local deadline=$(( $(now_ms) + 5000 ))
  while (( $(now_ms) < deadline )); do
    requests "$1" | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for a request to $1 holding $2"; requests "$1"; screen; exit 1
}

"${T[@]}" new-session -d -s app -x 140 -y 36 -e LC_ALL=C.UTF-8 -e "HOME=$work/home" \
  -e "DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-}" -e "ASAN_OPTIONS=${ASAN_OPTIONS:-}" \
  "$bin --config $work/config.toml --debug-log $work/debug.log 2>$work/stderr; echo EXITED rc=\$?; sleep 30"
"${T[@]}" set-option -t app remain-on-exit on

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
db="$work/home/.local/share/kelvix/orders.db"
in_db() {
  local deadline=$(( $(now_ms) + 5000 ))
  while (( $(now_ms) < deadline )); do
    sqlite3 "$db" "select * from orders" 2>/dev/null | grep -F -- "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
in_db "TSLA" "WORKING" || fail "orders.db lacks the TSLA order: $(sqlite3 "$db" "select * from orders" 2>&1 | cut -c1-160)"
in_db "AAPL" "CANCELED" || fail "orders.db lacks the cancelled AAPL order"

key q
wait_for "EXITED rc=0"

# Nothing the program wrote holds a secret (the wire log masks them).
grep -qF "[wire/http-tx]" "$work/stderr" || fail "no wire log in the program's standard error"
[[ -s "$work/debug.log" ]] || fail "no debug log"
for secret in "$password" "$token" "$cookie"; do
  if grep -rqF -- "$secret" "$work/stderr" "$work/debug.log" "$work/home" "$work/config.toml"; then
    fail "a secret reached the program's output: $secret"
  fi
done
echo "PASS"
