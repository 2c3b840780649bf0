# Shared pieces of the tmux end-to-end scripts: the real program in a pane of a private tmux
# server. Source it first, then:
#   need TOOL…                    skip (exit 77) when a tool is missing
#   e2e_setup NAME                LC_ALL, a scratch folder $work, the tmux command line T of a
#                                 private server (its socket under $work/tmux), $db (the order log
#                                 under $work/home) and the clean-up at exit (tmux server, fake
#                                 servers, $work unless KEEP_WORK)
#   new_pane HOME COLS ROWS [NEW-SESSION OPTIONS…] COMMAND…   session $app ("app" when unset)
#   with_status COMMAND           COMMAND followed by a line "EXITED rc=N" and a pause
#   exit_status                   waits for that line and prints N
#   screen / history / key / fail / wait_for / wait_gone / wait_row / row / expect_row /
#   settle_row / wait_value / wait_log          on the pane of session $app
#   in_db / expect_in_db          rows of orders.db
#   start_tws [control] / tws / received / wait_received   the scripted fake TWS ($src needed)
#   read_port FILE                the port a test server wrote to FILE

need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
  done
}

fake_pid=
server_pid=
holder_pid=
# A leak report of the program fails the test even when its checks passed: the report goes to
# the program's standard error, a file of $work or the pane.
leak_report() {
  local pane
  {
    for pane in $("${T[@]}" list-panes -a -F '#{pane_id}' 2>/dev/null); do
      "${T[@]}" capture-pane -p -J -S - -t "$pane" 2>/dev/null
    done
    grep -rlsI -e 'ERROR: LeakSanitizer' "$work" | while read -r f; do cat "$f"; done
  } | grep -A 40 -m 1 -e 'ERROR: LeakSanitizer'
}
e2e_cleanup() {
  local rc=$? leaks
  set +e
  leaks=$(leak_report)
  "${T[@]}" kill-server 2>/dev/null
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null
  [[ -n "$holder_pid" ]] && kill "$holder_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [[ -n "${KEEP_WORK:-}" ]]; then echo "kept: $work"; else rm -rf "$work"; fi
  if [[ -n "$leaks" ]]; then
    printf 'FAIL: the program leaked memory:\n%s\n' "$leaks"
    (( rc != 0 )) || exit 1
  fi
  true
}
e2e_setup() {  # e2e_setup NAME
  export LC_ALL=C.UTF-8
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvix-$1.XXXXXX")
  # The server's socket goes in the scratch folder: tmux leaves it behind after kill-server, and
  # the clean-up removes it with the folder.
  mkdir -m 700 "$work/tmux"
  T=(env TMUX_TMPDIR="$work/tmux" tmux -L "kelvix-$1" -f /dev/null)
  db="$work/home/.local/share/kelvix/orders.db"
  trap e2e_cleanup EXIT
  # A time-out's TERM ends the script through the same clean-up.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# The pane's program sees a bus only when the script passes this.
bus=(-e "DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-}")
new_pane() {  # new_pane HOME COLS ROWS [NEW-SESSION OPTIONS…] COMMAND…
  local home=$1 cols=$2 rows=$3
  shift 3
  "${T[@]}" new-session -d -s "${app:-app}" -x "$cols" -y "$rows" -e LC_ALL=C.UTF-8 -e "HOME=$home" \
    -e "ASAN_OPTIONS=${ASAN_OPTIONS:-}" -e "LSAN_OPTIONS=${LSAN_OPTIONS:-}" "$@"
  "${T[@]}" set-option -t "${app:-app}" remain-on-exit on >/dev/null
}
# tmux 3.3 does not always learn a dead pane's exit status, so the shell around the program
# prints it.
with_status() { printf '%s; echo EXITED rc=$?; sleep 30' "$1"; }

now_ms() { date +%s%3N; }
screen() { "${T[@]}" capture-pane -p -t "${app:-app}"; }
history() { "${T[@]}" capture-pane -p -S - -t "${app:-app}"; }
key() { "${T[@]}" send-keys -t "${app:-app}" "$@"; }
# fail MESSAGE: the screen, and the program's standard error when $stderr names it.
fail() {
  echo "FAIL: $*"
  screen
  if [[ -n "${stderr:-}" ]]; then echo "--- stderr"; cat "$stderr"; fi
  exit 1
}
wait_for() {  # wait_for TEXT [TIMEOUT_MS]
  local deadline=$(( $(now_ms) + ${2:-8000} ))
  while (( $(now_ms) < deadline )); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for: $1"; screen; exit 1
}
# wait_gone TEXT: also keeps the next key out of the Esc delay (ESC q would be Alt+q).
wait_gone() {
  local deadline=$(( $(now_ms) + 8000 ))
  while (( $(now_ms) < deadline )); do
    screen | grep -qF -- "$1" || return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for the end of: $1"; screen; exit 1
}
order_form() {  # order_form SYMBOL QTY PRICE: b, the three fields, Enter
  key b
  wait_for " Order Entry"
  key -l "$1"; key Tab; key -l "$2"; key Tab; key -l "$3"
  wait_for "Price $3"
  key Enter
}
wait_row() {  # wait_row A B: a screen line holding both texts
  local deadline=$(( $(now_ms) + 8000 ))
  while (( $(now_ms) < deadline )); do
    screen | grep -F -- "$1" | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for a row with: $1 … $2"; screen; exit 1
}
row() { screen | sed -n "$1p" | sed -E 's/ *│? *$//'; }  # row N, counted from 1, without its right edge
expect_row() {  # expect_row N TEXT: row N is exactly TEXT
  local got
  got=$(row "$1")
  [[ "$got" == "$2" ]] || fail "row $1 is [$got], expected [$2]"
}
settle_row() {  # settle_row N TEXT: as expect_row, once the screen has settled
  local deadline=$(( $(now_ms) + 8000 ))
  while (( $(now_ms) < deadline )); do
    [[ "$(row "$1")" == "$2" ]] && return 0
    sleep 0.05
  done
  expect_row "$1" "$2"
}
exit_status() {  # the N of the pane's "EXITED rc=N" line, once it is there
  local deadline=$(( $(now_ms) + 8000 ))
  until history | grep -q '^EXITED rc='; do
    (( $(now_ms) < deadline )) || fail "the program did not end"
    sleep 0.05
  done
  history | sed -n 's/^EXITED rc=//p'
}
tmux_value() { "${T[@]}" display-message -p -t "${app:-app}" "$1" 2>/dev/null; }
wait_value() {  # wait_value FORMAT VALUE [TIMEOUT_MS]: a tmux format of the pane
  local deadline=$(( $(now_ms) + ${3:-10000} ))
  while (( $(now_ms) < deadline )); do
    [[ "$(tmux_value "$1")" == "$2" ]] && return 0
    sleep 0.05
  done
  fail "$1 is $(tmux_value "$1"), wanted $2"
}
wait_log() {  # wait_log FILE TEXT [TIMEOUT_MS]: a line of FILE holds TEXT
  local deadline=$(( $(now_ms) + ${3:-5000} ))
  while (( $(now_ms) < deadline )); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for a line of $(basename "$1") holding: $2"; tail -n 30 "$1" 2>/dev/null; screen; exit 1
}

# The order log: the order-log thread writes behind the screen, so give it a moment.
in_db() {  # in_db A [B]: a row of orders.db holds A (and B)
  local deadline=$(( $(now_ms) + 5000 ))
  while (( $(now_ms) < deadline )); do
    sqlite3 "$db" "select * from orders" 2>/dev/null | grep -F -- "$1" | grep -qF -- "${2:-$1}" && return 0
    sleep 0.1
  done
  return 1
}
expect_in_db() {  # expect_in_db TEXT
  in_db "$1" || fail "orders.db lacks $1: $(sqlite3 "$db" "select * from orders" 2>&1 | cut -c1-160)"
}

# The port a test server names on its first line ("PORT n") in FILE, once it has written it.
# The caller removes FILE before it starts the server: the redirection that empties it runs in
# the server's own process, so on a busy machine the file of a server before it may still be
# there to read when the wait begins.
read_port() {  # read_port FILE: prints the port, or nothing when none came within 20 s
  for _ in $(seq 400); do grep -q '^PORT ' "$1" 2>/dev/null && break; sleep 0.05; done
  awk '/^PORT / {print $2; exit}' "$1" 2>/dev/null
}

# The scripted fake TWS on $work/script.json, logging what it receives to $work/received.log;
# with `control`, lines appended to $work/control are played on the open connection.
start_tws() {  # start_tws [control]: sets fake_pid and port
  local opts=()
  # Nothing of a gateway before it: its port, the messages it received, lines left to play.
  rm -f "$work/port" "$work/received.log" "$work/control"
  [[ "${1:-}" == control ]] && opts=(--control "$work/control")
  /usr/bin/python3 "$src/tests/fake_tws/fake_tws.py" --script "$work/script.json" --log "$work/received.log" \
    "${opts[@]}" >"$work/port" &
  fake_pid=$!
  port=$(read_port "$work/port")
  [[ -n "$port" ]] || { echo "FAIL: the fake TWS did not start"; exit 1; }
  [[ "${1:-}" == control ]] && touch "$work/control"
  true
}
tws() { echo "$1" >>"$work/control"; }  # plays one message (or close) on the open connection
received() { grep -F " $1" "$work/received.log" || true; }
wait_received() {  # wait_received PREFIX [PART]: a message the fake TWS got (that holds PART)
  local deadline=$(( $(now_ms) + 5000 ))
  while (( $(now_ms) < deadline )); do
    received "$1" | grep -qF -- "${2:-$1}" && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for TWS to receive: $1"; cat "$work/received.log"; exit 1
}
