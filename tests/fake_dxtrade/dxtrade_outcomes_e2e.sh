#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, which carries out an
# order, a cancel or a close and then drops the connection without answering, answers an order
# with a redirect to its start page (an ended session) or with a gateway's 502: each key sends its
# request once (what the platform received, what orders.db holds), an answer that did not come
# reads as an unknown outcome, a redirect as an ended session with no byte of the page on screen.
# The login's answer names its new session cookie in its body and hands out a fresh token in a
# header: neither reaches the program's standard error.
#   dxtrade_outcomes_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_outcomes_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_outcomes_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup dx-outcomes

session_cookie='e2e-dxs-31c7a9'
fresh_token='e2e-hdr-tok-77e2'
page='<!DOCTYPE html><html><head><meta name=\"csrf\" content=\"page-tok-5b90\"><title>Login</title></head></html>'
dropped='{"work": true, "drop": true}'
# Each request of a path takes the next entry; past the list the demo answers as usual.
cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "e2e-Pa55word",
 "routes": {
  "POST /api/auth/login": {"status": 200,
    "body": "{\"loginInfoTO\":{\"successful\":true},\"session\":\"$session_cookie\"}",
    "headers": [["Set-Cookie", "DXSESSION=$session_cookie; Path=/; HttpOnly"], ["X-CSRF-Token", "$fresh_token"]]},
  "POST /api/orders/single": [$dropped, $dropped,
    {"status": 302, "content_type": "text/html", "body": "$page", "headers": [["Location", "/"]]},
    {"work": true, "status": 502, "content_type": "text/html", "body": "<html>502 Bad Gateway</html>"}],
  "DELETE /api/orders/cancel": [$dropped],
  "POST /api/positions/close": [$dropped]}}
EOF
lifetime=120 start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
stderr=$work/app.stderr
wait_for " DISCONNECTED"
connect

order_posts() { requests /api/orders/single | grep -c '^POST' || true; }
expect_count() {  # expect_count WHAT GOT WANTED
  [[ "$2" == "$3" ]] || fail "$1: $2 requests, expected $3: $(requests "${4:-/api/orders/single}")"
}
unknown() { printf '%s state unknown (%s) — check the %s before sending again' "$@"; }

# 1. A hotkey whose order the platform placed before it dropped the connection: one request, one
#    order, and the screen says the outcome is unknown.
key -l '!'
wait_for "Buy error: HTTP error: $(unknown Order 'connection closed before the answer' 'orders table')"
wait_row "AAPL" "WORKING"
wait_for "Orders (2)"
expect_count "one hotkey" "$(order_posts)" 1

# 2. The order form (the selected position's symbol, priced off the ask), the same way. The form
#    is narrower than the text: its start is what it shows.
key b
wait_for " Order Entry"
key -l 5
wait_for "Qty 5"
key Enter
wait_for "Error: HTTP error: Order state unknown (connection closed before the answer)"
expect_count "one Enter in the form" "$(order_posts)" 2
key Escape
wait_gone " Order Entry"
wait_row "5.0" "WORKING"
wait_for "Orders (3)"

# 3. The session ended: the order is answered with a redirect to the start page, which is not
#    followed; no byte of the page reaches the screen.
key -l '!'
wait_for "Buy error: HTTP error: Session ended — press d, then c to log in again"
expect_count "a redirected order" "$(order_posts)" 3
expect_count "the start page" "$(requests / | grep -c '^GET' || true)" 1 /
screen | grep -qiE "DOCTYPE|page-tok|Login</" && fail "the start page reached the screen"

# 4. A gateway's 502: the platform behind it placed the order; the screen does not say rejected.
key -l '!'
wait_for "Buy error: HTTP error: $(unknown Order 'HTTP 502 Bad Gateway' 'orders table')"
screen | grep -qF "Order rejected" && fail "a 502 read as a rejection"
expect_count "an order answered 502" "$(order_posts)" 4
wait_for "Orders (4)"

# 5. A cancel the platform carried out before it dropped the connection.
key Tab
wait_for "Orders (4) — Tab:switch"
key x
wait_for "Cancel error: HTTP error: $(unknown Cancel 'connection closed before the answer' 'orders table')"
wait_row "CANCELED" "AAPL"
expect_count "one cancel" "$(requests /api/orders/cancel | grep -c '^DELETE' || true)" 1 /api/orders/cancel

# 6. The platform answers as usual again; then a close it carried out before it dropped the
#    connection.
key Tab
wait_for "Positions (2) — Tab:switch"
key -l '!'
wait_for "Buy AAPL ×1 @ "
wait_for '→ {"orderId": 1003'
expect_count "the answered order" "$(order_posts)" 5
key x
wait_for "Close error: HTTP error: $(unknown Close 'connection closed before the answer' 'positions table')"
wait_for "Positions (1)"
expect_count "one close" "$(requests /api/positions/close | grep -c '^POST' || true)" 1 /api/positions/close

# The order log holds the orders the platform placed, each once: 1000 to 1003 (1002 cancelled),
# and the demo's own 900.
in_db "1003" "AAPL" || fail "orders.db lacks the answered order"
in_db "1002" "CANCELED" || fail "orders.db lacks the cancelled order"
ids=$(sqlite3 "$db" "select distinct order_id from orders order by order_id" | tr '\n' ' ')
[[ "$ids" == "1000 1001 1002 1003 900 " ]] || fail "orders.db holds the orders [$ids]"
key q
wait_for "EXITED rc=0"

# The login's own line masks the cookie its body names and the token its header hands out, and
# so does every later line.
grep -qF '\"session\":\"<masked>\"' "$stderr" || fail "the login's line does not show the masked session"
grep -qF 'x-csrf-token="<masked>"' "$stderr" || fail "the login's line does not show the masked token header"
for secret in "$session_cookie" "$fresh_token" page-tok-5b90 e2e-Pa55word; do
  grep -qF -- "$secret" "$stderr" "$work/app.debug.log" && fail "a secret reached the program's output: $secret"
done
echo "PASS"
