#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose Secret Service is a fresh, unlocked
# gnome-keyring holding the demo broker login ("demo" / "demo"). The keyring lives in a
# temporary folder that is removed afterwards; the user's own keyring and session bus are
# never touched. Everything else (HOME, the configuration file, the order log) stays as it is.
# The command's standard error reaches the terminal through a pipe, so the program cannot tell
# that it would paint over its screen: send it to a file.
#
#   scripts/demo-keyring.sh build/release/app/kelvix-tui --config demo.toml 2>demo-stderr.log
set -euo pipefail

if [[ "${1:-}" == --inner ]]; then
  keyring_home=$2; shift 2
  # Only the daemon sees the temporary folders: its keyring files and its control socket stay
  # away from a gnome-keyring the user may already run.
  printf 'kelvix-demo' | env -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon forks before it owns its bus name.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.05
  done
  # The same attributes and label the program gives its own items.
  for entry in username password; do
    printf 'demo' | secret-tool store --label="$entry@kelvix:default (kelvix-tui 0.9.358)" \
      service kelvix username "$entry" target default application kelvix-tui
  done
  set +e
  "$@"
  exit $?
fi

if [[ $# -eq 0 ]]; then
  echo "usage: scripts/demo-keyring.sh COMMAND [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || { echo "demo-keyring.sh: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/kelvix-demo-keyring.XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
mkdir -m 700 -p "$keyring_home/run" "$keyring_home/data"
# A bus that activates nothing: a daemon started by activation would inherit this shell's HOME
# and open the user's own keyring files.
cat >"$keyring_home/bus.conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
set +e
# dbus-run-session warns that it cannot raise the fd limit when not privileged; drop that line.
dbus-run-session --config-file="$keyring_home/bus.conf" -- "$0" --inner "$keyring_home" "$@" \
  2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
rc=$?
exit $rc
