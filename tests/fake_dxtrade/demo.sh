#!/usr/bin/env bash
# Starts the loopback demo platform (server.py --demo: a paper account with positions, orders and
# moving quotes, answering orders) and the program against it, with the demo login in a private
# keyring (scripts/demo-keyring.sh). Everything stays on 127.0.0.1; the platform stops with the
# program. The order log and the program's diagnostic lines stay in a folder named at the end.
#
#   tests/fake_dxtrade/demo.sh [path/to/kelvix-tui]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/app/kelvix-tui}
[[ -x "$bin" ]] || { echo "demo.sh: $bin not built (scripts/run.sh builds it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvix-demo.XXXXXX")
# The platform stops when its standard input ends: this holder keeps it open until the end.
exec 3< <(exec sleep 86400 2>/dev/null)
holder=$!
/usr/bin/python3 "$root/tests/fake_dxtrade/server.py" --demo --lifetime 86400 <&3 >"$work/server.out" 2>"$work/server.err" &
server=$!
trap 'kill "$holder" "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; echo "demo files: $work (the order log home/.local/share/kelvix/orders.db, standard error kelvix-stderr.log)"' EXIT
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
[[ -n "$port" ]] || { echo "demo.sh: the demo platform did not start:" >&2; cat "$work/server.err" >&2; exit 1; }

# The example configuration, pointed at the loopback platform.
sed "s#^base_url = .*#base_url = \"http://127.0.0.1:$port\"#" "$root/config.example.toml" >"$work/demo.toml"
if [ "$(locale charmap 2>/dev/null)" != "UTF-8" ]; then export LC_ALL=C.UTF-8; fi
# A home of its own: the demo's order log and diagnostics stay in the temporary folder.
mkdir -p "$work/home"
HOME="$work/home" "$root/scripts/demo-keyring.sh" "$bin" --config "$work/demo.toml" 2>"$work/kelvix-stderr.log"
