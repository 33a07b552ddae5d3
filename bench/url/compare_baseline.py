#!/usr/bin/env python3
"""Runs url_bench with its baseline parser and prints, per case, the median time of the baseline
and of the current parser and their ratio.

The two parsers are in the same binary (see CMakeLists.txt here). Google Benchmark's random
interleaving runs the repetitions of all benchmarks in a shuffled order, so that a change in the
machine's load during the run falls on both sides of every pair alike. Per case the median and
the fastest repetition are shown; on a shared machine the fastest is the one least disturbed.

usage: compare_baseline.py path/to/url_bench [repetitions] [extra url_bench arguments...]
"""
import json
import statistics
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = sys.argv[1]
    repetitions = sys.argv[2] if len(sys.argv) > 2 else "15"
    command = [
        binary,
        "--benchmark_format=json",
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_min_time=0.05",
        *sys.argv[3:],
    ]
    result = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    times = {}
    for run in result["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        case, _, variant = run["run_name"].rpartition("/")
        times.setdefault(case, {}).setdefault(variant, []).append(run["cpu_time"])
    context = result["context"]
    print(f"baseline {context.get('baseline_commit', '(none)')}, {repetitions} repetitions interleaved, CPU time per"
          f" iteration; {context.get('wpt_valid_inputs', '?')} conformance inputs")
    print(f"{'case':<24}{'baseline median':>16}{'current median':>16}{'speed-up':>10}"
          f"{'baseline min':>14}{'current min':>13}{'speed-up':>10}")

    def order(case: str):
        # The order of registration: the page addresses, each address, the rest.
        if case == "page_addresses":
            return (0, 0)
        if case.startswith("address_"):
            return (1, int(case.split("_")[1]))
        return (2, case)

    for case in sorted(times, key=order):
        pair = times[case]
        if "baseline" not in pair or "current" not in pair:
            continue
        old, new = sorted(pair["baseline"]), sorted(pair["current"])
        old_median, new_median = statistics.median(old), statistics.median(new)
        print(f"{case:<24}{old_median:>13.1f} ns{new_median:>13.1f} ns{old_median / new_median:>9.2f}x"
              f"{old[0]:>11.1f} ns{new[0]:>10.1f} ns{old[0] / new[0]:>9.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
