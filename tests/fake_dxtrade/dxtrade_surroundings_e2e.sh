#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode, in hostile
# surroundings: standard error is a pipe whose reader has already exited (a log filter that died):
# the program lives on, connects, keeps the screen updating and quits with 0; and the order log's
# folder is removed while connected: the next rows go into a new private file at the same path,
# and the status line says so, then that the log resumed.
#   dxtrade_surroundings_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_surroundings_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_surroundings_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup dx-surroundings

# Three orders pushed once the go file exists.
/usr/bin/python3 - "$work" >"$work/behaviour.json" <<'PY'
import json, sys
work = sys.argv[1]
orders = [{"account": "DEMO-PAPER-1", "orderId": 7000 + i, "orderCode": "OC%d" % (7000 + i),
           "orderChainId": 7000 + i, "version": 1, "type": "LIMIT", "instrument": "AAPL",
           "status": "WORKING", "finalStatus": False, "side": "BUY", "tif": "DAY", "quantity": 1,
           "limitPrice": 100.0 + i, "filledQuantity": 0, "remainingQuantity": 1,
           "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "legRatio": 1}]}
          for i in range(3)]
push = {"script": [{"wait_file": "%s/go" % work, "timeout": 50},
                   {"envelope": {"type": "ORDERS", "accountId": "DEMO-PAPER-1", "body": orders}}]}
json.dump({"username": "e2e-trader", "password": "e2e-Pa55word", "push": push}, sys.stdout)
PY
start_platform --demo --behaviour "$work/behaviour.json"
write_config
mkdir -p "$work/home"

# Standard error into a pipe whose reader is gone before the program starts; the shell keeps
# the program's own status (pipefail), which SIGPIPE would make 141.
cat >"$work/launch" <<EOF
#!/usr/bin/env bash
set -o pipefail
"$bin" --config "$work/config.toml" --debug-log "$work/app.debug.log" 2>&1 >/dev/tty | true
EOF
chmod +x "$work/launch"
new_pane "$work/home" 220 36 "${bus[@]}" "$(with_status "$work/launch")"
wait_for " DISCONNECTED"
connect
wait_log "$work/app.debug.log" "connected to dxtrade"
# Alive and drawing: the demo's quotes keep moving on screen.
before=$(quote_line)
deadline=$(( $(now_ms) + 8000 ))
until [[ "$(quote_line)" != "$before" ]]; do
  (( $(now_ms) < deadline )) || fail "the screen stopped updating: $before"
  sleep 0.1
done

# The whole data folder goes while connected (the connect snapshot's order is in the file by
# then); the pushed orders are logged after it.
expect_in_db "DEMO-PAPER-1"
rm -rf "$work/home/.local/share/kelvix"
touch "$work/go"
wait_for " Order log unavailable: $db was removed — retrying " 8000
wait_for " Order log resumed " 15000
key q
[[ "$(exit_status)" == 0 ]] || fail "exit status $(exit_status) after q"
[[ "$(sqlite3 "$db" "select group_concat(order_id) from (select order_id from orders order by id)")" == "7000,7001,7002" ]] ||
  fail "the new orders.db holds $(sqlite3 "$db" "select order_id from orders" 2>&1 | tr '\n' ' ')"
[[ "$(stat -c %a "$db")" == 600 ]] || fail "the new orders.db is $(stat -c %a "$db"), not 600"
[[ "$(stat -c %a "$work/home/.local/share/kelvix")" == 700 ]] || fail "the new folder is not 700"
grep -qF "order log unavailable: $db was removed" "$work/app.debug.log" || fail "no debug line for the removed file"
echo "PASS"
