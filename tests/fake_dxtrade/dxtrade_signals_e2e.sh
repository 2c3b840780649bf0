#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, ended by a signal while
# the order log still has rows to write: a connect first puts the demo's working order (present
# before the connect, never pushed again) in orders.db; then the platform pushes a long order
# list, and as soon as its first row is in, the program gets SIGTERM, SIGINT, SIGHUP or SIGQUIT, or its
# window is closed. Every row is written all the same; the exit status is 128 + the signal; the
# terminal is given back (alternate screen left) where it is still there; SIGQUIT leaves no core
# file, also with core files allowed. Then a signal while an order call is under way: the order
# the platform placed is in orders.db.
#   dxtrade_signals_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_signals_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_signals_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup dx-signals

# signal, how it is sent (kill: to the program; window: the tmux window is killed, which hangs
# up the terminal), the exit status wanted (when there is a parent of ours to see it).
runs=(
  "TERM kill 143"
  "INT  kill 130"
  "HUP  kill 129"
  "QUIT kill 131"
  "HUP  window -"
)
pushed=1000

# A platform per run (each lives at most a minute); its one push connection pushes the list once
# the go file exists.
/usr/bin/python3 - "$work" "$pushed" >"$work/behaviour.json" <<'PY'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
orders = [{"account": "DEMO-PAPER-1", "orderId": 10000 + i, "orderCode": "OC%d" % (10000 + i),
           "orderChainId": 10000 + i, "version": 1, "type": "LIMIT", "instrument": "AAPL",
           "status": "WORKING", "finalStatus": False, "side": "BUY", "tif": "DAY", "quantity": 1,
           "limitPrice": 100.0 + i / 100, "filledQuantity": 0, "remainingQuantity": 1,
           "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "legRatio": 1}]}
          for i in range(n)]
push = {"script": [{"wait_file": "%s/go" % work, "timeout": 50},
                   {"envelope": {"type": "ORDERS", "accountId": "DEMO-PAPER-1", "body": orders}}]}
json.dump({"username": "e2e-trader", "password": "e2e-Pa55word", "push": push}, sys.stdout)
PY
stop_platform() {
  kill "$holder_pid" 2>/dev/null || true
  kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid= holder_pid=
}

rows() { sqlite3 "$db" "select count(*) from orders $1" 2>/dev/null || echo 0; }
wait_rows() {  # wait_rows WHERE AT-LEAST [TIMEOUT_MS]
  local deadline=$(( $(now_ms) + ${3:-8000} ))
  while (( $(now_ms) < deadline )); do
    (( $(rows "$1") >= $2 )) && return 0
    sleep 0.02
  done
  fail "orders.db has $(rows "$1") rows $1, wanted $2"
}

# The launcher records how the program ended; the program writes its pid first (it is the shell
# that writes it, then becomes the program). With the window run the program itself is the
# pane's process, the session leader that the hang-up of its terminal sends SIGHUP to. Core
# files are allowed (also by the sanitizers) and would land in the working folder, $work.
cat >"$work/launch" <<'EOF'
#!/usr/bin/env bash
out=$1
shift
cd "$(dirname "$out")"
ulimit -c unlimited 2>/dev/null || ulimit -c "$(ulimit -H -c)"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0"
sh -c 'echo $$ >"$0.pid"; exec "$@"' "$out" "$@" 2>"$out.stderr"
echo $? >"$out.status"
EOF
chmod +x "$work/launch"
"${T[@]}" start-server \; set-option -s exit-empty off

for i in "${!runs[@]}"; do
  read -r sig how want <<<"${runs[$i]}"
  app=run$i
  out="$work/$app"
  echo "--- SIG$sig by $how"
  rm -f "$db" "$db-wal" "$db-shm" "$work/go"
  [[ -n "$server_pid" ]] && stop_platform
  start_platform --demo --behaviour "$work/behaviour.json"
  write_config
  mkdir -p "$work/home"
  run=("$bin" --config "$work/config.toml" --debug-log "$out.debug.log")
  if [[ $how == window ]]; then
    run=(sh -c 'echo $$ >"$0.pid"; exec "$@" 2>"$0.stderr"' "$out" "${run[@]}")
  else
    run=("$work/launch" "$out" "${run[@]}")
  fi
  new_pane "$work/home" 220 36 "${bus[@]}" "${run[@]}"
  wait_for " DISCONNECTED"
  connect
  pid=$(cat "$out.pid")

  # The working order of the connect snapshot is logged from the connect alone.
  wait_rows "where order_id = '900' and account_id = 'DEMO-PAPER-1' and status = 'WORKING'" 1
  [[ $(rows "") == 1 ]] || fail "orders.db holds $(rows "") rows after the connect, wanted the snapshot's one"

  # The long list: the signal goes as soon as its first row is written.
  touch "$work/go"
  wait_rows "where order_id != '900'" 1 20000
  case $how in
    kill) kill -s "$sig" "$pid" ;;
    window) "${T[@]}" kill-window -t "$app" ;;
  esac
  before=$(rows "where order_id != '900'")
  echo "SIG$sig sent with $before of $pushed pushed rows written"

  deadline=$(( $(now_ms) + 30000 ))
  while kill -0 "$pid" 2>/dev/null; do
    (( $(now_ms) < deadline )) || fail "the program did not end after SIG$sig"
    sleep 0.05
  done
  got=$(rows "")
  [[ "$got" == $(( pushed + 1 )) ]] || fail "SIG$sig by $how: orders.db holds $got rows, wanted $(( pushed + 1 ))"
  if [[ $how == kill ]]; then
    # How it ended (the window run's status goes to the tmux server, which is its parent).
    for _ in $(seq 100); do [[ -s "$out.status" ]] && break; sleep 0.05; done
    status=$(cat "$out.status" 2>/dev/null || echo none)
    [[ "$status" == "$want" ]] || fail "SIG$sig: exit status $status, wanted $want; stderr: $(tail -n 5 "$out.stderr")"
    grep -F "TUI error" "$out.stderr" && fail "SIG$sig: the program reported an error"
    compgen -G "$work/core*" >/dev/null && fail "SIG$sig: a core file was written: $(ls "$work"/core*)"
    wait_value '#{pane_dead}' 1
    [[ "$(tmux_value '#{alternate_on}')" == 0 ]] || fail "SIG$sig: the alternate screen was not left"
    "${T[@]}" kill-session -t "$app"
    echo "SIG$sig by $how: status $status, $got rows"
  else
    echo "SIG$sig by $how: ended, $got rows"
  fi
