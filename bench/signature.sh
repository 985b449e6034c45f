#!/usr/bin/env bash
# Runs signature_bench: the signature check of a 100,000-line manifest against
# its floor, OpenSSL's SHA-256 of the same text and one Ed25519 verification
# (the parse of the text is shown beside them). Then the memory a hostile manifest costs before
# it is refused: 256 MiB (the most a manifest may be) of bytes that are no
# UTF-8, served by a loopback nginx (length announced) and by a small server
# that closes the connection instead, fetched by zelvanor-update with the test
# release keys built in and by the one without keys; peak resident memory
# against 1.1 x the body + 32 MiB.
# Usage: bench/signature.sh <build folder> (a Release build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$(cd "${1:?usage: signature.sh <build folder>}" && pwd)
bench_need signature.sh "$build/signature_bench" "$build/zelvanor-update" "$build/zelvanor-update-testkeys" python3

bench_scratch signature
out="$data/bench.json"

# Five interleaved repetitions of each; the medians are compared.
"$build/signature_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json

python3 - "$out" <<'PY'
import json, os, sys
b = {x["name"].split("/")[0]: x for x in json.load(open(sys.argv[1]))["benchmarks"]
     if x.get("aggregate_name") == "median"}
verify, floor, parse = b["BM_VerifySignature"], b["BM_SignatureFloor"], b["BM_ParseManifest"]
ratio = verify["real_time"] / floor["real_time"]
print()
print("manifest of %d lines, %d bytes" % (verify["lines"], verify["bytes"]))
print("%-40s %10.2f ms" % ("signature check", verify["real_time"]))
print("%-40s %10.2f ms" % ("SHA-256 of the text + one Ed25519 verify", floor["real_time"]))
print("%-40s %10.2f ms" % ("manifest parse", parse["real_time"]))
print("%-40s %10.3f" % ("check / floor", ratio))
table = os.environ.get("ZV_BENCH_TABLE")
if table:
    with open(table, "a") as f:
        f.write("\t".join(["signature, 100,000 lines", "signature check (ms)", "%.2f" % verify["real_time"],
                           "OpenSSL SHA-256 of the text + one Ed25519 verify", "%.2f" % floor["real_time"],
                           "%.3f" % ratio, "<= 1.1 x floor", "yes" if ratio <= 1.1 else "no"]) + "\n")
PY

body_mib=256
mkdir -p "$data/srv/channels/mac"
python3 -c "import sys; sys.stdout.buffer.write(b'\xff' * ($body_mib << 20))" >"$data/srv/channels/mac/manifest.txt"
bench_serve "$data/srv"
announced=$URL
# The same bytes without a length: HTTP/1.0, the body ends with the connection.
python3 - "$data/srv/channels/mac/manifest.txt" "$data/port" <<'PY' &
import http.server, sys
body = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        with open(body, "rb") as f:
            while block := f.read(1 << 20):
                self.wfile.write(block)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[2], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
closer=$!
trap 'kill $closer 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 100); do [ -s "$data/port" ] && break; sleep 0.1; done
unannounced="http://127.0.0.1:$(cat "$data/port")"

goal=$(awk -v b="$body_mib" 'BEGIN { printf "%.0f", b * 1.1 + 32 }')
printf '\n%-44s %12s %10s\n' "256 MiB manifest of bytes that are no UTF-8" "peak MiB" "goal"
for served in announced unannounced; do
  url=${!served}
  for program in zelvanor-update-testkeys zelvanor-update; do
    rm -rf "$data/game"
    status=0
    /usr/bin/time -v -o "$data/time" "$build/$program" --server "$url" --root "$data/game" >/dev/null 2>&1 || status=$?
    [ "$status" = 1 ] || { echo "signature.sh: $program ended with $status, not 1 (failed)" >&2; exit 1; }
    peak=$(peak_mib "$data/time")
    who=$([ "$program" = zelvanor-update ] && echo "no keys" || echo "release keys")
    holds=$([ "$peak" -le "$goal" ] && echo yes || echo no)
    printf '%-44s %12s %10s\n' "$who, length $served" "$peak" "<= $goal"
    bench_row "signature, hostile 256 MiB manifest" "peak MiB, $who, length $served" "$peak" - - - \
      "<= 1.1 x body + 32 MiB" "$holds"
  done
done
