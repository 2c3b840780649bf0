# Shared pieces of the tmux end-to-end scripts that drive the real program against the fake
# DXtrade platform. Source it after setting `work` (a fresh temporary folder) and `src`.
#   start_platform [server.py options…]   starts server.py, sets server_pid and port
#   start_app NAME CONFIG                 starts the program in tmux session NAME; stderr in $work/NAME.stderr
#   screen / wait_for / wait_row / wait_gone / key / fail   on the tmux session $app
#   wait_log FILE TEXT                    a line of FILE holds TEXT
#   connect / stream_ended                a connect to the demo platform / the screen of an ended stream
export LC_ALL=C.UTF-8
T=(tmux -L "kelvix-dx-e2e-$$" -f /dev/null)
server_pid=
holder_pid=
app=app
cleanup() {
  set +e
  "${T[@]}" kill-server 2>/dev/null || true
  [[ -n "$holder_pid" ]] && kill "$holder_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  true
  if [[ -n "${KEEP_WORK:-}" ]]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# now_ms, screen, wait_for and wait_gone.
# shellcheck source=../tmux/pane.sh
source "$src/tests/tmux/pane.sh"

start_platform() {
  # The platform stops when its standard input ends: this holder keeps it open until the clean-up.
  exec 3< <(exec sleep 60 2>/dev/null)
  holder_pid=$!
  /usr/bin/python3 "$src/tests/fake_dxtrade/server.py" --lifetime 60 --record "$work/record.jsonl" "$@" \
    <&3 >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 400); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
  port=$(awk '/^PORT /{print $2}' "$work/server.out")
  [[ -n "$port" ]] || { echo "FAIL: the fake platform did not start"; cat "$work/server.err"; exit 1; }
}

start_app() {  # start_app NAME CONFIG
  app=$1
  mkdir -p "$work/home"
  "${T[@]}" new-session -d -s "$app" -x 220 -y 36 -e LC_ALL=C.UTF-8 -e "HOME=$work/home" \
    -e "DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-}" -e "ASAN_OPTIONS=${ASAN_OPTIONS:-}" \
    "$bin --config $2 --debug-log $work/$app.debug.log 2>$work/$app.stderr; echo EXITED rc=\$?; sleep 30"
  "${T[@]}" set-option -t "$app" remain-on-exit on >/dev/null
}

fail() { echo "FAIL: $*"; screen; exit 1; }
key() { "${T[@]}" send-keys -t "$app" "$@"; }
wait_row() {  # wait_row A B: a screen line holding both texts
  local deadline=$(( $(now_ms) + 8000 ))
  while (( $(now_ms) < deadline )); do
    screen | grep -F -- "$1" | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for a row with: $1 … $2"; screen; exit 1
}
wait_log() {  # wait_log FILE TEXT [TIMEOUT_MS]
  local deadline=$(( $(now_ms) + ${3:-5000} ))
  while (( $(now_ms) < deadline )); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for a line of $(basename "$1") holding: $2"; cat "$1" 2>/dev/null | tail -n 30; screen; exit 1
}
# The requests the platform got for one path, one line each.
requests() { /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["path"].split("?")[0] == sys.argv[2]:
        print(r["method"], r["path"], r["body"])' "$work/record.jsonl" "$1"; }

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
# The stream has ended: the status says so, the header still shows the session, the quotes stand still.
stream_ended() {
  wait_for " Stream ended — press d, then c to reconnect "
  wait_for " CONNECTED"
  local before; before=$(quote_line)
  sleep 1
  [[ "$(quote_line)" == "$before" ]] || fail "quotes still moved after the stream ended: $before"
}

