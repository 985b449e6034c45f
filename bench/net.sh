#!/usr/bin/env bash
# Installing builds over an emulated link that is not loopback: two network
# namespaces joined through vde2 (a vde_switch hub in each, wirefilter
# between them: about 500 Mbit/s and a round trip of 5, 40 or 100 ms), nginx
# in one (plain HTTP/1.1, and TLS offering HTTP/2 by ALPN), the engine and
# its peers in the other, measured in the same run over the same link:
#   small  many 16 KiB files at 5, 40 and 100 ms (ZV_BENCH_NET_SMALL files,
#          5,000 by default; set 20000 for the full-sized build): beside
#          `curl --parallel --parallel-max 64`; at 40 ms also, over HTTPS, the
#          engine beside curl over HTTP/2 with 64 streams on one connection,
#          and `aria2c -j16` with ZV_BENCH_NET_ARIA=1 (it takes longer than
#          all the others together); ZV_BENCH_NET_RTTS picks the round
#          trips ("40 5 100" by default), ZV_BENCH_NET_TLS_RTTS those with the
#          HTTPS contenders ("40")
#   mid    2,000 files of 256 KiB at 40 ms: beside curl-64 and aria2c -j16
#   big    32 files of 16 MiB (4 MiB chunks) at 40 ms: beside `xargs -P4
#          curl` and four raw connections to /dev/null (the link's ceiling)
#   throttled  2,000 files of 16 KiB (ZV_BENCH_NET_THROTTLED) over a link of
#          128 kbit/s (16 KiB/s, a throttled mobile line) with 64 KiB of
#          queue and 40 ms round trip, once over HTTP/1.1 and once over HTTPS
#          with HTTP/2 (ZV_BENCH_NET_THROTTLED_VIA="http https"), one round
#          each: whether the install completes, in how long beside the
#          link's ceiling (the stored bytes at its rate), and how many object
#          attempts failed on the way (the engine's log)
# Rounds are interleaved (ZV_BENCH_ROUNDS, 3 by default); the figures are
# medians. Also: the TCP connections of each install (distinct connections
# in nginx's log, the manifest's included), the engine's peak resident memory
# and where its time goes (manifest, check, transfer, install). Every
# install is compared byte for byte with the build.
# The vde hop between switch and wirefilter is made of Unix datagram sockets
# that drop frames at these rates with the default buffers: their processes
# get large socket buffers (bench/dgram_buffers.cpp, preloaded) and
# net.unix.max_dgram_qlen is raised in both namespaces.
# Needs root (namespaces). Usage: bench/net.sh BUILD_FOLDER [small|mid|big ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_tools net.sh "${1:?usage: bench/net.sh BUILD_FOLDER [small|mid|big ...]}" \
  ip vde_switch wirefilter curl aria2c awk /usr/bin/time
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(small mid big)
preload="$build/bench/libzv_dgram_buffers.so"
bench_need net.sh "$preload"
if [ "$(id -u)" -ne 0 ]; then
  echo "net.sh: network namespaces need root; skipped" >&2
  bench_row "apply over an emulated 500 Mbit/s link" "skipped: needs root" "-" "-" "-" "-" "-" "-"
  exit 0
fi

