#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode: text pasted into the
# main screen ("Nice!" holds the buy hotkey, "xyz" the close key) sends nothing and says so; a
# quantity pasted with a line break into the order form stays text (no Enter), and only the
# typed Enter sends it. tmux brackets a paste (paste-buffer -p) only when the program asked for
# bracketed paste, so this also shows the mode is on.
#   dxtrade_paste_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_paste_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_paste_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux /usr/bin/python3
e2e_setup dx-paste

cat >"$work/behaviour.json" <<'EOF2'
{"username": "e2e-trader", "password": "e2e-Pa55word", "still_quotes": true}
EOF2
start_platform --demo --behaviour "$work/behaviour.json"
write_config
start_app app "$work/config.toml"
err=$work/app.stderr
wait_for " DISCONNECTED"
connect

# paste TEXT: the text as the terminal pastes it (tmux turns each line break into a CR).
paste() {
  printf '%s' "$1" >"$work/clip"
  "${T[@]}" load-buffer -b clip "$work/clip"
  "${T[@]}" paste-buffer -p -d -b clip -t "$app"
}
# The requests that trade or cancel: there must be none but the ones a test sends on purpose.
trades() { requests /api/orders/single; requests /api/positions/close; requests /api/orders/cancel; }

[[ -z "$(trades)" ]] || fail "requests before any paste: $(trades)"
paste 'Nice!'
wait_for " Paste ignored — keys trade, pastes do not "
key r  # a typed key still acts, and moves the status on
wait_for " Refreshed "
paste 'xyz'
wait_for " Paste ignored — keys trade, pastes do not "
wait_for "Positions (2)"
sleep 1
[[ -z "$(trades)" ]] || fail "a paste sent: $(trades)"

# The order form on the selected AAPL position: the quantity field takes "5", line break, "000"
# as 5000 and nothing is sent until Enter is typed.
key b
wait_for " Order Entry "
paste $'5\n000'
wait_for "Qty 5000▌"
wait_for "  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back"
sleep 1
[[ -z "$(trades)" ]] || fail "the pasted line break sent: $(trades)"
key Enter
wait_for " Sent: "
wait_request /api/orders/single '"quantity":5000,'
[[ $(requests /api/orders/single | wc -l) == 1 ]] || fail "expected one order: $(requests /api/orders/single)"

key Escape
wait_gone " Order Entry "
key q
wait_for "EXITED rc=0"
echo "PASS"
