#!/usr/bin/env bash
# The real program in tmux against the fake DXtrade platform's demo mode: what the order table
# and the status line show of what the platform says. An order reply of megabytes is shown cut to
# one line and the screen keeps answering keys; a later order of an order chain takes the chain's
# row whatever its version, while a lower version of the same order does not.
#   dxtrade_table_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
# Run it inside tests/keyring/run-with-keyring.sh gnome (a private bus with an unlocked keyring).
set -euo pipefail
bin=${1:?usage: dxtrade_table_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: dxtrade_table_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/fake_dxtrade/e2e_lib.sh"
need tmux sqlite3 /usr/bin/python3
e2e_setup dx-table

/usr/bin/python3 - "$work" >"$work/behaviour.json" <<'PY'
import json, sys
work = sys.argv[1]
def order(oid, version, price, status="WORKING"):
    return {"account": "DEMO-PAPER-1", "orderId": oid, "orderCode": "OC%d" % oid, "orderChainId": "C1",
            "version": version, "type": "LIMIT", "instrument": "MSFT", "status": status,
            "finalStatus": status != "WORKING", "side": "BUY", "tif": "DAY", "quantity": 5,
            "limitPrice": price, "filledQuantity": 0, "remainingQuantity": 5,
            "transactionTime": "2026-12-17T15:00:0%dZ" % version,
            "legs": [{"instrument": "MSFT", "positionEffect": "OPENING", "legRatio": 1}]}
def push(*orders):
    return {"envelope": {"type": "ORDERS", "accountId": "DEMO-PAPER-1", "body": list(orders)}}
script = [{"wait_file": "%s/chain1" % work, "timeout": 50}, push(order(10, 3, 401.25)),
          {"wait_file": "%s/chain2" % work, "timeout": 50}, push(order(11, 1, 402.5)),
          {"wait_file": "%s/chain3" % work, "timeout": 50}, push(order(11, 2, 403.75, "CANCELED")),
          {"wait_file": "%s/chain4" % work, "timeout": 50}, push(order(11, 1, 402.625))]
reply = json.dumps({"orderId": 77, "note": "<!DOCTYPE html>" + "x" * (8 << 20)}, separators=(",", ":"))
json.dump({"username": "e2e-trader", "password": "e2e-Pa55word", "push": {"script": script, "hold": True},
           "routes": {"POST /api/orders/single": {"status": 200, "body": reply}}}, sys.stdout)
PY
start_platform --demo --behaviour "$work/behaviour.json"
write_config
# Wide enough for the whole cut line beside the version.
start_app app "$work/config.toml" 640
wait_for " DISCONNECTED"
connect

# 1. An order reply of 8 MiB: the status line shows its start, cut with "…", and the screen
# still follows the keys at once.
key '!'
wait_for " Buy AAPL ×1 @ "
line=$(screen | grep -F " Buy AAPL ×1 @ ")
[[ "$line" == *'→ {"orderId":77,"note":"<!DOCTYPE html>xxx'* ]] || fail "the reply's start is not shown: $line"
[[ "$line" == *"x…"* ]] || fail "the reply is not cut with …: $line"
tail=${line#*→ }
tail=${tail%%…*}
(( ${#tail} < 500 )) || fail "the status line shows ${#tail} characters of the reply"
key Tab
wait_for "Orders (1) — Tab:switch" 2000
key Tab
wait_for "Positions (2) — Tab:switch" 2000
key d
wait_for " Disconnected " 3000
connect

# 2. Order 10 of chain C1 at version 3, then the chain's next order 11 at version 1: the row is
# order 11's. A higher version of order 11 moves it on; order 11 at version 1 again does not take
# it back, though the order log has it.
touch "$work/chain1"
wait_row "MSFT" "401.25"
touch "$work/chain2"
wait_row "MSFT" "402.50"
screen | grep -F "MSFT" | grep -qF "401.25" && fail "order 10 stayed in the chain's row"
touch "$work/chain3"
wait_row "MSFT" "CANCELED"
touch "$work/chain4"
# Every update is in the order log all the same (the same version written again replaces its row).
expect_in_db "402.625"
sleep 0.3
screen | grep -F "MSFT" | grep -qF "CANCELED" || fail "a lower version of order 11 took its row back"
[[ $(sqlite3 "$db" "select count(*) from orders where order_id in ('10', '11')") == 3 ]] ||
  fail "orders.db holds $(sqlite3 "$db" "select order_id, version, status from orders where order_id in ('10', '11')")"
echo "PASS"
