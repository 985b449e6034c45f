#!/usr/bin/env bash
# Bytes fetched again per interruption: zelvanor-update installs a 64 MiB
# build (4 MiB chunks, four workers) from a real nginx on loopback, each
# transfer held to 2 MB/s so that the run is mid-download when it is stopped.
# It is stopped ROUNDS times by Ctrl-C (SIGINT) and ROUNDS times by SIGKILL,
# each time followed by a run that resumes and finishes the install. Bytes
# fetched again = the object bytes nginx sent for the stopped run and its
# resume, less the stored bytes of the objects. Ctrl-C lets every transfer
# write what it holds; SIGKILL may lose one write batch (256 KiB) per worker.
# Usage: bench/interrupt.sh BUILD_FOLDER   (with zelvanor-update, zelvanor-publish, zv_apply_driver)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_tools interrupt.sh "${1:-}"
updater="$build/zelvanor-update"
bench_need interrupt.sh "$updater"

rounds=${ZV_BENCH_ROUNDS:-3}
batch=$((256 << 10))
workers=4

bench_scratch interrupt

"$driver" gen "$data/build" 16 $((4 << 20))
# What --run names must be something a launcher can start.
chmod +x "$data/build/text/t000.txt"
"$publisher" --version 1 --title 1 --run text/t000.txt --chunk $((4 << 20)) "$data/build" "$data/srv" >/dev/null 2>&1
bench_serve "$data/srv" --extra 'limit_rate 2m;'
access="$LOGDIR/access.log"

stored=$(awk '$1 == "C" && !seen[$2]++ { s += $3 } END { print s }' "$data/srv/channels/mac/manifest.txt")
lines() { wc -l <"$access"; }
served() { tail -n +"$1" "$access" | awk '$0 ~ /\/objects\// { s += $2 } END { print s + 0 }'; }
# nginx logs a request once its connection is done with it: wait until the
# log has been still for half a second.
settle() {
  local n m
  n=$(lines)
  for _ in $(seq 40); do
    sleep 0.5
    m=$(lines)
    [ "$m" = "$n" ] && return
    n=$m
  done
}
partial_bytes() { du -sb "$1/.zv/dl" 2>/dev/null | awk '{ print $1 }'; }

# One stop by signal $1 and its resume; prints the bytes fetched again.
once() {
  local sig=$1 game="$data/game" mark pid
  rm -rf "$game"
  settle
  mark=$(($(lines) + 1))
  "$updater" --server "$URL" --root "$game" >/dev/null 2>&1 &
  pid=$!
  # Well into the download: every worker has been receiving for a while.
  for _ in $(seq 300); do
    [ "$(partial_bytes "$game" || echo 0)" -ge $((6 << 20)) ] && break
    sleep 0.05
  done
  kill -"$sig" "$pid"
  wait "$pid" || true
  "$updater" --server "$URL" --root "$game" >/dev/null 2>&1 || { echo "interrupt.sh: the resume failed" >&2; exit 1; }
  for f in $(cd "$data/build" && find . -type f); do
    cmp -s "$game/$f" "$data/build/$f" || { echo "interrupt.sh: $f differs after the resume" >&2; exit 1; }
  done
  settle
  echo $(($(served "$mark") - stored))
}

mean() { awk '{ s += $1; n++; if ($1 > m) m = $1 } END { printf "%d %d\n", s / n, m }'; }
: >"$data/int"
: >"$data/kill"
for _ in $(seq "$rounds"); do
  once INT >>"$data/int"
  once KILL >>"$data/kill"
done
read -r int_mean int_max < <(mean <"$data/int")
read -r kill_mean kill_max < <(mean <"$data/kill")
echo "Ctrl-C, bytes fetched again: $(tr '\n' ' ' <"$data/int")" >&2
echo "SIGKILL, bytes fetched again: $(tr '\n' ' ' <"$data/kill")" >&2
printf '%-40s %12s %12s\n' "stop, then resume (loopback, 2 MB/s)" "mean" "most"
printf '%-40s %12d %12d\n' "Ctrl-C: bytes fetched again" "$int_mean" "$int_max"
printf '%-40s %12d %12d\n' "SIGKILL: bytes fetched again" "$kill_mean" "$kill_max"

# Ctrl-C writes everything received: what is fetched again is what was on
# its way (socket buffers) and the block the flag was seen at. SIGKILL adds
# at most one write batch per worker to that.
int_goal=$batch
kill_goal=$((workers * batch + batch))
bench_row "interrupt a download, then resume" "Ctrl-C: bytes fetched again (mean of $rounds)" "$int_mean" \
  "-" "-" "-" "< $int_goal" "$([ "$int_max" -lt "$int_goal" ] && echo yes || echo no)"
bench_row "interrupt a download, then resume" "SIGKILL: bytes fetched again (mean of $rounds)" "$kill_mean" \
  "-" "-" "-" "< $kill_goal" "$([ "$kill_max" -lt "$kill_goal" ] && echo yes || echo no)"
