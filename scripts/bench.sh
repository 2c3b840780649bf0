#!/usr/bin/env bash
# Builds the Release tree, runs every *_bench executable briefly (five repetitions each, in a
# random interleaving so that a slow moment of the machine does not fall on one benchmark alone,
# and a median that two slow repetitions do not move)
# and prints one table: per figure what it measures, its median in one unit, and its goal; then
# the goals that compare two figures, as ratios. With BENCH_RUNS=3 the whole set runs three
# times and each cell gives the min / median of the runs. draw_bench runs on one core
# (taskset -c 0) when taskset is there: its pass goals are for a pass no other core helps.
# BENCH_OUT=DIR keeps the runs' JSON there; `scripts/bench.sh --table DIR` prints the table of
# runs kept so. Other arguments go to every benchmark (e.g. a filter).
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8

if [[ ${1:-} == --table ]]; then
    out=$2
else
    jobs=${BENCH_JOBS:-3}
    runs=${BENCH_RUNS:-1}
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/release -j"$jobs" >/dev/null
    if [[ -n ${BENCH_OUT:-} ]]; then
        out=$BENCH_OUT
        mkdir -p "$out"
    else
        out=$(mktemp -d)
        trap 'rm -rf "$out"' EXIT
    fi
    for run in $(seq 1 "$runs"); do
        find build/release -type f -name '*_bench' -perm -u+x | sort | while read -r exe; do
            pin=()
            if [[ $(basename "$exe") == draw_bench ]] && command -v taskset >/dev/null; then pin=(taskset -c 0); fi
            # This Google Benchmark takes the minimum time as plain seconds.
            "${pin[@]}" "$exe" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
                --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
                --benchmark_format=json "$@" >"$out/run$run-$(basename "$exe").json" 2>/dev/null ||
                echo "$exe failed" >&2
        done
    done
fi

python3 - "$out" <<'PY'
import json, pathlib, re, statistics, sys

# name: (what it measures, unit, goal[, counter that holds the figure in microseconds])
FIGURES = {
    "BM_SortOrders": ("the row order of 10,000 session orders worked out again after a time changed", "µs", ""),
    "BM_RealizedPnl": ("the realized P&L of 10,000 session orders over 200 instruments, matched whole", "µs", ""),
    "BM_MergeSessionOrders": ("a 10,000-order list with one order changed merged into the session list "
                              "without word of what changed", "µs", ""),
    "BM_DrawIntoBuffer": ("the 200×60 screen with 10,000 orders drawn into the buffer", "µs", ""),
    "BM_DrawIntoBufferAfterUpdates": ("the same after updates moved a tenth of the orders' times", "µs", ""),
    "BM_Pass/10000": ("merge check, draw and flush of one frame, 10,000 orders", "µs", ""),
    "BM_Pass/500": ("the same, 500 orders", "µs", ""),
    "BM_LoopPass/10000": ("one main-loop pass with a quote (events, selections, draw, flush), 10,000 orders",
                          "µs", "≤ 1 ms"),
    "BM_LoopPass/500": ("the same, 500 orders", "µs", ""),
    "BM_LoopPassWithOrdersEvent/1000": ("the pass with the whole order list pushed again, one order changed, "
                                        "1,000 orders", "µs", ""),
    "BM_LoopPassWithOrdersEvent/10000": ("the same, 10,000 orders", "µs", "≤ 1.5 × BM_LoopPass/10000"),
    "BM_LoopPassWithOrdersEvent/100000": ("the same, 100,000 orders", "µs", "≤ 12 × the 10,000 figure"),
    "BM_LoopPassAfterIdle/10000": ("the quiet 10,000-order pass, each after 1 ms of untimed busy waiting on its "
                                   "core (about the stream thread's time for a resent list)", "µs", ""),
    "BM_KeyPass/10000": ("a pass that moves the selection one row, 10,000 orders", "µs",
                         "≤ BM_LoopPass/10000 + 0.1 ms"),
    "BM_TypicalFrame": ("a 2 KiB push frame split and decoded", "µs", ""),
    "BM_WireLogRx": ("the wire-log line of that frame", "µs", "≤ BM_TypicalFrame"),
    "BM_WireLogRxHuge": ("the wire-log line of a 5 MiB frame, cut at 16,384 bytes", "ms", "≤ 2 ms"),
    "BM_OrdersBody/5000": ("a 5,000-order push decoded afresh", "ms", ""),
    "BM_OrdersBody/40000": ("a 40,000-order push decoded afresh", "ms", ""),
    "BM_OrdersBodyResent/5000": ("the 5,000-order push sent again with one order changed, as the stream "
                                 "thread reads it", "ms", "≤ 0.1 × BM_OrdersBody/5000"),
    "BM_OrdersBodyResent/40000": ("the same, 40,000 orders", "ms", ""),
    "BM_PlaceOrderWithPreCheck": ("one order placed at the handle (pre-check and order, two HTTP round "
                                  "trips to the loopback platform), median of 200 presses", "ms", "", "median_us"),
    "BM_TwoRawPosts": ("the same two POSTs sent raw through the HTTP agent, median of 200", "ms", "", "median_us"),
    "BM_WriteRows/1": ("1,000 rows written by the order log, in events of 1 order", "ms", ""),
    "BM_WriteRows/100": ("1,000 rows written by the order log, in events of 100", "ms", ""),
    "BM_WriteRows/1000": ("1,000 rows written by the order log, in one event", "ms",
                          "≥ 0.8 × BM_RawSqliteRows/1000's rows per second"),
    "BM_RawSqliteRows/1000": ("the same 1,000 rows straight through SQLite in one transaction (the disk's "
                              "own figure)", "ms", ""),
    "BM_DrainAtQuit/1000": ("the quit with ten lists of 1,000 orders queued, until the last row is in the "
                            "file", "ms", "< 1 s"),
    "BM_DrainAtQuit/10000": ("the quit with one list of 10,000 orders queued", "ms", "< 1 s"),
    "BM_LogOrdersUiCost": ("the UI thread's share of logging 1,000 orders", "µs", ""),
    "BM_ApplyOrders1000": ("a 1,000-order list applied to the account state", "µs", ""),
    "BM_ApplyQuoteBurst10000": ("10,000 quotes applied to the account state", "ms", ""),
    "BM_DecodeOpenOrder": ("one TWS open-order message decoded", "µs", ""),
    "BM_EncodePlaceOrder": ("one TWS place-order message encoded", "µs", ""),
}
SECONDS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0}
# (shown as, numerator, denominator, goal): ratios of two figures of one run
RATIOS = [
    ("BM_LoopPassWithOrdersEvent/10000 ÷ BM_LoopPass/10000", "BM_LoopPassWithOrdersEvent/10000",
     "BM_LoopPass/10000", "≤ 1.5"),
    ("BM_LoopPassWithOrdersEvent/10000 ÷ BM_LoopPassAfterIdle/10000", "BM_LoopPassWithOrdersEvent/10000",
     "BM_LoopPassAfterIdle/10000", ""),
    ("BM_LoopPassWithOrdersEvent/100000 ÷ /10000", "BM_LoopPassWithOrdersEvent/100000",
     "BM_LoopPassWithOrdersEvent/10000", "≤ 12"),
    ("BM_OrdersBodyResent/5000 ÷ BM_OrdersBody/5000", "BM_OrdersBodyResent/5000", "BM_OrdersBody/5000", "≤ 0.1"),
    ("BM_WriteRows/1000 rows/s ÷ BM_RawSqliteRows/1000 rows/s", "BM_RawSqliteRows/1000", "BM_WriteRows/1000",
     "≥ 0.8"),
    ("BM_WireLogRx ÷ BM_TypicalFrame", "BM_WireLogRx", "BM_TypicalFrame", "≤ 1"),
]

