# The DXtrade side of the tmux end-to-end scripts that drive the real program against the fake
# platform; the rest comes from tests/tmux/lib.sh, which this sources. Source it after setting
# `src` and `bin`, then call need and e2e_setup.
#   start_platform [server.py options…]   starts server.py (for $lifetime seconds, 60 when unset),
#                                         sets server_pid and port; the record of the platform
#                                         before it is removed
#   start_app NAME CONFIG [COLS]          starts the program in tmux session NAME; stderr in
#                                         $work/NAME.stderr, debug log in $work/NAME.debug.log
#   write_config                          $work/config.toml: the demo login on the platform at $port
#   requests PATH / wait_request PATH TEXT   what the platform got for one path
#   connect / stream_ended                a connect to the demo platform / the screen of an ended stream
# shellcheck source=../tmux/lib.sh
source "$src/tests/tmux/lib.sh"
app=app

start_platform() {
  local lifetime=${lifetime:-60}
  # The platform stops when its standard input ends: this holder keeps it open until the clean-up.
  exec 3< <(exec sleep "$lifetime" 2>/dev/null)
  holder_pid=$!
  # Nothing of a platform before it: its port, and the requests it recorded.
  rm -f "$work/server.out" "$work/server.err" "$work/record.jsonl"
  /usr/bin/python3 "$src/tests/fake_dxtrade/server.py" --lifetime "$lifetime" --record "$work/record.jsonl" "$@" \
    <&3 >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  port=$(read_port "$work/server.out")
  [[ -n "$port" ]] || { echo "FAIL: the fake platform did not start"; cat "$work/server.err"; exit 1; }
}

start_app() {  # start_app NAME CONFIG [COLS]
  app=$1
  mkdir -p "$work/home"
  new_pane "$work/home" "${3:-220}" 36 "${bus[@]}" \
    "$(with_status "$bin --config $2 --debug-log $work/$app.debug.log 2>$work/$app.stderr")"
}

write_config() {
  cat >"$work/config.toml" <<CONFIG
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$port"
username = "e2e-trader"
password = "e2e-Pa55word"

[tui]
refresh_ms = 50
CONFIG
}

# The requests the platform got for one path, one line each.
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

# With the demo platform (server.py --demo): the AAPL quote as the quote line shows it.
quote_line() { screen | grep -o 'AAPL  Bid [0-9.]*  Ask [0-9.]*' | head -n 1; }
connect() {
  key c
  wait_for " CONNECTING…"
  wait_for " Connecting to dxTrade…   connecting…  q:quit"
  wait_for "Connected to dxtrade" 20000
  wait_for " CONNECTED"
  wait_for "  PAPER  DEMO1  (2 accounts — a:switch)"
  wait_for "Positions (2)"
  wait_row "NVDA" "WORKING"
  key j; key k
  wait_for "AAPL  Bid "
}
# The stream has ended: the status says so, the header still shows the session but its badge
# says the stream ended, the quotes stand still.
stream_ended() {
  wait_for " Stream ended — press d, then c to reconnect "
  wait_for " STREAM ENDED"
  screen | sed -n 1p | grep -qE " CONNECTED( |$)" && fail "the header still says CONNECTED after the stream ended"
  screen | sed -n 1p | grep -qF "  PAPER  DEMO1" || fail "the header lost the session after the stream ended"
  local before; before=$(quote_line)
  sleep 1
  [[ "$(quote_line)" == "$before" ]] || fail "quotes still moved after the stream ended: $before"
}
