#!/usr/bin/env bash
# The real program in a real terminal (tmux): the disconnected screen, Tab, Ctrl+C connecting
# rather than quitting, d while disconnected, a resize, the configuration editor saving to the
# file named with --config and the login to the secret store, and q giving the terminal back
# with exit status 0.
#   tui_e2e.sh PATH-TO-kelvix-tui
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: tui_e2e.sh PATH-TO-kelvix-tui}
for tool in tmux secret-tool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done
export LC_ALL=C.UTF-8
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvix-e2e.XXXXXX")
T=(tmux -L "kelvix-e2e-$$" -f /dev/null)
cleanup() { "${T[@]}" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# Port 9 on loopback refuses at once, should anything try to connect.
cat >"$work/profile.toml" <<'EOF'
[broker]
base_url = "http://127.0.0.1:9"

[tui]
refresh_ms = 50
EOF

# shellcheck source=pane.sh
source "$(dirname "$0")/pane.sh"
fail() { echo "FAIL: $*"; screen; exit 1; }

"${T[@]}" new-session -d -s app -x 100 -y 30 -e LC_ALL=C.UTF-8 -e "HOME=$HOME" \
  -e "DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-}" -e "ASAN_OPTIONS=${ASAN_OPTIONS:-}" \
  "$bin --config $work/profile.toml; echo EXITED rc=\$?; sleep 30"
"${T[@]}" set-option -t app remain-on-exit on

wait_for " DISCONNECTED"
wait_for "press c to connect"
wait_for " c:connect  Esc:config  q:quit"
wait_for "Positions (0) — Tab:switch"
[[ "$("${T[@]}" display-message -p -t app '#{alternate_on}')" == 1 ]] || fail "not on the alternate screen"

"${T[@]}" send-keys -t app Tab
wait_for "Orders (0) — Tab:switch"

# Ctrl+C is the c key: it connects (here to a closed port) and never ends the program.
"${T[@]}" send-keys -t app C-c
wait_for "Connection failed"
wait_for " DISCONNECTED"
"${T[@]}" send-keys -t app d
wait_for "Not connected"

"${T[@]}" resize-window -t app -x 60 -y 20
wait_for "v${KELVIX_VERSION:?the version to expect comes from CMake}"
rows=$(screen | wc -l)
[[ "$rows" == 20 ]] || fail "expected 20 rows after the resize, got $rows"
[[ "$(screen | tail -n 1 | grep -c 'c:connect')" == 1 ]] || fail "bottom bar not on the last row"
"${T[@]}" resize-window -t app -x 100 -y 30

# The editor: new URL, user name and password, then Enter.
"${T[@]}" send-keys -t app Escape
wait_for " Configuration"
"${T[@]}" send-keys -t app Tab
for _ in $(seq 20); do "${T[@]}" send-keys -t app BSpace; done
"${T[@]}" send-keys -t app -l "http://127.0.0.1:8"
"${T[@]}" send-keys -t app Tab
"${T[@]}" send-keys -t app -l "alice"
"${T[@]}" send-keys -t app Tab
"${T[@]}" send-keys -t app -l "s3cret"
wait_for "******"
"${T[@]}" send-keys -t app Enter
wait_for "Config saved"
grep -qxF 'base_url = "http://127.0.0.1:8"' "$work/profile.toml" || { cat "$work/profile.toml"; fail "URL not saved"; }
grep -q 's3cret\|alice' "$work/profile.toml" && fail "the login reached the file"
[[ ! -e "$HOME/.config/kelvix/config.toml" ]] || fail "the default file was written instead of the loaded one"
[[ "$(secret-tool lookup service kelvix username username)" == alice ]] || fail "user name not in the keyring"
[[ "$(secret-tool lookup service kelvix username password)" == s3cret ]] || fail "password not in the keyring"

# A fresh editor reads the login back from the store.
"${T[@]}" send-keys -t app Escape
wait_for " Configuration"
wait_for "alice"
# A hexagram (U+4DC0) is two columns for the C library and so for ncursesw and tmux: typed into
# a field it must leave the box's border where it was.
"${T[@]}" send-keys -t app Tab Tab
"${T[@]}" send-keys -t app -l "䷀䷁"
wait_for "alice䷀䷁▌"
row=$(screen | grep -F "alice䷀䷁▌")
[[ "$row" == "│                │  Username  alice䷀䷁▌                                          │                │" ]] ||
  fail "the border moved: $row"
"${T[@]}" send-keys -t app Escape
wait_gone " Configuration"

"${T[@]}" send-keys -t app q
# tmux 3.3 does not always learn a dead pane's exit status, so the shell around the program
# prints it.
deadline=$(( $(now_ms) + 8000 ))
until "${T[@]}" capture-pane -p -S - -t app | grep -q '^EXITED rc='; do
  (( $(now_ms) < deadline )) || fail "the program did not quit"
  sleep 0.05
done
status=$("${T[@]}" capture-pane -p -S - -t app | sed -n 's/^EXITED rc=//p')
[[ "$status" == 0 ]] || { "${T[@]}" capture-pane -p -S - -t app | grep -v '^$' || true; fail "exit status $status"; }
[[ "$("${T[@]}" display-message -p -t app '#{alternate_on}')" == 0 ]] || fail "alternate screen left on"
echo "PASS"