done
# A signal while an order call blocks the loop: the platform takes the order 1.5 s after the
# press, pushes its order list and answers; the signal comes 0.5 s into the call. The placed
# order's row is in orders.db all the same, and the exit is the signal's.
cat >"$work/slow_order.json" <<'JSON'
{"username": "e2e-trader", "password": "e2e-Pa55word",
 "routes": {"POST /api/orders/single": {"delay": 1.5}}}
JSON
for run in "TERM 143" "HUP 129"; do
  read -r sig want <<<"$run"
  app=order$sig
  out="$work/$app"
  echo "--- SIG$sig during an order call"
  rm -f "$db" "$db-wal" "$db-shm" "$work/record.jsonl"
  stop_platform
  start_platform --demo --behaviour "$work/slow_order.json"
  write_config
  new_pane "$work/home" 220 36 "${bus[@]}" "$work/launch" "$out" "$bin" --config "$work/config.toml" \
    --debug-log "$out.debug.log"
  wait_for " DISCONNECTED"
  connect
  pid=$(cat "$out.pid")
  wait_rows "where order_id = '900'" 1
  key '!'
  wait_request /api/orders/single '"orderSide":"BUY"'
  sleep 0.5
  kill -s "$sig" "$pid"
  deadline=$(( $(now_ms) + 30000 ))
  while kill -0 "$pid" 2>/dev/null; do
    (( $(now_ms) < deadline )) || fail "the program did not end after SIG$sig"
    sleep 0.05
  done
  [[ $(requests /api/orders/single | wc -l) == 1 ]] || fail "SIG$sig: the order was sent $(requests /api/orders/single | wc -l) times"
  [[ $(rows "where order_id != '900' and status = 'WORKING'") == 1 ]] ||
    fail "SIG$sig: orders.db lacks the placed order: $(sqlite3 "$db" 'select order_id, status from orders')"
  for _ in $(seq 100); do [[ -s "$out.status" ]] && break; sleep 0.05; done
  status=$(cat "$out.status" 2>/dev/null || echo none)
  [[ "$status" == "$want" ]] || fail "SIG$sig during the order: exit status $status, wanted $want"
  "${T[@]}" kill-session -t "$app"
  echo "SIG$sig during the order: status $status, the placed order logged"
done
echo "PASS"
