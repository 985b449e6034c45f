#!/usr/bin/env bash
# An update run with nothing to do over a huge build (100,000 and 1,000,000
# small files, installed and verified): the installed manifest read, the
# server's fetched from a real nginx on loopback, the folder checked. Its
# time is set against `find` listing size and time of every file of the same
# tree, its peak memory against the manifest's size. The data lives under
# /tmp and is deleted at the end.
# Usage: bench/idle.sh BUILD_FOLDER   (a Release build with zv_idle_driver)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$(cd "${1:?usage: bench/idle.sh BUILD_FOLDER}" && pwd)
driver="$build/zv_idle_driver"
bench_need idle.sh "$driver"

bench_scratch idle

rounds=${ZV_BENCH_ROUNDS:-3}

for files in ${ZV_BENCH_IDLE_FILES:-100000 1000000}; do
  echo "making a build of $files files ..." >&2
  "$driver" gen "$data/$files" "$files"
  manifest="$data/$files/srv/channels/mac/manifest.txt"
  mbytes=$(stat -c %s "$manifest")
  bench_serve "$data/$files/srv"
  # Once untimed, with the phases, to show where time and memory go.
  "$driver" idle "$URL" "$data/$files/game" --phases >/dev/null
  : >"$data/t-zv"; : >"$data/t-find"; : >"$data/rss"
  for _ in $(seq "$rounds"); do
    /usr/bin/time -v -o "$data/time" "$driver" idle "$URL" "$data/$files/game" >"$data/out"
    grep -q 'nothing=1' "$data/out" || { echo "idle.sh: the run found work" >&2; exit 1; }
    sed -n 's/^seconds=\([0-9.]*\).*/\1/p' "$data/out" >>"$data/t-zv"
    peak_mib "$data/time" >>"$data/rss"; echo >>"$data/rss"
    t0=$(now); find "$data/$files/game" -printf '%s %T@\n' >/dev/null; t1=$(now)
    { elapsed "$t0" "$t1" 6; echo; } >>"$data/t-find"
  done
  "$here/../scripts/nginx-serve" stop "$pidfile" >/dev/null; pidfile=
  ours=$(median <"$data/t-zv")
  find_s=$(median <"$data/t-find")
  rss=$(grep . "$data/rss" | sort -n | tail -1)
  mmib=$(awk -v b="$mbytes" 'BEGIN { printf "%.1f", b / 1048576 }')
  goal=$(awk -v b="$mbytes" 'BEGIN { printf "%.0f", 3 * b / 1048576 + 32 }')
  ratio_t=$(awk -v a="$ours" -v b="$find_s" 'BEGIN { printf "%.2f", a / b }')
  ratio_m=$(awk -v a="$rss" -v b="$mbytes" 'BEGIN { printf "%.2f", a * 1048576 / b }')
  printf '\n%d files, manifest %s MiB: idle run %s s (find %s s, %s x), peak %s MiB (%s x the manifest; goal <= %s MiB)\n' \
    "$files" "$mmib" "$ours" "$find_s" "$ratio_t" "$rss" "$ratio_m" "$goal"
  name=$(printf "idle run, %'d files" "$files")
  bench_row "$name" "nothing to do (s)" "$ours" "find -printf '%s %T@'" "$find_s" "$ratio_t" "<= 2.00 x find" \
    "$(awk -v r="$ratio_t" 'BEGIN { print (r <= 2 ? "yes" : "no") }')"
  bench_row "$name" "peak memory (MiB)" "$rss" "manifest size (MiB)" "$mmib" "$ratio_m" \
    "<= 3 x manifest + 32 MiB ($goal)" "$([ "$rss" -le "$goal" ] && echo yes || echo no)"
  rm -rf "${data:?}/$files"
done
