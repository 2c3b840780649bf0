#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, where the platform
# refuses every account switch (it checks a CSRF token its start page never handed out): the
# connect's switch to the account that already is current is refused and the connect goes on; an
# order the platform then refuses shows its error, and a switch to the other account from the
# picker shows the refusal and keeps the account.
#   dxtrade_switch_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_switch_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_switch_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-switch

cat >"$work/behaviour.json" <<'EOF'
{"username": "e2e-trader", "password": "e2e-Pa55word", "csrf": "",
 "routes": {"POST /api/accounts/switch": {"status": 403, "body": "{\"message\": \"Invalid CSRF token\"}"},
            "POST /api/orders/single": {"status": 422, "body": "{\"message\": \"Insufficient buying power\"}"}}}
EOF
start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
err=$work/app.stderr
wait_for " DISCONNECTED"

connect
grep -qF '[auth] switch_account got 403 for account DEMO-PAPER-1: {"message": "Invalid CSRF token"}' "$err" \
  || fail "no refused-switch line: $(grep -F '[auth]' "$err")"
grep -qF '[connect] Account switch: target=DEMO-PAPER-1, current=Some("DEMO-PAPER-1"), needs_new_ws=false' "$err" \
  || fail "no account-switch line: $(grep -F '[connect]' "$err")"
[[ $(requests /api/accounts/switch) == 'POST /api/accounts/switch?accountId=DEMO-PAPER-1 ' ]] \
  || fail "expected one switch request: $(requests /api/accounts/switch)"

# A hotkey (Shift+! buys 1 of the selected AAPL at the ask): the platform refuses the order.
key -l '!'
wait_for ' Buy error: HTTP error: Order rejected: HTTP 422 {"message": "Insufficient buying power"}'
[[ $(requests /api/orders/single) == *'{"accountId":"DEMO-PAPER-1",'*'"symbol":"AAPL"}]'* ]] \
  || fail "bad order request: $(requests /api/orders/single)"

# The trader's own switch to the other account: refused, the screen stays on the first account.
key a
wait_for " Switch Account"
key j
key Enter
wait_for ' Switch error: HTTP error: Switch rejected: HTTP 403 {"message": "Invalid CSRF token"}'
wait_for "  PAPER  DEMO1  (2 accounts — a:switch)"
wait_for "Positions (2)"

key q
wait_for "EXITED rc=0"
echo "PASS"
