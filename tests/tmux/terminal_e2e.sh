#!/usr/bin/env bash
# The terminal layer of the real program in tmux: escape sequences the terminfo entry does not
# know (Shift+Up, Ctrl+Left, Alt+Up) type nothing into a field; standard error goes to the log
# file only when it is a terminal; NO_COLOR turns colours off but keeps the badge visible in
# reverse video; the log file is moved aside when too large; an unknown terminal type, and one
# that cannot address the cursor, is a "TUI error:" with status 1, not an exit from inside
# ncurses or a blank screen.
#   terminal_e2e.sh PATH-TO-kelvix-tui
set -euo pipefail
bin=${1:?usage: terminal_e2e.sh PATH-TO-kelvix-tui}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux
e2e_setup term-e2e
mkdir -p "$work/home"
log="$work/home/.local/share/kelvix/kelvix-tui.log"

# Port 9 on loopback refuses at once, should anything try to connect.
cat >"$work/profile.toml" <<'TOML'
[broker]
base_url = "http://127.0.0.1:9"

[tui]
refresh_ms = 50
TOML

fail() { echo "FAIL: $*"; history; exit 1; }
start() {  # start COMMAND: a fresh session running COMMAND, then a shell line with its status
  "${T[@]}" kill-session -t app 2>/dev/null || true
  new_pane "$work/home" 100 30 "$(with_status "$1")"
  # Killing the last session would end the server while the next new-session may be connecting
  # to it ("server exited unexpectedly"): the server outlives its sessions until the clean-up.
  "${T[@]}" set-option -s exit-empty off
}

# 1. Unknown sequences in a text field, standard error on the terminal.
start "$bin --config $work/profile.toml"
wait_for " DISCONNECTED"
[[ -f "$log" ]] || fail "standard error was not pointed at $log"
"${T[@]}" send-keys -t app Escape
wait_for " Configuration"
"${T[@]}" send-keys -t app Tab
wait_for "http://127.0.0.1:9▌"
for key in S-Up C-Left M-Up S-F3 C-PageUp S-Home; do "${T[@]}" send-keys -t app "$key"; done
"${T[@]}" send-keys -t app -l "x"
wait_for "http://127.0.0.1:9x▌"
screen | grep -q '1;2\|1;5\|1;3' && fail "an escape sequence typed its parameters"
"${T[@]}" send-keys -t app Escape
wait_gone " Configuration"
"${T[@]}" send-keys -t app q
[[ "$(exit_status)" == 0 ]] || fail "exit status after q"
history | grep -q "Diagnostics were written" && fail "a notice although nothing was written"

# 2. Standard error into a file: left alone, no log file.
rm -rf "$work/home/.local"
start "$bin --config $work/profile.toml 2>$work/stderr.txt"
wait_for " DISCONNECTED"
"${T[@]}" send-keys -t app q
[[ "$(exit_status)" == 0 ]] || fail "exit status with 2>file"
[[ ! -e "$log" ]] || fail "the log file was made although standard error was a file"

# 3. NO_COLOR: no colour sequences, the badge in reverse video.
start "env NO_COLOR=1 $bin --config $work/profile.toml"
wait_for " DISCONNECTED"
coloured=$("${T[@]}" capture-pane -p -e -t app)
grep -q $'\e\\[[0-9;]*4[0-7]m\|\e\\[[0-9;]*3[0-7]m\|\e\\[[0-9;]*9[0-7]m' <<<"$coloured" && fail "colour sequences under NO_COLOR"
grep -q $'\e\\[[0-9;]*7m DISCONNECTED' <<<"$coloured" || { echo "$coloured" | cat -v | head -3; fail "badge not in reverse video"; }
"${T[@]}" send-keys -t app q
[[ "$(exit_status)" == 0 ]] || fail "exit status under NO_COLOR"

# 4. The log file kept within bounds: moved aside at start-up when over 32 MiB (replacing an
# older backup), and again by the running program once it has grown past 64 MiB.
mkdir -p "$(dirname "$log")"
echo "older backup" >"$log.1"
truncate -s 40M "$log"  # sparse: no disk space
start "$bin --config $work/profile.toml"
wait_for " DISCONNECTED"
[[ "$(stat -c %s "$log.1")" == $((40 << 20)) ]] || fail "the 40 MiB log was not moved aside at start-up"
[[ -f "$log" && "$(stat -c %s "$log")" -lt 4096 ]] || fail "no fresh log at start-up"
truncate -s 65M "$log"  # grown under the program's standard error
deadline=$(( $(now_ms) + 8000 ))
until [[ "$(stat -c %s "$log.1")" == $((65 << 20)) ]]; do
  (( $(now_ms) < deadline )) || fail "the 65 MiB log was not moved aside while running"
  sleep 0.05
done
[[ -f "$log" && "$(stat -c %s "$log")" -lt 4096 ]] || fail "no fresh log while running"
[[ "$(stat -c %a "$log")" == 600 ]] || fail "the fresh log is not 0600"
"${T[@]}" send-keys -t app q
[[ "$(exit_status)" == 0 ]] || fail "exit status after the log was moved aside"

# 5. A terminal type ncurses does not know.
start "env TERM=no-such-terminal-kelvix $bin --config $work/profile.toml"
[[ "$(exit_status)" == 1 ]] || fail "exit status for an unknown terminal"
history | grep -q "^TUI error: .*cannot open the terminal: unknown terminal type 'no-such-terminal-kelvix'" ||
  fail "no TUI error line"

# 6. A terminal type without cursor addressing.
start "env TERM=dumb $bin --config $work/profile.toml"
[[ "$(exit_status)" == 1 ]] || fail "exit status for TERM=dumb"
history | grep -qx "TUI error: IO error: cannot open the terminal: terminal type 'dumb' cannot address the cursor" ||
  fail "no TUI error line for TERM=dumb"
echo "PASS"
