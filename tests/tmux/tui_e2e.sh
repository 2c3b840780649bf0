#!/usr/bin/env bash
# The real program in a real terminal (tmux): the disconnected screen, Tab, Ctrl+C connecting
# rather than quitting, d while disconnected, a resize, the configuration editor saving to the
# file named with --config and the login to the secret store, and q giving the terminal back
# with exit status 0.
#   tui_e2e.sh PATH-TO-kelvix-tui
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: tui_e2e.sh PATH-TO-kelvix-tui}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux secret-tool
e2e_setup e2e

# Port 9 on loopback refuses at once, should anything try to connect.
cat >"$work/profile.toml" <<'EOF'
[broker]
base_url = "http://127.0.0.1:9"

[tui]
refresh_ms = 50
EOF

new_pane "$HOME" 100 30 "${bus[@]}" "$(with_status "$bin --config $work/profile.toml")"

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
status=$(exit_status) || true
[[ "$status" == 0 ]] || { history | grep -v '^$' || true; fail "exit status $status"; }
[[ "$("${T[@]}" display-message -p -t app '#{alternate_on}')" == 0 ]] || fail "alternate screen left on"
echo "PASS"
