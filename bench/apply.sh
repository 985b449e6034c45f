#!/usr/bin/env bash
# Installing a 1 GiB build (half text, half noise, 4 MiB chunks) from a real
# nginx on loopback into an empty folder, beside the same objects fetched by
# curl with four parallel transfers (xargs -P4) and by aria2c -j4, and by the
# same engine without its durable checkpoints (their cost), in one run;
# then an update that changes 5 % of the chunks. Prints ratios, our peak RSS
# and the update's transferred bytes against the changed chunks' stored bytes.
# The data lives under /tmp and is deleted at the end.
# Usage: bench/apply.sh BUILD_FOLDER   (a Release build with zv_apply_driver and zelvanor-publish)
#   ZV_BENCH_ROUNDS (default 8; even, so that each of the two engine variants
#   runs first in as many rounds as the other), ZV_BENCH_REST (seconds of rest
#   after each contender's folder is removed, default 3), ZV_BENCH_APPLY_AA=1
#   (the checkpoints' row compares the apply with itself: the bench's own
#   bias, which must come out at about 1.00).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_tools apply.sh "${1:-}" curl aria2c awk /usr/bin/time

chunk=$((4 << 20))
files=64
each=$((16 << 20))  # 64 x 16 MiB = 1 GiB

bench_scratch apply

echo "generating $files files of $((each >> 20)) MiB and publishing them under $data ..." >&2
"$driver" gen "$data/build" $files $each
# What --run names must be something a launcher can start.
chmod +x "$data/build/text/t000.txt"
"$publisher" --version 1 --title 1 --run text/t000.txt --chunk $chunk "$data/build" "$data/srv" >/dev/null 2>&1
cp "$data/srv/channels/mac/manifest.txt" "$data/manifest-1.txt"

bench_serve "$data/srv"
access="$LOGDIR/access.log"

# The distinct objects of a manifest: "<path> <stored>" per line.
objects() {
  awk '$1 == "C" && !seen[$2]++ { sub(/\r$/, ""); printf "/objects/%s/%s%s %s\n", substr($2, 1, 2), $2, ($4 == "1" ? ".gz" : ""), $3 }' "$1"
}
objects "$data/manifest-1.txt" >"$data/objects-1"
count=$(wc -l <"$data/objects-1")
stored=$(awk '{ s += $2 } END { print s }' "$data/objects-1")
awk -v u="$URL" '{ print u $1 }' "$data/objects-1" >"$data/urls"

served() { # bytes of object bodies nginx sent from access.log line $1 on
  tail -n +"$1" "$access" | awk '$0 ~ /\/objects\// { s += $2 } END { print s + 0 }'
}
lines() { wc -l <"$access"; }

# Every contender starts from the same state, outside the clock: its output
# folder removed, everything flushed, the page cache dropped (as root) and
# the served objects read back into it, then a rest. Removing 1 GiB is not
# free: with online discard and a virtual machine that hands freed memory
# back to its host, its cost lands on whatever runs in the next seconds
# (measured: the second of two installs started right after the first's
# folder was removed took 2.0-2.7 s against 0.9 s, whichever engine it was).
settle() {
  rm -rf "$1"
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then
    echo 3 >/proc/sys/vm/drop_caches
    find "$data/srv" -type f -exec cat {} + >/dev/null
  fi
  sleep "${ZV_BENCH_REST:-3}"
  mkdir -p "$1"
}
curl_run() {
  xargs -P4 -n 16 curl -sSf --remote-name-all --output-dir "$data/curl" <"$data/urls"
}
aria_run() {
  aria2c -q -j4 -x1 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
    -d "$data/aria" -i "$data/urls"
}
apply_run() { /usr/bin/time -v -o "$data/time-apply" "$driver" apply "$URL" "$data/game" >"$data/apply-out"; }
# The same engine without its checkpoints during the download (the final
# flush stays): what they cost, in the same rounds.
bare_variant=apply-without-checkpoints
bare_name="the same engine without checkpoints"
if [ "${ZV_BENCH_APPLY_AA:-}" = 1 ]; then
  bare_variant=apply
  bare_name="the same engine, checkpoints too (A/A: the bench's bias)"
