#!/bin/sh
# Runs signature_bench: the signature check of a 100,000-line manifest against
# the parse of the same text. Usage: bench/signature.sh <build folder> (a Release build).
set -eu
build=${1:?usage: signature.sh <build folder>}
out=$(mktemp /tmp/zv-bench-signature-XXXXXX.json)
trap 'rm -f "$out"' EXIT INT TERM

"$build/signature_bench" --benchmark_out="$out" --benchmark_out_format=json

python3 - "$out" <<'PY'
import json, os, sys
b = {x["name"].split("/")[0]: x for x in json.load(open(sys.argv[1]))["benchmarks"]}
verify, parse = b["BM_VerifySignature"], b["BM_ParseManifest"]
ratio = verify["real_time"] / parse["real_time"]
print()
print("manifest of %d lines, %d bytes" % (verify["lines"], verify["bytes"]))
print("%-28s %10.2f ms" % ("signature check", verify["real_time"]))
print("%-28s %10.2f ms" % ("manifest parse", parse["real_time"]))
print("%-28s %10.3f" % ("check / parse", ratio))
table = os.environ.get("ZV_BENCH_TABLE")
if table:
    with open(table, "a") as f:
        f.write("\t".join(["signature, 100,000 lines", "signature check (ms)", "%.2f" % verify["real_time"],
                           "manifest parse", "%.2f" % parse["real_time"], "%.3f" % ratio, "< 0.05 x parse",
                           "yes" if ratio < 0.05 else "no"]) + "\n")
PY
