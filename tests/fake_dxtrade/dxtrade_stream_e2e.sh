#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, over the life of the
# push channel: the header and status after a connect, quotes that move, a ping answered, `d`
# back to the disconnected screen (the stream thread then notices the dropped receiver), a server
# Close mid-stream (the status asks for a reconnect, the screen stops moving), and
# the "[ws/diag]" lines each of those endings writes to the program's standard error.
# dxtrade_drop_e2e.sh has the TCP reset and the live-account guard.
#   dxtrade_stream_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_stream_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_stream_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-stream

# One push connection per connect; each waits for the script's go-ahead before its next step.
cat >"$work/behaviour.json" <<EOF
{"username": "e2e-trader", "password": "e2e-Pa55word",
 "push_connections": [
  {"log": "$work/push1.jsonl",
   "script": [{"wait_file": "$work/ping1"}, {"ping": "e2e-ping-1"}, {"wait_pong": 3}]},
  {"log": "$work/push2.jsonl", "script": [{"wait_file": "$work/close2"}, {"close": 1000, "reason": "bye"}]}]}
EOF
start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
err=$work/app.stderr
wait_for " DISCONNECTED"
wait_for "  press c to connect"
wait_for " c:connect  Esc:config  q:quit"

# 1. Connect: the header, the status, the tables, and quotes that move twice a second.
connect
first=$(quote_line)
[[ -n "$first" ]] || fail "no quote for AAPL"
deadline=$(( $(now_ms) + 5000 ))
while [[ "$(quote_line)" == "$first" ]]; do
  (( $(now_ms) < deadline )) || fail "the AAPL quote did not move: $first"
  sleep 0.1
done
wait_log "$err" "[ws/diag] stream START keepalive_secs=DISABLED http_refresh_secs=DISABLED periodic_log_secs=30"
wait_log "$err" "[ws/diag] persisted session saved"
key c
wait_for " Already connected — press d to disconnect "
# A ping from the platform is answered with the same payload and counted.
touch "$work/ping1"
wait_log "$work/push1.jsonl" '{"event": "pong", "data": "e2e-ping-1"}'
wait_log "$err" "[ws/diag] WS_PING received ping#1 session_age="
grep -F "[ws/diag] WS_PING received ping#1 " "$err" | grep -qE 'session_age=[0-9]+s pong_sent=true$' \
  || fail "bad WS_PING line: $(grep -F WS_PING "$err")"

# 2. `d`: back to the disconnected screen; the stream thread ends at its next event.
key d
wait_for " Disconnected "
wait_for " DISCONNECTED"
wait_for "  press c to connect"
wait_for "Positions (0)"
wait_for "Orders (0)"
wait_for "  navigate to a position or order — that symbol becomes active for hotkeys"
wait_log "$err" "[ws/diag] CHANNEL_DISCONNECTED session_age="
wait_log "$err" "[wire/ws-tx] opcode=Close len=0 local_initiated reason=channel_disconnected"
wait_log "$work/push1.jsonl" '"event": "closed"'
grep -qF "stream EXIT" "$err" && fail "a dropped receiver wrote an EXIT line: $(grep -F "stream EXIT" "$err")"
key d
wait_for " Not connected "

# 3. Reconnect; the platform closes the channel with 1000 "bye".
connect
touch "$work/close2"
stream_ended
wait_log "$err" '[ws/diag] DISCONNECT_CAUSE=server_close_frame code=Normal reason="bye"'
wait_log "$err" "[ws/diag] stream EXIT reason=server_close_frame session_age="
wait_log "$err" "[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/server_close_frame"
# The statistics line: every field in order, quotes among the top types, no keepalives.
dump='\[ws/diag\] DISCONNECT_SERVER_CLOSE session_age=[0-9]+s last_recv_age=[0-9]+s last_send_age=-1s'
dump+=' last_X_age=-1s msgs=[1-9][0-9]* bytes=[1-9][0-9]* pings=0 X_sent=0 X_fail=0'
dump+=' gaps\[<1s,1-5,5-15,15-30,30-60,>60s\]=\[[0-9]+, [0-9]+, [0-9]+, [0-9]+, [0-9]+, [0-9]+\]'
dump+=' top_types=\[([A-Za-z_]+=[0-9]+,)*Quotes=[0-9]+(,[A-Za-z_]+=[0-9]+)*\]$'
grep -qE "^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] $dump" "$err" \
  || fail "bad statistics line: $(grep -F DISCONNECT_SERVER_CLOSE "$err")"

# An ended stream still disconnects normally, and the program quits cleanly.
key d
wait_for " Disconnected "
wait_for " DISCONNECTED"
key q
wait_for "EXITED rc=0"
echo "PASS"