band=$((500 * 1000 * 1000 / 8)) # bytes per second
small_files=${ZV_BENCH_NET_SMALL:-5000}
rounds=${ZV_BENCH_ROUNDS:-3}
srv=zvb-srv-$$
cli=zvb-cli-$$
net=10.213.$(( $$ % 200 + 20 ))
data=$(mktemp -d /tmp/zv-bench-net-XXXXXX)
servers=()
cleanup() {
  local p
  for p in "${servers[@]}"; do "$here/../scripts/nginx-serve" stop "$p" >/dev/null 2>&1 || true; done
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

# The round trip: wirefilter delays each way by half of it; optionally
# another bandwidth (bytes a second) and queue (bytes).
link() {
  if [ -s "$data/wf.pid" ]; then
    local pid
    pid=$(cat "$data/wf.pid")
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    rm -f "$data/wf.pid"
  fi
  vde in_cli wirefilter -v "$data/sws:$data/swc" -d $(($1 / 2)) -b "${2:-$band}" -c "${3:-$((8 << 20))}" \
    --daemon --pidfile "$data/wf.pid"
  rtt=$1
}

# A build of FILES files of BYTES each, published into $data/srv-NAME and
# served by nginx there: plain at $URL, TLS with HTTP/2 at $TLS_URL (its
# authority in $CA); the objects' addresses in $data/urls-NAME and
# $data/tls-urls-NAME, their stored bytes in $stored.
publish() {
  local name=$1 files=$2 each=$3 chunk=$((4 << 20))
  echo "generating $files files of $((each >> 10)) KiB and publishing them ..." >&2
  rm -rf "$data/build"
  "$driver" gen "$data/build" "$files" "$each"
  # What --run names must be something a launcher can start.
  chmod +x "$data/build/text/t000.txt"
  "$publisher" --version 1 --title 1 --run text/t000.txt --chunk $chunk "$data/build" "$data/srv-$name" >/dev/null 2>&1
  eval "$(NGINX_ADDR="$net.1" in_srv "$here/../scripts/nginx-serve" start "$data/srv-$name")"
  servers+=("$PIDFILE")
  LOG=$LOGDIR
  eval "$(NGINX_ADDR="$net.1" in_srv "$here/../scripts/nginx-serve" start "$data/srv-$name" --tls --h2 | sed 's/^/TLS_/')"
  servers+=("$TLS_PIDFILE")
  CA=$TLS_CAFILE
  local m="$data/srv-$name/channels/mac/manifest.txt"
  for u in "$URL:urls" "$TLS_URL:tls-urls"; do
    awk -v u="${u%:*}" '$1 == "C" && !seen[$2]++ { sub(/\r$/, ""); printf "%s/objects/%s/%s%s\n", u, substr($2, 1, 2), $2, ($4 == "1" ? ".gz" : "") }' \
      "$m" >"$data/${u##*:}-$name"
  done
  stored=$(awk '$1 == "C" && !seen[$2]++ { s += $3 } END { print s }' "$m")
  # Wait for the link (the taps come up a moment after the switches).
  for _ in $(seq 50); do in_cli curl -s -m 1 -o /dev/null "$URL/channels/mac/manifest.txt" && break; sleep 0.1; done
}

lines() { wc -l <"$1/connections.log"; }
# The distinct connections of the requests logged in LOGDIR from line MARK
# on, once nginx has logged them all (a line is written after its last byte).
connections() {
  local prev=-1 n
  for _ in $(seq 50); do n=$(lines "$1"); [ "$n" = "$prev" ] && break; prev=$n; sleep 0.1; done
  tail -n +"$2" "$1/connections.log" | sort -u | wc -l
}

# Contenders: each fetches every object of the build once into an empty
# folder (or installs it), timed; its seconds go to $data/t-WHO.
zv_run() { # zv_run WHO URL LOGDIR
  local who=$1 url=$2 log=$3 mark t0
  rm -rf "$data/game"; sync
  mark=$(( $(lines "$log") + 1 ))
  t0=$(now)
  in_cli env ZV_BENCH_CA="$CA" /usr/bin/time -v -o "$data/time" "$driver" apply "$url" "$data/game" >"$data/apply-out"
  elapsed "$t0" "$(now)" >>"$data/t-$who"; echo >>"$data/t-$who"
  connections "$log" "$mark" >>"$data/conns-$who"
  peak_mib "$data/time" >>"$data/rss"; echo >>"$data/rss"
  cat "$data/apply-out" >>"$data/phases-$who"
}
curl64_run() { # curl64_run WHO URLS LOGDIR [curl options]
  local who=$1 urls=$2 log=$3 mark t0
  shift 3
  fresh "$data/peer"
  mark=$(( $(lines "$log") + 1 ))
  t0=$(now)
  in_cli curl -sSf --no-progress-meter --parallel --parallel-max 64 --remote-name-all --output-dir "$data/peer" "$@" -K <(sed 's/.*/url = "&"/' "$urls")
  elapsed "$t0" "$(now)" >>"$data/t-$who"; echo >>"$data/t-$who"
  connections "$log" "$mark" >>"$data/conns-$who"
}
aria_run() { # aria_run WHO URLS
  fresh "$data/peer"
  local t0
  t0=$(now)
  in_cli aria2c -q -j16 -x1 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
    -d "$data/peer" -i "$2"
  elapsed "$t0" "$(now)" >>"$data/t-$1"; echo >>"$data/t-$1"
}
xargs_run() { # xargs_run WHO URLS: four curl processes, one connection each
  fresh "$data/peer"
  local t0
  t0=$(now)
  in_cli xargs -P4 -n 8 curl -sSf --remote-name-all --output-dir "$data/peer" <"$2"
  elapsed "$t0" "$(now)" >>"$data/t-$1"; echo >>"$data/t-$1"
}
ceiling_run() { # ceiling_run WHO URLS: four connections, each fetching a quarter of them to /dev/null
  local k pids=() t0
  for k in 0 1 2 3; do
    awk -v k=$k 'NR % 4 == k { printf "url = \"%s\"\noutput = \"/dev/null\"\n", $0 }' "$2" >"$data/ceiling-$k.cfg"
  done
  t0=$(now)
  for k in 0 1 2 3; do in_cli curl -sSf -K "$data/ceiling-$k.cfg" & pids+=($!); done
  for k in "${pids[@]}"; do wait "$k"; done
  elapsed "$t0" "$(now)" >>"$data/t-$1"; echo >>"$data/t-$1"
}

identical() {
  local f
  (cd "$data/build" && find . -type f) | while read -r f; do
    cmp -s "$data/game/$f" "$data/build/$f" || { echo "net.sh: $f differs" >&2; exit 1; }
  done
}
med() { grep . "$data/$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
holds() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "yes" : "no") }'; }
phase() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$data/phases-$1" | median; }
engine_row() { # engine_row NAME WHO: where the engine's time went, and its connections
  local name=$1 who=$2
  bench_row "$name" "$who: manifest / check / transfer / install (s)" \
    "$(phase "$who" manifest_s) / $(phase "$who" check_s) / $(phase "$who" transfer_s) / $(phase "$who" install_s)" \
    "-" "-" "-" "-" "-"
}
say() { # say NAME WHO...: the medians and every round's figure
  local name=$1 who
  shift
  printf '\n%s (median of %d rounds)\n' "$name" "$rounds"
  for who; do
    printf '  %-28s %8s s   rounds: %s' "$who" "$(med "t-$who")" "$(grep . "$data/t-$who" | tr '\n' ' ')"
    [ -s "$data/conns-$who" ] && printf '  connections: %s' "$(tr '\n' ' ' <"$data/conns-$who")"
    printf '\n'
  done
}
reset() { rm -f "$data"/t-* "$data"/conns-* "$data"/phases-*; }

