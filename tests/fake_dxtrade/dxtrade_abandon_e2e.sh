#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode: `d` while a connect runs
# abandons it, and a second `c` at once starts another. Only the second connect's session reaches
# the screen; the abandoned one's push channel is closed when its result is dropped.
#   dxtrade_abandon_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_abandon_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_abandon_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-abandon

# One push log per connect: the abandoned connect opens the first channel, the kept one the second.
cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "e2e-Pa55word",
 "push_connections": [{"log": "$work/push1.jsonl"}, {"log": "$work/push2.jsonl"}]}
EOF
start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
wait_for " DISCONNECTED"

key c
wait_for " CONNECTING…"
wait_log "$work/push1.jsonl" '"event": "handshake"' 10000
key d
wait_for " Disconnected "
wait_for " DISCONNECTED"
key c
wait_for " CONNECTING…"
wait_log "$work/push2.jsonl" '"event": "handshake"' 10000
wait_for "Connected to dxtrade" 20000
wait_for "  PAPER  DEMO1  (2 accounts — a:switch)"
# The abandoned connect ends after the kept one started; its session must not replace it.
wait_log "$work/push1.jsonl" '"event": "closed"' 10000
sleep 0.5
wait_for " Connected to dxtrade "
wait_for " CONNECTED"
[[ $(grep -c '^connected to dxtrade$' "$work/app.debug.log") == 1 ]] \
  || fail "more than one session reached the screen: $(cat "$work/app.debug.log")"
[[ $(grep -c 'stream START' "$work/app.stderr") == 1 ]] || fail "the abandoned session's stream started"
# The kept session is live: its quotes move.
key j; key k
wait_for "AAPL  Bid "
first=$(quote_line)
deadline=$(( $(now_ms) + 5000 ))
while [[ "$(quote_line)" == "$first" ]]; do
  (( $(now_ms) < deadline )) || fail "the AAPL quote did not move: $first"
  sleep 0.1
done
grep -qF '"event": "closed"' "$work/push2.jsonl" && fail "the kept session's push channel closed"

key q
wait_for "EXITED rc=0"
echo "PASS"
