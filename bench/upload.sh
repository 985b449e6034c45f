#!/usr/bin/env bash
# Uploading a 1 GiB release (4 MiB chunks, noise, so stored as it is) to a
# WebDAV origin on loopback (nginx with its DAV module), in one run:
#   zelvanor-publish upload (objects, history, manifest last) beside
#   rclone copy of the same tree into a second, empty origin, three
#   interleaved rounds each, medians (each round starts from an empty origin);
#   a second upload after 5 % of the build changed: the bytes the origin
#   received for objects (its access log) against what the new objects hold;
#   prune --keep 3 of a channel with 20 releases.
# The data lives under /tmp and is deleted at the end.
# Usage: bench/upload.sh BUILD_FOLDER   (a Release build holding zelvanor-publish)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/upload.sh BUILD_FOLDER}
publisher="$build/zelvanor-publish"
serve="$(dirname "$0")/../scripts/nginx-serve"
bench_need upload.sh "$publisher" rclone openssl awk /usr/bin/time

data=$(mktemp -d /tmp/zv-bench-upload-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do bash "$serve" stop "$p" >/dev/null 2>&1 || true; done
  rm -rf "$data"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export RCLONE_CONFIG="$data/rclone.conf"
: >"$RCLONE_CONFIG"

src="$data/build"
mkdir -p "$src/game"
files=32
each=$((32 << 20))   # 32 x 32 MiB = 1 GiB
noise() { # noise FILE SEED BYTES
  head -c "$3" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv "$(printf "%032x" "$2")" >"$1"
}
echo "generating $files files of $((each >> 20)) MiB under $data ..." >&2
for i in $(seq 1 $files); do noise "$src/game/f$i.bin" "$i" $each; done
out="$data/out"
publish() { "$publisher" --version "$1" --title "$1" --run game "$src" "$out" 2>/dev/null; }
publish r1 >/dev/null
bytes=$(du -sb "$out/objects" | cut -f1)

start_origin() { # start_origin ROOT -> sets URL, LOGDIR
  mkdir -p "$1"
  eval "$(bash "$serve" start "$1" --dav)"
  pids+=("$PIDFILE")
}
start_origin "$data/ours"
ours_url=$URL ours_log="$LOGDIR/access.log"
start_origin "$data/peer"
peer_url=$URL

empty_origin() { find "$1" -mindepth 1 -delete; sync; }

ours_s=() peer_s=()
for round in 1 2 3; do
  empty_origin "$data/ours"
  t0=$(now)
  /usr/bin/time -v -o "$data/time-upload" "$publisher" upload "$out" ":webdav,url='$ours_url':" >/dev/null 2>&1
  t1=$(now)
  ours_s+=("$(elapsed "$t0" "$t1")")
  empty_origin "$data/peer"
  t0=$(now)
  rclone copy --exclude "/.publish.lock" --exclude "/.publish-tmp/**" "$out" ":webdav,url='$peer_url':" 2>/dev/null
  t1=$(now)
  peer_s+=("$(elapsed "$t0" "$t1")")
  echo "round $round: zelvanor-publish upload ${ours_s[-1]} s, rclone copy ${peer_s[-1]} s" >&2
done
ours=$(printf '%s\n' "${ours_s[@]}" | median)
peer=$(printf '%s\n' "${peer_s[@]}" | median)
ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
holds=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.2 ? "yes" : "no") }')
bench_row "upload 1 GiB" "upload to a WebDAV origin (s, median of 3)" "$ours" "rclone copy" "$peer" "$ratio" "<= 1.20" "$holds"
bench_row "upload 1 GiB" "peak memory of zelvanor-publish upload, rclone included (MiB)" "$(peak_mib "$data/time-upload")" "-" "-" "-" "-" "-"

# 5 % of the build changes: one whole file and 19 MiB of another (13 of 256 chunks).
noise "$src/game/f1.bin" 1001 $each
noise "$data/part" 1002 $((19 << 20))
dd if="$data/part" of="$src/game/f2.bin" conv=notrunc status=none
added=$(publish r2 | awk '/new objects:/ { print $(NF-3) }')
before=$(wc -l <"$ours_log")
"$publisher" upload "$out" ":webdav,url='$ours_url':" >/dev/null 2>&1
read -r puts received < <(tail -n +"$((before + 1))" "$ours_log" |
  awk '$3 == "\"PUT" && $4 ~ /^\/objects\// { n++; s += $6 } END { printf "%d %d\n", n, s }')
echo "second upload: $puts objects PUT, $received bytes received for them; the new objects hold $added bytes" >&2
moved=$(awk -v r="$received" -v a="$added" 'BEGIN { printf "%.3f", r / a }')
holds=$(awk -v m="$moved" -v n="$puts" 'BEGIN { print (n == 13 && m <= 1.01 ? "yes" : "no") }')
bench_row "upload 1 GiB" "after a 5 % change: bytes the origin received for objects" "$received" \
  "the new objects' bytes" "$added" "$moved" "13 objects, <= 1.01" "$holds"

# A channel with 20 releases, each changing 5 % (as above, at another place).
for r in $(seq 3 20); do
  noise "$src/game/f$r.bin" $((2000 + r)) $each
  noise "$data/part" $((3000 + r)) $((19 << 20))
  dd if="$data/part" of="$src/game/f$((r + 1)).bin" conv=notrunc status=none
  publish "r$r" >/dev/null
done
objects=$(find "$out/objects" -type f | wc -l)
sync
t0=$(now)
"$publisher" prune --keep 3 --dry-run "$out" >"$data/dry"
t1=$(now)
dry_s=$(elapsed "$t0" "$t1")
t0=$(now)
"$publisher" prune --keep 3 "$out" >"$data/pruned"
t1=$(now)
prune_s=$(elapsed "$t0" "$t1")
summary=$(tail -n 1 "$data/pruned")
echo "prune of 20 releases ($objects objects): dry run $dry_s s, prune $prune_s s; $summary" >&2
bench_row "prune" "prune --keep 3 of 20 releases, $objects objects (s)" "$prune_s" "-" "-" "-" "-" "-"
bench_row "prune" "its dry run (s)" "$dry_s" "-" "-" "-" "-" "-"
echo "uploaded $((bytes >> 20)) MiB: zelvanor-publish upload $ours s, rclone copy $peer s (ratio $ratio)"