fi
bare_run() { "$driver" "$bare_variant" "$URL" "$data/game" >/dev/null; }
curl_sync_run() { curl_run && sync; }

# Warm the server's page cache once so that no run pays for the first read.
fresh "$data/curl"
curl_run
# And one untimed install: on a virtual machine the first touch of guest
# memory the page cache has never used costs ten times an ordinary write
# (a fresh 1 GiB file writes at ~280 MB/s, the next at ~3.4 GB/s), and the
# apply needs more new page cache than curl does. Without this the figure
# measures the hypervisor, not the launcher.
"$driver" apply "$URL" "$data/warm" >/dev/null
rm -rf "$data/warm"

# Rounds, interleaved so that a slow spell of the machine hits all of them;
# the figures are the medians.
rounds=${ZV_BENCH_ROUNDS:-8}
echo "installing into an empty folder, beside curl and aria2c, $rounds rounds ..." >&2
: >"$data/t-apply"; : >"$data/t-bare"; : >"$data/t-curl"; : >"$data/t-curl-sync"; : >"$data/t-aria"; : >"$data/rss"; : >"$data/load"
# The machine's load average at each round: other work on it shifts every figure.
for round in $(seq "$rounds"); do
  cut -d' ' -f1 /proc/loadavg >>"$data/load"
  # With and without checkpoints, in turn first.
  if [ $((round % 2)) = 1 ]; then settle "$data/game"; timed "$data/t-bare" bare_run; fi
  settle "$data/game"
  timed "$data/t-apply" apply_run
  if [ $((round % 2)) = 0 ]; then settle "$data/game"; timed "$data/t-bare" bare_run; fi
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$data/time-apply" >>"$data/rss"
  settle "$data/curl"; timed "$data/t-curl" curl_run
  settle "$data/curl"; timed "$data/t-curl-sync" curl_sync_run
  settle "$data/aria"; timed "$data/t-aria" aria_run
  printf 'round %d (load %s): apply %s, %s %s\n' "$round" "$(tail -1 "$data/load")" "$(tail -1 "$data/t-apply")" \
    "$bare_variant" "$(tail -1 "$data/t-bare")" >&2
done
rm -rf "$data/curl" "$data/aria"
ours=$(median <"$data/t-apply")
bare_s=$(median <"$data/t-bare")
curl_s=$(median <"$data/t-curl")
curl_sync_s=$(median <"$data/t-curl-sync")
aria_s=$(median <"$data/t-aria")
rss_kib=$(sort -n "$data/rss" | tail -1)
load=$(median <"$data/load")
for f in $(cd "$data/build" && find . -type f); do
  cmp -s "$data/game/$f" "$data/build/$f" || { echo "apply.sh: $f differs" >&2; exit 1; }
done
echo "apply s: $(tr '\n' ' ' <"$data/t-apply")" >&2
echo "$bare_variant s: $(tr '\n' ' ' <"$data/t-bare")" >&2
echo "curl s:  $(tr '\n' ' ' <"$data/t-curl")" >&2

echo "updating 5 % of the chunks ..." >&2
total_chunks=$(awk '$1 == "C"' "$data/manifest-1.txt" | wc -l)
changed=$(( (total_chunks * 5 + 99) / 100 ))
"$driver" mutate "$data/build" $chunk $changed 7
"$publisher" --version 2 --title 2 --run text/t000.txt --chunk $chunk "$data/build" "$data/srv" >/dev/null 2>&1
cp "$data/srv/channels/mac/manifest.txt" "$data/manifest-2.txt"
objects "$data/manifest-2.txt" >"$data/objects-2"
new_stored=$(awk 'NR == FNR { old[$1] = 1; next } !($1 in old) { s += $2; n++ } END { printf "%d %d", s, n }' \
  "$data/objects-1" "$data/objects-2")
