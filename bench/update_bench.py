#!/usr/bin/env python3
"""Runs the update benchmark and sets each update beside its yardsticks.

    bench/update_bench.py [build folder]      (default: build)

Full update: a 200 MiB game of 500 files downloaded from a local HTTP server into an empty update
folder, beside one curl process fetching the same files over one connection plus one
`openssl dgst -sha256` over them. Incremental update: one file of 500 changed, beside `cp -al`
of the game folder (what linking the 499 unchanged files costs at the least) and `cp -r` of it
(what copying them cost). An update brings its files to the disk before the swap, so the
yardsticks that carry the goals do too: each ends with `sync -f` on the folder it wrote. Prints
the median times of three repetitions, the ratios to the durable yardsticks with their goals, for
comparison the ratios to the yardsticks without `sync -f`, and the incremental update with every
link refused (the copying fallback).

Space: the extra disk space an update needs at its peak (the staging folder complete, before
the swap), as the allocated blocks of what the staging folder does not share with the replaced
update folder, and as the drop of the file system's free blocks; the largest value of all
iterations (for the incremental update it depends on which file changed: 480 files are about
0.2 MiB, 20 are 5 MiB).
"""
import json
import pathlib
import subprocess
import sys

# (row, ours, yardstick, label, yardstick without sync -f or None, goal)
ROWS = [
    ("full", "BM_FullUpdate", "BM_FullDurableBaseline", "curl + openssl dgst + sync -f",
     "BM_FullBaseline", 1.15),
    ("incremental", "BM_IncrementalUpdate", "BM_LinkTreeDurable", "cp -al + sync -f", None, 1.5),
    ("incremental", "BM_IncrementalUpdate", "BM_CopyTreeDurable", "cp -r + sync -f",
     "BM_CopyTree", 0.3),
]
SPACE = [
    ("full", "BM_FullUpdate"),
    ("incremental", "BM_IncrementalUpdate"),
    ("incremental, links refused", "BM_IncrementalUpdateCopying"),
]


def main() -> int:
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    exe = build / "bench" / "update_bench"
    if not exe.exists():
        print(f"{exe} is missing: build the target update_bench first", file=sys.stderr)
        return 2
    out = subprocess.run(
        [str(exe), "--benchmark_format=json", "--benchmark_repetitions=3"],
        check=True, capture_output=True, text=True, timeout=1200).stdout
    median, peak = {}, {}
    for b in json.loads(out)["benchmarks"]:
        name = b["run_name"].split("/")[0]
        if b.get("aggregate_name") == "median":
            median[name] = b["real_time"]  # milliseconds
        elif b.get("run_type") == "iteration" and "peak_extra_MiB" in b:
            old = peak.get(name, (0.0, 0.0))
            peak[name] = (max(old[0], b["peak_extra_MiB"]), max(old[1], b["free_drop_MiB"]))
    for name, ours, base, label, plain, goal in ROWS:
        ratio = median[ours] / median[base]
        line = (f"{name:12} update {median[ours]:8.1f} ms   {label:30} {median[base]:8.1f} ms   "
                f"ratio {ratio:5.3f} (goal <= {goal}) {'ok' if ratio <= goal else 'MISSED'}")
        if plain:
            line += (f"   (without sync -f {median[plain]:8.1f} ms, "
                     f"ratio {median[ours] / median[plain]:5.3f})")
        print(line)
    copying = median["BM_IncrementalUpdateCopying"]
    print(f"incremental update with every link refused (copies) {copying:8.1f} ms, "
          f"ratio to cp -r + sync -f {copying / median['BM_CopyTreeDurable']:5.3f}")
    for name, bench in SPACE:
        extra, drop = peak[bench]
        print(f"peak extra space, {name:28} {extra:8.2f} MiB unshared blocks of the staging "
              f"folder, {drop:8.2f} MiB drop of free blocks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
