#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a temporary HOME, never the user's keyring.
#   run-with-keyring.sh gnome -- CMD...   gnome-keyring-daemon, its login collection unlocked
#   run-with-keyring.sh gnome-empty -- CMD...   gnome-keyring-daemon unlocked with an empty
#                                         password, which makes no collection at all
#   run-with-keyring.sh mock  -- CMD...   a bus that activates nothing (the command starts its
#                                         own mock Secret Service when it wants one)
# The whole session is bounded by KEYRING_SESSION_TIMEOUT seconds (default 120).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Waits until a name has an owner on the session bus (at most ~5 s).
wait_for_name() {
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.05
  done
  echo "run-with-keyring.sh: $1 did not appear on the bus" >&2
  return 1
}

if [[ "${1:-}" == --inner ]]; then
  mode=$2; shift 3
  if [[ "$mode" == gnome* ]]; then
    # An empty unlock password creates no login collection; any non-empty one does.
    password=kelvix-test
    [[ "$mode" == gnome-empty ]] && password=
    printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # The daemon forks before it owns its bus name; a client that came first would have the
    # bus activate a second, empty daemon.
    wait_for_name org.freedesktop.secrets
  fi
  set +e
  "$@"
  exit $?
fi

mode=${1:?usage: run-with-keyring.sh gnome|gnome-empty|mock -- CMD...}
[[ "${2:-}" == -- ]] || { echo "usage: run-with-keyring.sh gnome|gnome-empty|mock -- CMD..." >&2; exit 2; }
shift 2
for tool in dbus-run-session dbus-send timeout; do
  command -v "$tool" >/dev/null || { echo "run-with-keyring.sh: $tool not found" >&2; exit 77; }
done
if [[ "$mode" == gnome* ]] && ! command -v gnome-keyring-daemon >/dev/null; then
  echo "run-with-keyring.sh: gnome-keyring-daemon not found" >&2; exit 77
fi

# Set before the bus starts, so whatever the bus activates (the keyring's prompter) sees the
# temporary HOME too.
export HOME; HOME=$(mktemp -d "${TMPDIR:-/tmp}/kelvix-keyring.XXXXXX")
trap 'rm -rf "$HOME"' EXIT
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$HOME/run
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export KELVIX_KEYRING_SESSION=$mode

args=()
[[ "$mode" == mock ]] && args=(--config-file="$here/nosvc.conf")
# dbus-run-session always warns that it cannot raise the fd limit when not privileged; drop that line.
set +e
timeout --kill-after=5 "${KEYRING_SESSION_TIMEOUT:-120}" \
  dbus-run-session "${args[@]}" -- "$0" --inner "$mode" -- "$@" \
  2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
rc=$?
exit $rc