new_bytes=${new_stored% *}
new_count=${new_stored#* }
mark=$(( $(lines) + 1 ))
t0=$(now)
"$driver" apply "$URL" "$data/game" >"$data/update-out"
t1=$(now)
update_s=$(elapsed "$t0" "$t1")
# nginx writes a log line only after the last byte went out: wait for them.
for _ in $(seq 100); do
  [ "$(tail -n +"$mark" "$access" | grep -c '/objects/' || true)" -ge "$new_count" ] && break
  sleep 0.1
done
update_sent=$(served "$mark")
for f in $(cd "$data/build" && find . -type f); do
  cmp -s "$data/game/$f" "$data/build/$f" || { echo "apply.sh: $f differs after the update" >&2; exit 1; }
done

# An install cut short at 80 %, then a new build that changes one chunk: the
# cut-short staging folder's chunks are taken from disk, so the server sends
# about the missing fifth and the changed chunk, not the whole build again.
echo "an install cut short at 80 %, then a build that changes one chunk ..." >&2
"$driver" cut "$URL" "$data/cut" 0.8 >"$data/cut-out"
"$driver" mutate "$data/build" $chunk 1 11
"$publisher" --version 3 --title 3 --run text/t000.txt --chunk $chunk "$data/build" "$data/srv" >/dev/null 2>&1
cp "$data/srv/channels/mac/manifest.txt" "$data/manifest-3.txt"
objects "$data/manifest-3.txt" >"$data/objects-3"
whole_bytes=$(awk '{ s += $2 } END { print s }' "$data/objects-3")
mark=$(( $(lines) + 1 ))
"$driver" apply "$URL" "$data/cut" >"$data/cut-resume-out"
# nginx logs a transfer once its last byte went out: wait until the log stands still.
prev=-1
for _ in $(seq 50); do
  n=$(lines)
  [ "$n" = "$prev" ] && break
  prev=$n
  sleep 0.1
done
cut_sent=$(served "$mark")
for f in $(cd "$data/build" && find . -type f); do
  cmp -s "$data/cut/$f" "$data/build/$f" || { echo "apply.sh: $f differs after the cut-short install" >&2; exit 1; }
done
rm -rf "$data/cut"
printf '\ncut short at 80 %%, resumed on a build with one new chunk: %d object bytes sent, the whole build %d\n' \
  "$cut_sent" "$whole_bytes"

stored_max=$(awk '{ if ($2 > m) m = $2 } END { print m }' "$data/objects-1")
rss_goal_kib=$(( (4 * (chunk + stored_max) + (32 << 20)) / 1024 ))
gib=$(awk -v b="$stored" 'BEGIN { printf "%.2f", b / 1073741824 }')
printf '\nbuild: %d files, %d objects of up to %d MiB, %s GiB stored\n' $files "$count" $((chunk >> 20)) "$gib"
printf '%-34s %9s %9s\n' "empty folder to installed (median)" "seconds" "zv/this"
printf '%-34s %9s %9s\n' "zv apply (4 workers)" "$ours" "1.00"
for row in "curl, xargs -P4:$curl_s" "curl, xargs -P4, then sync:$curl_sync_s" "aria2c -j4:$aria_s"; do
  name=${row%:*}; s=${row##*:}
  printf '%-34s %9s %9s\n' "$name" "$s" "$(awk -v a="$ours" -v b="$s" 'BEGIN { printf "%.2f", a / b }')"
done
printf '%-34s %9s %9s\n' "zv $bare_variant" "$bare_s" "$(awk -v a="$ours" -v b="$bare_s" 'BEGIN { printf "%.2f", a / b }')"
# The apply writes durably and curl does not: its peer is curl followed by
# sync; the raw curl ratio is there for information.
printf 'load average over the rounds: %s (median %s)\n' "$(tr '\n' ' ' <"$data/load")" "$load"
printf 'goal: zv / (curl, then sync) <= 1.00 (%s)\n' \
  "$(awk -v a="$ours" -v b="$curl_sync_s" 'BEGIN { print (a / b <= 1.0 ? "met" : "missed") }')"
printf '\npeak RSS of zv apply: %d MiB (goal under %d MiB: %s)\n' $((rss_kib / 1024)) $((rss_goal_kib / 1024)) \
  "$([ "$rss_kib" -lt "$rss_goal_kib" ] && echo met || echo missed)"
printf '\nupdate of %d of %d chunks (%d new objects): %s s\n' "$changed" "$total_chunks" "$new_count" "$update_s"
printf 'object bytes sent by nginx: %d; stored bytes of the new objects: %d (%s)\n' "$update_sent" "$new_bytes" \
  "$([ "$update_sent" -le "$new_bytes" ] && echo "goal met" || echo "goal missed")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
bench_row "apply 1 GiB from nginx" "empty folder to installed (s)" "$ours" "xargs -P4 curl (page cache only)" "$curl_s" \
  "$(ratio "$ours" "$curl_s")" "-" "-"
bench_row "apply 1 GiB from nginx (load average $load)" "empty folder to installed (s)" "$ours" "xargs -P4 curl, then sync" "$curl_sync_s" \
  "$(ratio "$ours" "$curl_sync_s")" "<= 1.00 x curl + sync" \
  "$(awk -v a="$ours" -v b="$curl_sync_s" 'BEGIN { print (a / b <= 1.0 ? "yes" : "no") }')"
bench_row "apply 1 GiB from nginx" "empty folder to installed (s)" "$ours" "aria2c -j4" "${aria_s:-}" \
  "$(ratio "$ours" "${aria_s:-1}")" "-" "-"
if [ "$bare_variant" = apply ]; then
  bench_row "apply 1 GiB from nginx ($rounds rounds)" "empty folder to installed (s)" "$ours" "$bare_name" "$bare_s" \
    "$(ratio "$ours" "$bare_s")" "0.97 - 1.03" \
    "$(awk -v a="$ours" -v b="$bare_s" 'BEGIN { r = a / b; print (r >= 0.97 && r <= 1.03 ? "yes" : "no") }')"
else
  bench_row "apply 1 GiB from nginx ($rounds rounds)" "empty folder to installed (s)" "$ours" "$bare_name" "$bare_s" \
    "$(ratio "$ours" "$bare_s")" "<= 1.05" \
    "$(awk -v a="$ours" -v b="$bare_s" 'BEGIN { print (a / b <= 1.05 ? "yes" : "no") }')"
fi
bench_row "apply 1 GiB from nginx" "peak memory of zv_apply_driver (MiB)" "$((rss_kib / 1024))" "-" "-" "-" \
  "< $((rss_goal_kib / 1024)) MiB" "$([ "$rss_kib" -lt "$rss_goal_kib" ] && echo yes || echo no)"
bench_row "install cut at 80 %, resumed on a new build (1 chunk changed)" "object bytes sent (nginx log)" "$cut_sent" \
  "the whole build's stored bytes" "$whole_bytes" "$(ratio "$cut_sent" "$whole_bytes")" "<= 0.25" \
  "$(awk -v a="$cut_sent" -v b="$whole_bytes" 'BEGIN { print (a / b <= 0.25 ? "yes" : "no") }')"
bench_row "update 5 % of chunks" "object bytes sent (nginx log)" "$update_sent" "changed chunks' stored bytes" "$new_bytes" \
  "$(ratio "$update_sent" "$new_bytes")" "<= 1.00" "$([ "$update_sent" -le "$new_bytes" ] && echo yes || echo no)"
