#!/usr/bin/env bash
# The launcher window's cost while it animates (snow + the sliding progress
# segment), and its start-up time to the first painted frame.
#
#   bench/window.sh [BUILD_DIR]      (default: build)
#
# The launcher runs offscreen against a loopback server that answers a byte
# every two seconds, so the update run stays in "checking" (sliding segment)
# for the whole measurement. CPU time comes from /proc/<pid>/stat (utime +
# stime) over 10 seconds, after one second of warm-up. The first-frame time
# is what the launcher itself reports with ZV_TRACE_FIRST_FRAME=1:
#   first-frame-ms <since process start> <since main()>
# Goals: under 5 % of one core while animating; first frame under 300 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build}
bin="$build/zelvanor-launcher"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
export QT_QPA_PLATFORM=offscreen
unset ZV_SERVER

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A server that never finishes its answer, on a free loopback port.
python3 - "$work/port" <<'PY' &
import socket, sys, threading, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(16)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
def trickle(c):
    try:
        for ch in b"HTTP/1.1 200 OK\r\nX-Slow: " + b"a" * 10000:
            c.send(bytes([ch])); time.sleep(2)
    except OSError:
        pass
while True:
    c, _ = s.accept(); threading.Thread(target=trickle, args=(c,), daemon=True).start()
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
server="http://127.0.0.1:$port"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# CPU while animating.
"$bin" --server "$server" --root "$work/game" 2>/dev/null &
lp=$!
pids+=($lp)
sleep 1
t0=$(cpu_ticks "$lp"); s0=$(now)
sleep 10
t1=$(cpu_ticks "$lp"); s1=$(now)
grep VmHWM "/proc/$lp/status" >"$work/hwm" 2>/dev/null || true
kill "$lp"; wait "$lp" 2>/dev/null || true
cpu=$(awk -v a="$t0" -v b="$t1" -v s="$s0" -v e="$s1" -v hz="$ticks" 'BEGIN { printf "%.2f", (b - a) / hz / (e - s) * 100 }')

# First frame, five cold-ish starts; the median is reported.
frames=()
for i in 1 2 3 4 5; do
  line=$(ZV_TRACE_FIRST_FRAME=1 timeout 10 "$bin" --server "$server" --root "$work/game$i" 2>&1 >/dev/null &
         pid=$!; sleep 2; kill $pid 2>/dev/null; wait $pid 2>/dev/null; true)
  frames+=("$(printf '%s\n' "$line" | awk '/^first-frame-ms/ { print $2 " " $3 }')")
done
ff_start=$(printf '%s\n' "${frames[@]}" | awk '{ print $1 }' | median)
ff_main=$(printf '%s\n' "${frames[@]}" | awk '{ print $2 }' | median)

printf '%-44s %10s %10s %6s\n' "measure" "value" "goal" "ok"
ok() { awk -v v="$1" -v g="$2" 'BEGIN { print (v < g) ? "yes" : "NO" }'; }
printf '%-44s %9s%% %9s%% %6s\n' "CPU while animating (10 s, one core)" "$cpu" "5" "$(ok "$cpu" 5)"
printf '%-44s %8sms %8sms %6s\n' "first frame, from process start (median/5)" "$ff_start" "300" "$(ok "$ff_start" 300)"
printf '%-44s %8sms %8s %6s\n' "first frame, from main() (median/5)" "$ff_main" "-" "-"

rss=$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "$work/hwm" 2>/dev/null || true)
bench_row "window" "CPU while animating (% of one core)" "$cpu" "-" "-" "-" "< 5 %" "$(ok "$cpu" 5 | sed 's/NO/no/')"
bench_row "window" "first frame from process start (ms)" "$ff_start" "-" "-" "-" "< 300 ms" "$(ok "$ff_start" 300 | sed 's/NO/no/')"
bench_row "window" "peak memory of zelvanor-launcher (MiB)" "${rss:--}" "-" "-" "-" "-" "-"
