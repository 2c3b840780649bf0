#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, with allow_live on: the
# platform sends new account lists while the account picker is open. The cursor keeps the account
# it was moved to: once that account has left the list, Enter sends no switch and says so; after
# the list came back in another order, Enter switches to that account, not to the one now
# standing on the cursor's old row.
#   dxtrade_picker_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_picker_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_picker_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-picker

d1='{"id": "DEMO-PAPER-1", "accountCode": "DEMO1", "paperMoney": true, "currency": "USD"}'
d2='{"id": "DEMO-PAPER-2", "accountCode": "DEMO2", "paperMoney": true, "currency": "USD"}'
live='{"id": "LIVE-9", "accountCode": "LIVE9", "paperMoney": false, "currency": "USD"}'
# One ACCOUNTS push with the first demo account current, once the test script creates FILE.
accounts_on() {  # accounts_on FILE ACCOUNT…
  local file=$1 list
  shift
  list=$(IFS=,; echo "$*")
  printf '{"wait_file": "%s", "timeout": 50}, {"envelope": {"type": "ACCOUNTS", "accountId": "DEMO-PAPER-1", "body": {"currentAccount": %s, "availableAccounts": [%s]}}}' \
    "$file" "$d1" "$list"
}
cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "e2e-Pa55word", "still_quotes": true,
 "push": {"script": [$(accounts_on "$work/shrink" "$d1"),
                     $(accounts_on "$work/restore" "$d1" "$d2"),
                     $(accounts_on "$work/reorder" "$d1" "$live" "$d2")]}}
EOF
start_platform --demo --behaviour "$work/behaviour.json"
write_config
cat >>"$work/config.toml" <<EOF

[account]
allow_live = true
EOF
start_app app "$work/config.toml"
stderr=$work/app.stderr
wait_for " DISCONNECTED"
connect
switches() { requests /api/accounts/switch | wc -l; }
[[ $(switches) == 1 ]] || fail "expected the connect's one switch request: $(requests /api/accounts/switch)"

# The cursor on the second account, which then leaves the list.
key a
wait_for " Switch Account"
wait_for "  DEMO-PAPER-2 · DEMO2 · PAPER"
key j
touch "$work/shrink"
wait_gone "DEMO-PAPER-2 · DEMO2"
key Enter
wait_for " Account DEMO-PAPER-2 is no longer in the list"
wait_for " Switch Account"
key Enter
sleep 0.5
[[ $(switches) == 1 ]] || fail "a switch was sent for an account no longer listed: $(requests /api/accounts/switch)"
key Escape
wait_gone " Switch Account"

# Back to two accounts, the cursor on the second; the live account then arrives on its row.
touch "$work/restore"
wait_for "  (2 accounts — a:switch)"
key a
wait_for "  DEMO-PAPER-2 · DEMO2 · PAPER"
key j
touch "$work/reorder"
wait_for "  LIVE-9 · LIVE9 · LIVE"
key Enter
wait_for " Switching to DEMO-PAPER-2"
wait_request /api/accounts/switch "accountId=DEMO-PAPER-2"
[[ $(requests /api/accounts/switch | tail -n 1) == 'POST /api/accounts/switch?accountId=DEMO-PAPER-2 ' ]] \
  || fail "the switch named another account: $(requests /api/accounts/switch)"
[[ $(switches) == 2 ]] || fail "expected one more switch request: $(requests /api/accounts/switch)"
wait_for "  PAPER  DEMO2  (3 accounts — a:switch)"

key q
wait_for "EXITED rc=0"
echo "PASS"
