#!/usr/bin/env bash
# 100 bytes inserted at 1 MiB into a 1 GiB file (4 MiB chunks): every chunk
# behind the insertion moves by 100 bytes. Installs the first build from a
# loopback nginx, publishes the second and updates to it: the object bytes
# nginx sent (goal: at most 2 chunks), and the search for moved chunks in
# the installed file against a deep check of it (medians of five interleaved
# rounds; goal: at most 1.5 x).
# Usage: bench/delta.sh BUILD_FOLDER   (a Release build with zv_apply_driver and zelvanor-publish)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_tools delta.sh "${1:-}" awk

chunk=$((4 << 20))
size=$((1 << 30))
bench_scratch delta

echo "generating a file of $((size >> 20)) MiB and publishing it under $data ..." >&2
"$driver" gen "$data/build" 1 $size
printf '#!/bin/sh\n' >"$data/build/run.sh"
chmod +x "$data/build/run.sh"
publish() { "$publisher" --version "$1" --title "$1" --run run.sh --chunk $chunk "$data/build" "$data/srv" >/dev/null 2>&1; }
publish 1
bench_serve "$data/srv"
access="$LOGDIR/access.log"
"$driver" apply "$URL" "$data/game" >/dev/null

"$driver" insert "$data/build/noise/n000.bin" $((1 << 20)) 100 5
publish 2
mark=$(( $(wc -l <"$access") + 1 ))
"$driver" delta "$URL" "$data/game" >"$data/delta-out"
cat "$data/delta-out" >&2
cmp -s "$data/game/noise/n000.bin" "$data/build/noise/n000.bin" || { echo "delta.sh: the updated file differs" >&2; exit 1; }
# nginx writes a log line once a transfer's last byte went out: wait until it stands still.
prev=-1
for _ in $(seq 50); do
  n=$(wc -l <"$access")
  [ "$n" = "$prev" ] && break
  prev=$n
  sleep 0.1
done
sent=$(tail -n +"$mark" "$access" | awk '$0 ~ /\/objects\// { s += $2; n++ } END { printf "%d %d", s, n }')
objects=${sent#* }
sent=${sent% *}
field() { tr ' ' '\n' <"$data/delta-out" | awk -F= -v k="$1" '$1 == k { print $2 }'; }
search_s=$(field search_s)
deep_s=$(field deep_check_s)
found=$(field found)
ratio=$(awk -v a="$search_s" -v b="$deep_s" 'BEGIN { printf "%.2f", a / b }')
chunks=$(awk -v s="$sent" -v c=$chunk 'BEGIN { printf "%.2f", s / c }')
printf '\n100 B inserted at 1 MiB into a %d MiB file, %d MiB chunks\n' $((size >> 20)) $((chunk >> 20))
printf 'object bytes sent by nginx: %d in %d objects (%s chunks); moved chunks found on disk: %s\n' \
  "$sent" "$objects" "$chunks" "$found"
printf 'search %s s, deep check of the file %s s: %s x\n' "$search_s" "$deep_s" "$ratio"

name="100 B inserted into a 1 GiB file"
bench_row "$name" "object bytes sent (nginx log)" "$sent" "one chunk's bytes" "$chunk" "$chunks" "<= 2 chunks" \
  "$(awk -v s="$sent" -v c=$chunk 'BEGIN { print (s <= 2 * c ? "yes" : "no") }')"
bench_row "$name" "search for moved chunks (s)" "$search_s" "deep check of the file (s)" "$deep_s" "$ratio" \
  "<= 1.5 x deep check" "$(awk -v r="$ratio" 'BEGIN { print (r <= 1.5 ? "yes" : "no") }')"
