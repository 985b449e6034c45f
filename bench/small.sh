#!/usr/bin/env bash
# Installing a build of many small files (ZV_BENCH_SMALL_FILES x 16 KiB,
# 20,000 by default, half text, half noise) from a real nginx on loopback
# into an empty folder, beside `curl --parallel --parallel-max 64` of the
# same objects, alone and followed by sync (the apply's files are durable,
# curl's are not), in interleaved rounds (ZV_BENCH_ROUNDS, 5 by default);
# the figures are medians. Loopback has no round trip to hide: what is left
# is the cost of each object. The machine's load average is printed beside
# the figures, since other work on it shifts them.
# Usage: bench/small.sh BUILD_FOLDER   (a Release build with zv_apply_driver and zelvanor-publish)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_tools small.sh "${1:-}" curl awk /usr/bin/time

files=${ZV_BENCH_SMALL_FILES:-20000}
rounds=${ZV_BENCH_ROUNDS:-5}
bench_scratch small

echo "generating $files files of 16 KiB and publishing them under $data ..." >&2
"$driver" gen "$data/build" "$files" $((16 << 10))
chmod +x "$data/build/text/t000.txt"
"$publisher" --version 1 --title 1 --run text/t000.txt --chunk $((4 << 20)) "$data/build" "$data/srv" >/dev/null 2>&1
bench_serve "$data/srv"
awk -v u="$URL" '$1 == "C" && !seen[$2]++ { sub(/\r$/, ""); printf "url = \"%s/objects/%s/%s%s\"\n", u, substr($2, 1, 2), $2, ($4 == "1" ? ".gz" : "") }' \
  "$data/srv/channels/mac/manifest.txt" >"$data/urls.cfg"

curl_run() { curl -sSf --no-progress-meter --parallel --parallel-max 64 --remote-name-all --output-dir "$data/curl" -K "$data/urls.cfg"; }
curl_sync_run() { curl_run && sync; }
apply_run() { /usr/bin/time -v -o "$data/time" "$driver" apply "$URL" "$data/game" >>"$data/apply-out"; }

fresh "$data/curl"; curl_run  # warms the server's page cache
: >"$data/t-apply"; : >"$data/t-curl"; : >"$data/t-sync"; : >"$data/rss"; : >"$data/load"
echo "installing, beside curl-64, $rounds rounds ..." >&2
for _ in $(seq "$rounds"); do
  cut -d' ' -f1 /proc/loadavg >>"$data/load"
  rm -rf "$data/game"; sync
  timed "$data/t-apply" apply_run
  peak_mib "$data/time" >>"$data/rss"; echo >>"$data/rss"
  fresh "$data/curl"; timed "$data/t-curl" curl_run
  fresh "$data/curl"; timed "$data/t-sync" curl_sync_run
done
cut -d' ' -f1 /proc/loadavg >>"$data/load"
for f in $(cd "$data/build" && find . -type f); do
  cmp -s "$data/game/$f" "$data/build/$f" || { echo "small.sh: $f differs" >&2; exit 1; }
done
ours=$(median <"$data/t-apply"); curl_s=$(median <"$data/t-curl"); sync_s=$(median <"$data/t-sync")
peak=$(grep . "$data/rss" | sort -n | tail -1)
load=$(median <"$data/load")
loads=$(tr '\n' ' ' <"$data/load")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '\n%d x 16 KiB from nginx on loopback (median of %d rounds; load average %s, over the rounds: %s)\n' \
  "$files" "$rounds" "$load" "$loads"
printf '  %-26s %8s s   rounds: %s\n' "zv apply" "$ours" "$(tr '\n' ' ' <"$data/t-apply")"
printf '  %-26s %8s s   rounds: %s\n' "curl-64" "$curl_s" "$(tr '\n' ' ' <"$data/t-curl")"
printf '  %-26s %8s s   rounds: %s\n' "curl-64, then sync" "$sync_s" "$(tr '\n' ' ' <"$data/t-sync")"
printf '  zv / (curl-64 + sync) %s; peak RSS %s MiB\n' "$(ratio "$ours" "$sync_s")" "$peak"
grep -o 'transfer_s=[0-9.]* install_s=[0-9.]*' "$data/apply-out" | tr '\n' ' ' >&2; echo >&2

name="$files x 16 KiB, loopback (load average $load)"
bench_row "$name" "empty folder to installed (s)" "$ours" "curl-64, then sync" "$sync_s" "$(ratio "$ours" "$sync_s")" \
  "<= 1.2 x curl-64 + sync" "$(awk -v a="$ours" -v b="$sync_s" 'BEGIN { print (a / b <= 1.2 ? "yes" : "no") }')"
bench_row "$name" "empty folder to installed (s)" "$ours" "curl-64 (page cache only)" "$curl_s" "$(ratio "$ours" "$curl_s")" "-" "-"
bench_row "$name" "peak memory of zv_apply_driver (MiB)" "$peak" "-" "-" "-" "<= 64 MiB" \
  "$([ "$peak" -le 64 ] && echo yes || echo no)"
