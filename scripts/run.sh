#!/usr/bin/env bash
# Installs what is needed, builds the program (release) and starts it with the example
# configuration against the loopback DXtrade simulator, the demo login in a private keyring.
# Nothing leaves 127.0.0.1; the simulator stops with the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVIX_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target kelvix-tui
# The screen draws UTF-8 (em dashes, arrows); a fresh machine may have no UTF-8 locale set.
if [ "$(locale charmap 2>/dev/null)" != "UTF-8" ]; then export LC_ALL=C.UTF-8; fi
exec tests/fake_dxtrade/demo.sh "$PWD/build/release/app/kelvix-tui"
