#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan (a compiler warning
# fails the build), runs every test with LeakSanitizer on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/format.sh --check
export LC_ALL=C.UTF-8
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVIX_SANITIZE=ON -DKELVIX_WERROR=ON >/dev/null
cmake --build build/test -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
# Leaks are reported, except the terminal library's own (tests/lsan.supp says which).
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test --output-on-failure -j"$jobs" --timeout 300
