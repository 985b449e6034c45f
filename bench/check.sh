#!/usr/bin/env bash
# Runs check_bench and times openssl and sha256sum over the same bytes in the
# same run: a deep check of 1 GiB in one file (one stream against one stream)
# and in 64 files (hashed several at once, against openssl's one stream), the
# latter also on two cores only. Usage: bench/check.sh <build folder> (a Release build).
set -eu
. "$(dirname "$0")/lib.sh"
build=${1:?usage: check.sh <build folder>}
data=$(mktemp -d /tmp/zv-bench-check-XXXXXX)
trap 'rm -rf "$data"' EXIT INT TERM
export ZV_BENCH_DATA="$data"

/usr/bin/time -v -o "$data/time-check" "$build/check_bench" --benchmark_out="$data/result.json" --benchmark_out_format=json
# The same 64 files with two cores to run on (the data is made already).
taskset -c 0,1 "$build/check_bench" --benchmark_filter='BM_DeepCheck/64' \
  --benchmark_out="$data/result-2cores.json" --benchmark_out_format=json >/dev/null

# Warm cache for everybody: the engine has just read the same files. Each
# peer's figure is the median of three runs.
median3() { # COMMAND...: median seconds of three runs
  for _ in 1 2 3; do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    elapsed "$t0" "$t1" 6; echo
  done | median
}
one=$(ls "$data"/deep-1/big/*.bin)
many=$(ls "$data"/deep-64/big/*.bin)
bytes=$(cat $one | wc -c)
openssl_one=$(median3 openssl dgst -sha256 $one)
openssl_many=$(median3 openssl dgst -sha256 $many)
sha_one=$(median3 sha256sum $one)
# The quick check's peer: the same status of every item, by find, over the
# same tree (check_bench made it and has walked it, so the cache is warm).
[ -d "$data/quick" ] || { echo "check.sh: check_bench left no quick tree" >&2; exit 1; }
find_quick=$(median3 find "$data/quick" -printf '%s %T@\n')

peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$data/time-check")
python3 - "$data/result.json" "$data/result-2cores.json" "$bytes" "$openssl_one" "$openssl_many" "$sha_one" "$peak" "$(nproc)" "$find_quick" <<'PY'
import json, os, sys
def load(p):
    return {x["name"]: x for x in json.load(open(p))["benchmarks"]}
b, b2 = load(sys.argv[1]), load(sys.argv[2])
nbytes = int(sys.argv[3])
t_one, t_many, t_sha = float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
peak, cores = sys.argv[7], int(sys.argv[8])
find_ms = float(sys.argv[9]) * 1000
quick = next(v for k, v in b.items() if k.startswith("BM_QuickCheck"))
pick = lambda d, n: next(v for k, v in d.items() if k.startswith("BM_DeepCheck/%d/" % n) or k == "BM_DeepCheck/%d" % n)
mib = 1 << 20
one = pick(b, 1)["bytes_per_second"] / mib
many = pick(b, 64)["bytes_per_second"] / mib
many2 = pick(b2, 64)["bytes_per_second"] / mib
openssl_one = nbytes / t_one / mib
openssl_many = nbytes / t_many / mib
sha = nbytes / t_sha / mib
print()
print("quick check, %d files: %.1f ms per check, %.2f us per file, %.2f lstat + %.2f stat per file, %d opens"
      % (quick["files"], quick["real_time"], quick["us_per_file"], quick["lstat_per_file"],
         quick["stat_per_file"], quick["opens_per_check"]))
print("%-40s %10s %8s" % ("deep check, 1 GiB", "MiB/s", "ratio"))
print("%-40s %10.0f %8.2f" % ("zv check (deep), 1 file", one, 1.0))
print("%-40s %10.0f %8.2f" % ("openssl dgst -sha256, 1 file", openssl_one, one / openssl_one))
print("%-40s %10.0f %8.2f" % ("sha256sum, 1 file", sha, one / sha))
print("%-40s %10.0f %8.2f" % ("zv check (deep), 64 files", many, many / openssl_many))
print("%-40s %10.0f %8.2f" % ("zv check (deep), 64 files, 2 cores", many2, many2 / openssl_many))
print("%-40s %10.0f %8s" % ("openssl dgst -sha256, 64 files", openssl_many, "1.00"))
print("find -printf over the quick tree: %.1f ms" % find_ms)
print("peak memory of check_bench: %s MiB" % peak)
table = os.environ.get("ZV_BENCH_TABLE")
if table:
    yes = lambda ok: "yes" if ok else "no"
    many_goal = 3.0 if cores >= 4 else 1.8
    rows = [
        ("check, 20,000 files", "quick check (ms)", "%.1f" % quick["real_time"], "-", "-", "-", "< 1000 ms",
         yes(quick["real_time"] < 1000)),
        ("check, 20,000 files", "quick check (ms)", "%.1f" % quick["real_time"], "find -printf '%s %T@' (whole process)",
         "%.1f" % find_ms, "%.2f" % (quick["real_time"] / find_ms), "<= 1.5 x find",
         yes(quick["real_time"] / find_ms <= 1.5)),
        # A few status queries per check (the state and installed files) come on top.
        ("check, 20,000 files", "status queries per file",
         "%.4f" % (quick["lstat_per_file"] + quick["stat_per_file"]), "-", "-", "-", "<= 2 (+ a few per check)",
         yes(quick["lstat_per_file"] + quick["stat_per_file"] <= 2.001)),
        ("check, 1 GiB in 1 file", "deep check (MiB/s)", "%.0f" % one, "openssl dgst -sha256", "%.0f" % openssl_one,
         "%.2f" % (one / openssl_one), ">= 0.95 x openssl", yes(one / openssl_one >= 0.95)),
        ("check, 1 GiB in 1 file", "deep check (MiB/s)", "%.0f" % one, "sha256sum", "%.0f" % sha,
         "%.2f" % (one / sha), "-", "-"),
        ("check, 1 GiB in 64 files", "deep check (MiB/s), %d cores" % cores, "%.0f" % many,
         "openssl dgst -sha256 (one stream)", "%.0f" % openssl_many, "%.2f" % (many / openssl_many),
         ">= %.1f x openssl" % many_goal, yes(many / openssl_many >= many_goal)),
        ("check, 1 GiB in 64 files", "deep check (MiB/s), 2 cores (taskset)", "%.0f" % many2,
         "openssl dgst -sha256 (one stream)", "%.0f" % openssl_many, "%.2f" % (many2 / openssl_many),
         ">= 1.8 x openssl", yes(many2 / openssl_many >= 1.8)),
        ("check", "peak memory of check_bench (MiB)", peak, "-", "-", "-", "-", "-"),
    ]
    with open(table, "a") as out:
        for r in rows:
            out.write("\t".join(r) + "\n")
PY
