#!/usr/bin/env bash
# The download limit: a 128 MiB build of noise (4 MiB chunks, nothing to
# compress) installed from a real nginx on loopback under a limit of 8 MiB/s,
# with the apply's four workers sharing it. The engine's byte counter is
# sampled every 20 ms; every 10-second window of the transfer must stay within
# 5 % of the limit and use at least 90 % of it. Beside it, curl --limit-rate
# at the same limit, measured in the same run: over the whole 128 MiB file in
# one transfer, and over the objects one after another.
# The data lives under /tmp and is deleted at the end.
# Usage: bench/rate.sh BUILD_FOLDER   (a Release build with zv_apply_driver and zelvanor-publish)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_tools rate.sh "${1:-}" curl

limit=$((8 << 20))
window=10
chunk=$((4 << 20))

bench_scratch rate

# gen writes its first half as text: of two files of 128 MiB the second
# (noise) is the build.
"$driver" gen "$data/gen" 2 $((128 << 20))
mkdir -p "$data/build"
mv "$data/gen/noise" "$data/build/noise"
chmod +x "$data/build/noise/n001.bin"  # what --run names must be startable
"$publisher" --version 1 --title 1 --run noise/n001.bin --chunk $chunk "$data/build" "$data/srv" >/dev/null 2>&1
ln "$data/build/noise/n001.bin" "$data/srv/whole.bin"
bench_serve "$data/srv"

echo "installing 128 MiB at a limit of $((limit >> 20)) MiB/s ..." >&2
out=$("$driver" limited "$URL" "$data/game" $limit $window)
echo "$out" >&2
cmp -s "$data/game/noise/n001.bin" "$data/build/noise/n001.bin" || { echo "rate.sh: the install differs" >&2; exit 1; }
field() { echo "$out" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
lo=$(field min); hi=$(field max); mean=$(field mean); windows=$(field windows)

# curl's own figure: its bytes over its time, summed over its transfers.
curl_rate() { curl -sS --limit-rate $limit -K "$1" -w '%{size_download} %{time_total}\n' | awk '{ b += $1; t += $2 } END { printf "%.0f", b / t }'; }
echo "curl --limit-rate $((limit >> 20))M: the whole file, then the objects one after another ..." >&2
printf 'url = "%s/whole.bin"\noutput = "/dev/null"\n' "$URL" >"$data/whole.cfg"
awk -v u="$URL" '$1 == "C" && !seen[$2]++ { printf "url = \"%s/objects/%s/%s%s\"\noutput = \"/dev/null\"\n", u, substr($2, 1, 2), $2, ($4 == "1" ? ".gz" : "") }' \
  "$data/srv/channels/mac/manifest.txt" >"$data/objects.cfg"
curl_whole=$(curl_rate "$data/whole.cfg")
curl_objects=$(curl_rate "$data/objects.cfg")

mib() { awk -v r="$1" 'BEGIN { printf "%.3f", r / 1048576 }'; }
pct() { awk -v r="$1" -v l="$limit" 'BEGIN { printf "%+.2f %%", (r / l - 1) * 100 }'; }
printf '\nlimit %s MiB/s; %d windows of %d s\n' "$(mib $limit)" "$windows" $window
printf '%-28s %10s %10s\n' "" "MiB/s" "vs limit"
printf '%-28s %10s %10s\n' "zv, slowest window" "$(mib "$lo")" "$(pct "$lo")"
printf '%-28s %10s %10s\n' "zv, mean of the windows" "$(mib "$mean")" "$(pct "$mean")"
printf '%-28s %10s %10s\n' "zv, fastest window" "$(mib "$hi")" "$(pct "$hi")"
printf '%-28s %10s %10s\n' "curl, the whole file" "$(mib "$curl_whole")" "$(pct "$curl_whole")"
printf '%-28s %10s %10s\n' "curl, object after object" "$(mib "$curl_objects")" "$(pct "$curl_objects")"

holds=$(awk -v lo="$lo" -v hi="$hi" -v l="$limit" 'BEGIN { print (hi <= 1.05 * l && lo >= 0.90 * l ? "yes" : "no") }')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
row="limit 8 MiB/s, 4 workers, nginx"
figure="rate over 10 s (MiB/s): slowest / mean / fastest window"
ours="$(mib "$lo") / $(mib "$mean") / $(mib "$hi")"
bench_row "$row" "$figure" "$ours" "curl --limit-rate 8M, one 128 MiB transfer" "$(mib "$curl_whole")" \
  "$(ratio "$mean" "$curl_whole")" "every window within 5 % of the limit, >= 90 % used" "$holds"
bench_row "$row" "$figure" "$ours" "curl --limit-rate 8M, the 32 objects in turn" "$(mib "$curl_objects")" \
  "$(ratio "$mean" "$curl_objects")" "-" "-"
