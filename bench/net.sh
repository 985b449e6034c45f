#!/usr/bin/env bash
# Installing a build over an emulated link that is not loopback: two network
# namespaces joined through vde2 (a vde_switch hub in each, wirefilter
# between them: 20 ms each way, so 40 ms round trip, and about 500 Mbit/s),
# nginx in one, the engine, `xargs -P4 curl` (alone and followed by sync) and
# four raw connections to /dev/null (the link's own ceiling) in the other.
# Rounds are interleaved; the figures are medians. Also: the engine's TCP
# connections per install (from the client namespace's counters) and where
# its time goes (manifest, check, transfer, install).
# The vde hop between switch and wirefilter is made of Unix datagram sockets
# that drop frames at these rates with the default buffers: their processes
# get large socket buffers (bench/dgram_buffers.cpp, preloaded) and
# net.unix.max_dgram_qlen is raised in both namespaces.
# Needs root (namespaces). Usage: bench/net.sh BUILD_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$(cd "${1:?usage: bench/net.sh BUILD_FOLDER}" && pwd)
driver="$build/zv_apply_driver"
publisher="$build/zelvanor-publish"
preload="$build/bench/libzv_dgram_buffers.so"
for x in "$driver" "$publisher" "$preload"; do
  [ -e "$x" ] || { echo "net.sh: $x is missing; build it first" >&2; exit 1; }
