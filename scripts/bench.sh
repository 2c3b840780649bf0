#!/usr/bin/env bash
# Builds the Release tree and runs every *_bench executable briefly, three repetitions each, then
# prints one table of the medians. Extra arguments go to every benchmark (e.g. a filter).
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8
jobs=${BENCH_JOBS:-3}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs" >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
find build/release -type f -name '*_bench' -perm -u+x | sort | while read -r exe; do
    # This Google Benchmark takes the minimum time as plain seconds.
    "$exe" --benchmark_min_time=0.1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_format=json "$@" >"$out/$(basename "$exe").json" 2>/dev/null ||
        echo "$exe failed" >&2
done
python3 - "$out" <<'PY'
import json, pathlib, sys
rows = []
for f in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    try:
        data = json.loads(f.read_text())
    except ValueError:
        continue
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") == "median":
            rows.append((b["run_name"], b["real_time"], b["time_unit"]))
width = max([len(r[0]) for r in rows] + [4])
print(f"{'name':<{width}}  {'median':>12}  unit")
for name, t, unit in rows:
    print(f"{name:<{width}}  {t:>12.3f}  {unit}")
PY