# Many small objects: the round trip is what costs. The HTTPS contenders run
# where ALSO_TLS is set, aria2c where ALSO_ARIA is.
small_case() { # small_case RTT
  link "$1"
  reset
  local name="$small_files x 16 KiB, $rtt ms RTT, 500 Mbit/s (vde2)" who=(zv curl-64)
  [ -z "${ALSO_ARIA:-}" ] || who+=(aria2c-16)
  [ -z "${ALSO_TLS:-}" ] || who+=(zv-https curl-h2-64)
  echo "$name: ${who[*]}, $rounds rounds ..." >&2
  for _ in $(seq "$rounds"); do
    zv_run zv "$URL" "$LOG"
    curl64_run curl-64 "$data/urls-small" "$LOG" --http1.1
    [ -z "${ALSO_ARIA:-}" ] || aria_run aria2c-16 "$data/urls-small"
    if [ -n "${ALSO_TLS:-}" ]; then
      zv_run zv-https "$TLS_URL" "$TLS_LOGDIR"
      curl64_run curl-h2-64 "$data/tls-urls-small" "$TLS_LOGDIR" --http2 --cacert "$CA"
    fi
  done
  identical
  say "$name" "${who[@]}"
  local ours curl
  ours=$(med t-zv); curl=$(med t-curl-64)
  bench_row "$name" "empty folder to installed (s)" "$ours" "curl --parallel --parallel-max 64" "$curl" \
    "$(ratio "$ours" "$curl")" "<= 1.2 x curl-64" "$(holds "$(ratio "$ours" "$curl")" 1.2)"
  if [ -n "${ALSO_ARIA:-}" ]; then
    local aria
    aria=$(med t-aria2c-16)
    bench_row "$name" "empty folder to installed (s)" "$ours" "aria2c -j16" "$aria" "$(ratio "$ours" "$aria")" "-" "-"
  fi
  bench_row "$name" "TCP connections per install, HTTP/1.1 (manifest included)" "$(med conns-zv)" \
    "curl-64" "$(med conns-curl-64)" "-" "<= 8 (+ manifest)" "$(holds "$(med conns-zv)" 9)"
  engine_row "$name" zv
  if [ -n "${ALSO_TLS:-}" ]; then
    local https h2
    https=$(med t-zv-https); h2=$(med t-curl-h2-64)
    bench_row "$name, HTTPS" "empty folder to installed (s)" "$https" "curl, HTTP/2, one connection, 64 streams" "$h2" \
      "$(ratio "$https" "$h2")" "<= 1.0 x curl over HTTP/2" "$(holds "$(ratio "$https" "$h2")" 1.0)"
    bench_row "$name, HTTPS" "TCP connections per install, HTTP/2 (manifest included)" "$(med conns-zv-https)" \
      "curl, HTTP/2" "$(med conns-curl-h2-64)" "-" "1 (+ manifest)" "$(holds "$(med conns-zv-https)" 2)"
    engine_row "$name, HTTPS" zv-https
  fi
}