done
for t in ip vde_switch wirefilter curl awk; do
  command -v "$t" >/dev/null || { echo "net.sh: $t is missing (scripts/deps bench)" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "net.sh: network namespaces need root; skipped" >&2
  bench_row "apply over a 40 ms, 500 Mbit/s link" "skipped: needs root" "-" "-" "-" "-" "-" "-"
  exit 0
fi

delay_ms=20                    # each way
band=$((500 * 1000 * 1000 / 8)) # bytes per second
files=${ZV_BENCH_NET_FILES:-32}
each=$((16 << 20))              # 32 x 16 MiB = 512 MiB, about 300 MiB stored
chunk=$((4 << 20))
srv=zvb-srv-$$
cli=zvb-cli-$$
net=10.213.$(( $$ % 200 + 20 ))
data=$(mktemp -d /tmp/zv-bench-net-XXXXXX)
pidfile=
cleanup() {
  [ -n "$pidfile" ] && "$here/../scripts/nginx-serve" stop "$pidfile" >/dev/null 2>&1 || true
  for p in wf sws swc; do
    [ -s "$data/$p.pid" ] && kill "$(cat "$data/$p.pid")" 2>/dev/null || true
  done
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "$data"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_srv() { ip netns exec "$srv" "$@"; }
in_cli() { ip netns exec "$cli" "$@"; }
vde() { LD_PRELOAD="$preload" ZV_DGRAM_BUFFER=$((16 << 20)) "$@"; }

ip netns add "$srv"
ip netns add "$cli"
for ns in "$srv" "$cli"; do
  ip netns exec "$ns" sysctl -q -w net.unix.max_dgram_qlen=8192
  ip netns exec "$ns" ip link set lo up
done
vde in_srv vde_switch -x -t zvtap -s "$data/sws" -d -p "$data/sws.pid"
vde in_cli vde_switch -x -t zvtap -s "$data/swc" -d -p "$data/swc.pid"
in_srv ip addr add "$net.1/24" dev zvtap
in_srv ip link set zvtap up
in_cli ip addr add "$net.2/24" dev zvtap
in_cli ip link set zvtap up
vde in_cli wirefilter -v "$data/sws:$data/swc" -d "$delay_ms" -b "$band" -c $((8 << 20)) \
  --daemon --pidfile "$data/wf.pid"

echo "generating $files files of $((each >> 20)) MiB and publishing them ..." >&2
"$driver" gen "$data/build" "$files" "$each"
# What --run names must be something a launcher can start.
chmod +x "$data/build/text/t000.txt"
"$publisher" --version 1 --title 1 --run text/t000.txt --chunk $chunk "$data/build" "$data/srv" >/dev/null 2>&1
eval "$(NGINX_ADDR="$net.1" in_srv "$here/../scripts/nginx-serve" start "$data/srv")"
pidfile=$PIDFILE
awk -v u="$URL" '$1 == "C" && !seen[$2]++ { sub(/\r$/, ""); printf "%s/objects/%s/%s%s\n", u, substr($2, 1, 2), $2, ($4 == "1" ? ".gz" : "") }' \
  "$data/srv/channels/mac/manifest.txt" >"$data/urls"
stored=$(awk '$1 == "C" && !seen[$2]++ { s += $3 } END { print s }' "$data/srv/channels/mac/manifest.txt")
# Wait for the link (the taps come up a moment after the switches).
for _ in $(seq 50); do in_cli curl -s -o /dev/null "$URL/channels/mac/manifest.txt" && break; sleep 0.1; done

opens() { in_cli awk '/^Tcp:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) col[$i] = i; else print $col["ActiveOpens"] }' /proc/net/snmp; }
fresh() { rm -rf "$1" && mkdir -p "$1" && sync; }
curl_run() { in_cli xargs -P4 -n 8 curl -sSf --remote-name-all --output-dir "$data/curl" <"$data/urls"; }
# The link's ceiling: four connections, each fetching a quarter of the
# objects one after another to /dev/null.
for k in 0 1 2 3; do
  awk -v k=$k 'NR % 4 == k { printf "url = \"%s\"\noutput = \"/dev/null\"\n", $0 }' "$data/urls" >"$data/ceiling-$k.cfg"
done
ceiling_run() {
  local k pids=()
  for k in 0 1 2 3; do in_cli curl -sSf -K "$data/ceiling-$k.cfg" & pids+=($!); done
  for k in "${pids[@]}"; do wait "$k"; done
}

rounds=${ZV_BENCH_ROUNDS:-3}
: >"$data/t-apply"; : >"$data/t-curl"; : >"$data/t-sync"; : >"$data/t-ceil"; : >"$data/conns"; : >"$data/phases"
fresh "$data/curl"; curl_run  # warms the server's page cache
echo "installing $((files * each >> 20)) MiB over the link, beside curl, $rounds rounds ..." >&2
for _ in $(seq "$rounds"); do
  rm -rf "$data/game"; sync
  o0=$(opens); t0=$(now)
  in_cli "$driver" apply "$URL" "$data/game" >"$data/apply-out"
  t1=$(now); o1=$(opens)
  elapsed "$t0" "$t1" >>"$data/t-apply"; echo >>"$data/t-apply"
  echo $((o1 - o0)) >>"$data/conns"
  cat "$data/apply-out" >>"$data/phases"
  fresh "$data/curl"; t0=$(now); curl_run; t1=$(now); elapsed "$t0" "$t1" >>"$data/t-curl"; echo >>"$data/t-curl"
  fresh "$data/curl"; t0=$(now); curl_run; sync; t1=$(now); elapsed "$t0" "$t1" >>"$data/t-sync"; echo >>"$data/t-sync"
  t0=$(now); ceiling_run; t1=$(now); elapsed "$t0" "$t1" >>"$data/t-ceil"; echo >>"$data/t-ceil"
done
for f in $(cd "$data/build" && find . -type f); do
  cmp -s "$data/game/$f" "$data/build/$f" || { echo "net.sh: $f differs" >&2; exit 1; }
done
ours=$(grep . "$data/t-apply" | median)
curl_s=$(grep . "$data/t-curl" | median)
sync_s=$(grep . "$data/t-sync" | median)
ceil_s=$(grep . "$data/t-ceil" | median)
conns=$(median <"$data/conns")
mib=$(awk -v b="$stored" 'BEGIN { printf "%.0f", b / 1048576 }')
# The engine's figures of the median round.
phase() { awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$data/phases" | median; }
manifest_s=$(phase manifest_s); check_s=$(phase check_s); transfer_s=$(phase transfer_s); install_s=$(phase install_s)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rate() { awk -v b="$stored" -v s="$1" 'BEGIN { printf "%.0f", b * 8 / s / 1e6 }'; }
echo "apply s: $(grep . "$data/t-apply" | tr '\n' ' ')" >&2
echo "curl s:  $(grep . "$data/t-curl" | tr '\n' ' ')" >&2
echo "ceiling s: $(grep . "$data/t-ceil" | tr '\n' ' ')" >&2
printf '\n%s MiB of objects over a %d ms round trip, %d Mbit/s link (median of %d rounds)\n' "$mib" $((2 * delay_ms)) \
  $((band * 8 / 1000000)) "$rounds"
printf '%-40s %8s %10s %8s\n' "" "seconds" "Mbit/s" "zv/this"
printf '%-40s %8s %10s %8s\n' "zv apply (4 workers)" "$ours" "$(rate "$ours")" "1.00"
printf '%-40s %8s %10s %8s\n' "curl, xargs -P4" "$curl_s" "$(rate "$curl_s")" "$(ratio "$ours" "$curl_s")"
printf '%-40s %8s %10s %8s\n' "curl, xargs -P4, then sync" "$sync_s" "$(rate "$sync_s")" "$(ratio "$ours" "$sync_s")"
printf '%-40s %8s %10s %8s\n' "4 raw connections to /dev/null" "$ceil_s" "$(rate "$ceil_s")" "$(ratio "$ours" "$ceil_s")"
printf 'engine: manifest %s s, check %s s, transfer %s s (%s Mbit/s), install %s s; %s TCP connections per install\n' \
  "$manifest_s" "$check_s" "$transfer_s" "$(rate "$transfer_s")" "$install_s" "$conns"

name="apply $mib MiB, 40 ms RTT, 500 Mbit/s (vde2)"
share=$(awk -v c="$ceil_s" -v a="$ours" 'BEGIN { printf "%.3f", c / a }')
bench_row "$name" "empty folder to installed (s)" "$ours" "xargs -P4 curl" "$curl_s" "$(ratio "$ours" "$curl_s")" \
  "<= 1.00 x curl" "$(awk -v a="$ours" -v b="$curl_s" 'BEGIN { print (a / b <= 1.0 ? "yes" : "no") }')"
bench_row "$name" "empty folder to installed (s)" "$ours" "xargs -P4 curl, then sync" "$sync_s" "$(ratio "$ours" "$sync_s")" "-" "-"
bench_row "$name" "share of the link's ceiling" "$share" "4 raw connections to /dev/null (s)" "$ceil_s" "$share" \
  ">= 0.95" "$(awk -v c="$ceil_s" -v a="$ours" 'BEGIN { print (c / a >= 0.95 ? "yes" : "no") }')"
bench_row "$name" "TCP connections per install" "$conns" "-" "-" "-" "<= 5 (one kept-alive per worker, and the manifest)" \
  "$([ "$conns" -le 5 ] && echo yes || echo no)"
bench_row "$name" "engine: manifest / check / transfer / install (s)" "$manifest_s / $check_s / $transfer_s / $install_s" \
  "-" "-" "-" "-" "-"
