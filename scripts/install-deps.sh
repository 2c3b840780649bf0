#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config ccache clang-format
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libsqlite3-dev sqlite3 libdbus-1-dev
  libncurses-dev ncurses-term libgtest-dev libgmock-dev libbenchmark-dev
  dbus gnome-keyring libsecret-tools tmux python3 python3-websockets python3-aiohttp python3-dbus python3-gi)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