runs = {}  # run -> name -> seconds (the run's median)
order = []
for f in sorted(pathlib.Path(sys.argv[1]).glob("run*-*.json")):
    run = f.name.split("-", 1)[0]
    try:
        data = json.loads(f.read_text())
    except ValueError:
        continue
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/(iterations:\d+|repeats:\d+|real_time)", "", b["run_name"])
        figure = FIGURES.get(name, ("", "µs", ""))
        if len(figure) > 3 and figure[3] in b:
            value = b[figure[3]] * 1e-6
        else:
            value = b["real_time"] * SECONDS[b["time_unit"]]
        if name not in order:
            order.append(name)
        runs.setdefault(run, {})[name] = value

many = len(runs) > 1
# The table keeps the order above, whatever order the interleaved repetitions ran in.
known = list(FIGURES)
order.sort(key=lambda n: (known.index(n) if n in known else len(known), n))

def cell(values, unit):
    shown = [f"{v / SECONDS[unit]:,.3f}" for v in (min(values), statistics.median(values))]
    return (f"{shown[0]} / {shown[1]}" if many else shown[1]) + f" {unit}"

head = "min / median of the runs" if many else "median"
print(f"| benchmark | what it measures | {head} | goal |")
print("|---|---|---|---|")
for name in order:
    what, unit, goal = FIGURES.get(name, ("", "µs", ""))[:3]
    values = [r[name] for r in runs.values() if name in r]
    print(f"| `{name}` | {what} | {cell(values, unit)} | {goal} |")
print()
print(f"| goal that compares two figures of one run | {'min / median of the runs' if many else 'ratio'} | goal |")
print("|---|---|---|")
for shown, num, den, goal in RATIOS:
    values = [r[num] / r[den] for r in runs.values() if num in r and den in r and r[den] > 0]
    if not values:
        continue
    # Two decimals, or three for a ratio far below one, which two would show as 0.00.
    r = lambda v: f"{v:.3f}" if v < 0.1 else f"{v:.2f}"
    text = f"{r(min(values))} / {r(statistics.median(values))}" if many else r(values[0])
    print(f"| {shown} | {text} | {goal} |")
PY
