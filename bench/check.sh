#!/bin/sh
# Runs check_bench and times openssl and sha256sum over the same 1 GiB in the
# same run. Usage: bench/check.sh <build folder> (a Release build).
set -eu
build=${1:?usage: check.sh <build folder>}
data=$(mktemp -d /tmp/zv-bench-check-XXXXXX)
trap 'rm -rf "$data"' EXIT INT TERM
export ZV_BENCH_DATA="$data"

/usr/bin/time -v -o "$data/time-check" "$build/check_bench" --benchmark_out="$data/result.json" --benchmark_out_format=json

# Warm cache for everybody: the engine has just read the same files.
files=$(ls "$data"/deep/big/*.bin)
bytes=$(cat $files | wc -c)
t0=$(date +%s.%N); openssl dgst -sha256 $files >/dev/null; t1=$(date +%s.%N)
sha256sum $files >/dev/null; t2=$(date +%s.%N)

peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$data/time-check")
python3 - "$data/result.json" "$bytes" "$t0" "$t1" "$t2" "$peak" <<'PY'
import json, os, sys
res = json.load(open(sys.argv[1]))
b = {x["name"]: x for x in res["benchmarks"]}
nbytes, t0, t1, t2 = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
quick = b["BM_QuickCheck/min_time:2.000"] if "BM_QuickCheck/min_time:2.000" in b else next(v for k, v in b.items() if k.startswith("BM_QuickCheck"))
deep = next(v for k, v in b.items() if k.startswith("BM_DeepCheck"))
mib = 1 << 20
engine = deep["bytes_per_second"] / mib
openssl = nbytes / (t1 - t0) / mib
sha = nbytes / (t2 - t1) / mib
print()
print("quick check, %d files: %.1f ms per check, %.2f us per file, %.2f lstat + %.2f stat per file, %d opens"
      % (quick["files"], quick["real_time"], quick["us_per_file"], quick["lstat_per_file"],
         quick["stat_per_file"], quick["opens_per_check"]))
print("%-28s %10s %8s" % ("deep check, 1 GiB", "MiB/s", "ratio"))
print("%-28s %10.0f %8.2f" % ("zv check (deep)", engine, 1.0))
print("%-28s %10.0f %8.2f" % ("openssl dgst -sha256", openssl, engine / openssl))
print("%-28s %10.0f %8.2f" % ("sha256sum", sha, engine / sha))
print("peak memory of check_bench: %s MiB" % sys.argv[6])
table = os.environ.get("ZV_BENCH_TABLE")
if table:
    yes = lambda ok: "yes" if ok else "no"
    rows = [
        ("check, 20,000 files", "quick check (ms)", "%.1f" % quick["real_time"], "-", "-", "-", "< 1000 ms",
         yes(quick["real_time"] < 1000)),
        # A few status queries per check (the state and installed files) come on top.
        ("check, 20,000 files", "status queries per file",
         "%.4f" % (quick["lstat_per_file"] + quick["stat_per_file"]), "-", "-", "-", "<= 2 (+ a few per check)",
         yes(quick["lstat_per_file"] + quick["stat_per_file"] <= 2.001)),
        ("check, 1 GiB", "deep check (MiB/s)", "%.0f" % engine, "openssl dgst -sha256", "%.0f" % openssl,
         "%.2f" % (engine / openssl), ">= 0.90 x openssl", yes(engine / openssl >= 0.9)),
        ("check, 1 GiB", "deep check (MiB/s)", "%.0f" % engine, "sha256sum", "%.0f" % sha,
         "%.2f" % (engine / sha), "-", "-"),
        ("check", "peak memory of check_bench (MiB)", sys.argv[6], "-", "-", "-", "-", "-"),
    ]
    with open(table, "a") as out:
        for r in rows:
            out.write("\t".join(r) + "\n")
PY
