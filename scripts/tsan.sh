#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in build/tsan and runs them; a race, a lock-order
# inversion or any other report fails the run. The tree is built at -O1 with line tables only
# (-g1) and without the benchmarks, so that it fits beside the AddressSanitizer build in CI's
# time. The tmux end-to-end tests are left out: they drive the whole program through its screen,
# one at a time, and the threads they run are the same code the other tests drive (the stream and
# connect threads against the loopback platform and gateway, the order log on a real SQLite file).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export LC_ALL=C.UTF-8
jobs=$(nproc)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DKELVIX_TSAN=ON \
    -DKELVIX_BENCHMARKS=OFF -DKELVIX_WERROR=ON >/dev/null
cmake --build build/tsan -j"$jobs"
# halt_on_error: the first report ends the test process with a failure; tests/tsan.supp says
# what is left out and why.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 300 -E '_e2e$|^crash\.restores_terminal$'