link 40
for c in "${cases[@]}"; do
  case "$c" in
    small)
      publish small "$small_files" $((16 << 10))
      for r in ${ZV_BENCH_NET_RTTS:-40 5 100}; do
        tls=
        case " ${ZV_BENCH_NET_TLS_RTTS:-40} " in *" $r "*) tls=1 ;; esac
        aria=
        [ "$r" != 40 ] || aria=${ZV_BENCH_NET_ARIA:-}
        ALSO_ARIA=$aria ALSO_TLS=$tls small_case "$r"
      done
      ;;
    mid)
      publish mid 2000 $((256 << 10))
      link 40
      reset
      name="2,000 x 256 KiB, $rtt ms RTT, 500 Mbit/s (vde2)"
      echo "$name, $rounds rounds ..." >&2
      for _ in $(seq "$rounds"); do
        zv_run zv "$URL" "$LOG"
        curl64_run curl-64 "$data/urls-mid" "$LOG" --http1.1
        aria_run aria2c-16 "$data/urls-mid"
      done
      identical
      say "$name" zv curl-64 aria2c-16
      ours=$(med t-zv); curl=$(med t-curl-64); aria=$(med t-aria2c-16)
      bench_row "$name" "empty folder to installed (s)" "$ours" "curl --parallel --parallel-max 64" "$curl" \
        "$(ratio "$ours" "$curl")" "<= 1.1 x curl-64" "$(holds "$(ratio "$ours" "$curl")" 1.1)"
      bench_row "$name" "empty folder to installed (s)" "$ours" "aria2c -j16" "$aria" "$(ratio "$ours" "$aria")" "-" "-"
      bench_row "$name" "TCP connections per install (manifest included)" "$(med conns-zv)" "-" "-" "-" \
        "<= 8 (+ manifest)" "$(holds "$(med conns-zv)" 9)"
      engine_row "$name" zv
      ;;
    big)
      publish big "${ZV_BENCH_NET_FILES:-32}" $((16 << 20))
      link 40
      reset
      mib=$(awk -v b="$stored" 'BEGIN { printf "%.0f", b / 1048576 }')
      name="$mib MiB in 16 MiB files, $rtt ms RTT, 500 Mbit/s (vde2)"
      echo "$name, $rounds rounds ..." >&2
      xargs_run xargs-curl "$data/urls-big"  # warms the server's page cache
      reset
      for _ in $(seq "$rounds"); do
        zv_run zv "$URL" "$LOG"
        xargs_run xargs-curl "$data/urls-big"
        ceiling_run ceiling "$data/urls-big"
      done
      identical
      say "$name" zv xargs-curl ceiling
      ours=$(med t-zv); curl=$(med t-xargs-curl); ceil=$(med t-ceiling)
      share=$(awk -v c="$ceil" -v a="$ours" 'BEGIN { printf "%.3f", c / a }')
      bench_row "$name" "empty folder to installed (s)" "$ours" "xargs -P4 curl" "$curl" "$(ratio "$ours" "$curl")" \
        "<= 1.00 x curl" "$(holds "$(ratio "$ours" "$curl")" 1.0)"
      bench_row "$name" "share of the link's ceiling" "$share" "4 raw connections to /dev/null (s)" "$ceil" "$share" \
        ">= 0.95" "$(awk -v s="$share" 'BEGIN { print (s >= 0.95 ? "yes" : "no") }')"
      bench_row "$name" "TCP connections per install (manifest included)" "$(med conns-zv)" "-" "-" "-" \
        "<= 8 (+ manifest)" "$(holds "$(med conns-zv)" 9)"
      engine_row "$name" zv
      ;;
    throttled)
      publish throttled "${ZV_BENCH_NET_THROTTLED:-2000}" $((16 << 10))
      slow=16384
      link 40 "$slow" $((64 << 10))
      ceil=$(awk -v b="$stored" -v r="$slow" 'BEGIN { printf "%.0f", b / r }')
      name="${ZV_BENCH_NET_THROTTLED:-2000} x 16 KiB, 128 kbit/s, $rtt ms RTT (vde2)"
      for via in ${ZV_BENCH_NET_THROTTLED_VIA:-http https}; do
        u=$URL
        [ "$via" = http ] || u=$TLS_URL
        echo "$name over $via ..." >&2
        rm -rf "$data/game"; sync
        t0=$(now)
        result=installed
        in_cli env ZV_BENCH_CA="$CA" "$driver" apply "$u" "$data/game" >"$data/apply-out" 2>"$data/apply-err" ||
          result="failed: $(tail -1 "$data/apply-err")"
        took=$(elapsed "$t0" "$(now)" 1)
        [ "$result" != installed ] || identical
        failed=$(grep -c ' attempt ' "$data/game/.zv/launcher.log" 2>/dev/null || true)
        printf '\n%s over %s: %s in %s s (the link alone: %s s), %s object attempts failed\n' \
          "$name" "$via" "$result" "$took" "$ceil" "${failed:-0}"
        bench_row "$name, $via" "empty folder to installed (s); object attempts failed" "$took; ${failed:-0}" \
          "the stored bytes at the link's rate (s)" "$ceil" "$(ratio "$took" "$ceil")" "installs" \
          "$([ "$result" = installed ] && echo yes || echo "no ($result)")"
      done
      ;;
    *) echo "net.sh: no case $c (small, mid, big, throttled)" >&2; exit 2 ;;
  esac
done
[ -s "$data/rss" ] || exit 0  # the throttled case alone measures no peak
peak=$(grep . "$data/rss" | sort -n | tail -1)
printf '\npeak resident memory of an install over the link: %s MiB\n' "$peak"
bench_row "apply over the emulated link (every case above)" "peak memory of zv_apply_driver (MiB)" "$peak" "-" "-" "-" \
  "<= 64 MiB" "$([ "$peak" -le 64 ] && echo yes || echo no)"
