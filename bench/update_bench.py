#!/usr/bin/env python3
"""Runs the update benchmark and sets each update beside its yardstick.

    bench/update_bench.py [build folder]      (default: build)

Full update: a 200 MiB game of 500 files downloaded from a local HTTP server into an empty update
folder, beside one curl process fetching the same files over one connection plus one
`openssl dgst -sha256` over them. Incremental update: one file of 500 changed, beside `cp -r` of
the game folder. An update brings its files to the disk before the swap, so the yardsticks that
carry the goals do too: each ends with `sync -f` on the folder it wrote. Prints the median times
of three repetitions, the ratios to the durable yardsticks with their goals, and for comparison
the ratios to the yardsticks without `sync -f`.
"""
import json
import pathlib
import subprocess
import sys

GOALS = {"full": 1.15, "incremental": 1.3}


def main() -> int:
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    exe = build / "bench" / "update_bench"
    if not exe.exists():
        print(f"{exe} is missing: build the target update_bench first", file=sys.stderr)
        return 2
    out = subprocess.run(
        [str(exe), "--benchmark_format=json", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True, timeout=900).stdout
    median = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            median[b["run_name"].split("/")[0]] = b["real_time"]  # milliseconds
    rows = [
        ("full", "BM_FullUpdate", "BM_FullDurableBaseline", "curl + openssl dgst + sync -f",
         "BM_FullBaseline"),
        ("incremental", "BM_IncrementalUpdate", "BM_CopyTreeDurable", "cp -r + sync -f",
         "BM_CopyTree"),
    ]
    for name, ours, base, label, plain in rows:
        ratio = median[ours] / median[base]
        ok = ratio <= GOALS[name]
        print(f"{name:12} update {median[ours]:8.1f} ms   {label:30} {median[base]:8.1f} ms   "
              f"ratio {ratio:4.2f} (goal <= {GOALS[name]}) {'ok' if ok else 'MISSED'}   "
              f"(without sync -f {median[plain]:8.1f} ms, ratio {median[ours] / median[plain]:4.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
