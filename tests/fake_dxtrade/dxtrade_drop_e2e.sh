#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode: the live-account guard
# refuses a push channel whose current account is not a paper account (nothing is written to the
# account's settings and the screen stays disconnected), then a connect to the paper account whose
# TCP connection the platform resets mid-stream: the status asks for a reconnect and the stream
# thread's "[ws/diag]" lines name the reset.
#   dxtrade_drop_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_drop_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_drop_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-drop

# The first push channel reports a live account as the current one (the switch to it answers 200
# and changes nothing); the second is the demo's paper account, reset once the script says so.
cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "e2e-Pa55word",
 "routes": {"POST /api/accounts/switch": {"status": 200, "body": "{}"}},
 "push_connections": [
  {"log": "$work/push1.jsonl",
   "snapshot": [{"text": "36|6f1d2c3b-4a59-4e87-9b10-aa55cc77ee00|"},
                {"envelope": {"type": "ACCOUNTS", "accountId": "LIVE-7", "body": {
                   "availableAccounts": [{"id": "LIVE-7", "accountCode": "L7", "paperMoney": false}],
                   "currentAccount": {"id": "LIVE-7", "accountCode": "L7", "paperMoney": false}}}}]},
  {"log": "$work/push2.jsonl", "script": [{"wait_file": "$work/rst2"}, {"rst": true}]}]}
EOF
start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
err=$work/app.stderr
wait_for " DISCONNECTED"

# 1. The guard refuses the live account; the session never starts.
key c
wait_for " CONNECTING…"
guard="live account guard: account LIVE-7 is not a paper account (paperMoney=Some(false)). Set allow_live = true to trade on live accounts."
wait_for " Connection failed: $guard " 20000
wait_for " DISCONNECTED"
wait_for "  press c to connect"
wait_for "Positions (0)"
wait_log "$work/app.debug.log" "connection failed: $guard"
wait_log "$err" '[connect] Account switch: target=LIVE-7, current=Some("LIVE-7"), needs_new_ws=false'
grep -qF "SAVE_USER_SETTINGS" "$work/push1.jsonl" && fail "the route was written to a refused live account"
[[ -z "$(requests /api/users/settings)" ]] || fail "the route was written to a refused live account over HTTP"
grep -qF "stream START" "$err" && fail "a stream started for a refused live account"

# 2. A connect to the paper account, then a TCP reset from the platform.
connect
touch "$work/rst2"
stream_ended
wait_log "$err" "[ws/diag] DISCONNECT_CAUSE=read_error category=Io/ConnectionReset err="
wait_log "$err" "[ws/diag] DISCONNECT_READ_ERR session_age="
wait_log "$err" "[ws/diag] stream EXIT reason=read_error session_age="
wait_log "$err" "[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/read_error"
wait_log "$work/app.debug.log" "stream ended"

key d
wait_for " Disconnected "
wait_for " DISCONNECTED"
key q
wait_for "EXITED rc=0"
echo "PASS"
