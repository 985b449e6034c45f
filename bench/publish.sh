#!/usr/bin/env bash
# Publishing a 1 GiB build (half text, half noise) beside peer tools doing the
# same two jobs, hashing and gzip -6, over the same files, in one run:
#   zelvanor-publish, all cores and --jobs 1 (fresh output folder each time),
#   zelvanor-publish again over its own output (nothing new: the incremental case),
#   sha256sum followed by gzip -6 (one core),
#   openssl dgst -sha256 followed by pigz -6 (all cores).
# Every tool writes its output to disk. The data lives under /tmp and is
# deleted at the end.
# Usage: bench/publish.sh BUILD_FOLDER   (a Release build holding zelvanor-publish)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/publish.sh BUILD_FOLDER}
publisher="$build/zelvanor-publish"
bench_need publish.sh "$publisher" sha256sum gzip openssl pigz awk
cores=$(nproc)

data=$(mktemp -d /tmp/zv-bench-publish-XXXXXX)
trap 'rm -rf "$data"' EXIT
trap 'exit 130' INT TERM
src="$data/build"
mkdir -p "$src/text" "$src/noise"

files=32               # of each kind
each=$((16 << 20))     # bytes per file: 32 x 16 MiB x 2 = 1 GiB
echo "generating $((2 * files)) files of $((each >> 20)) MiB under $data ..." >&2
for i in $(seq -w 1 $files); do
  # Noise: AES-CTR over zeros with a per-file IV.
  head -c $each /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv "$(printf "%032x" "$((10#$i))")" \
      >"$src/noise/n$i.bin"
  # Text: distinct lines everywhere, so chunk de-duplication gains nothing.
  awk -v n=$((each / 30)) -v seed="$i" 'BEGIN {
    split("snow river lantern forest tower ember frost gate harbour mill stone crow", w, " ")
    x = seed
    for (k = 1; k <= n; k++) {
      x = (x * 1103 + 12345 + k) % 65536
      printf "%s-%08d the %s by the %s, %s at %d\n", seed, k, w[x % 12 + 1], w[int(x / 12) % 12 + 1], w[int(x / 144) % 12 + 1], x
    }
  }' | head -c $each >"$src/text/t$i.txt" || true
done
list=$(find "$src" -type f | sort)
bytes=$(cat $list | wc -c)
sync

declare -a names secs outs
measure() { # measure NAME OUTDIR COMMAND...
  local name=$1 out=$2
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  names+=("$name")
  secs+=("$(elapsed "$t0" "$t1")")
  outs+=("$(du -sb "$out" | cut -f1)")
}

publish() { # publish OUTDIR [ARGS...]
  local out=$1
  shift
  "$publisher" --version bench --title bench --run text "$@" "$src" "$out" >/dev/null 2>&1
}

sha_gzip() {
  sha256sum $list >"$data/out-gz/sums"
  for f in $list; do gzip -6 -c "$f" >"$data/out-gz/$(basename "$f").gz"; done
}

openssl_pigz() {
  openssl dgst -sha256 $list >"$data/out-pigz/sums"
  for f in $list; do pigz -6 -p "$cores" -c "$f" >"$data/out-pigz/$(basename "$f").gz"; done
}

# Warm the cache once so every contender reads from memory alike.
cat $list >/dev/null

publish_timed() { # like publish, under /usr/bin/time for the peak memory
  local out=$1
  shift
  /usr/bin/time -v -o "$data/time-publish" "$publisher" --version bench --title bench --run text "$@" "$src" "$out" >/dev/null 2>&1
}
measure "zelvanor-publish, $cores jobs" "$data/out-all" publish_timed "$data/out-all"
rm -rf "$data/out-one"
measure "zelvanor-publish, 1 job" "$data/out-one" publish "$data/out-one" --jobs 1
rm -rf "$data/out-one"
# Republishing an unchanged build over its own output.
t0=$(now); publish "$data/out-all"; t1=$(now)
names+=("zelvanor-publish, unchanged again"); secs+=("$(elapsed "$t0" "$t1")")
outs+=("$(du -sb "$data/out-all" | cut -f1)")
rm -rf "$data/out-all"
measure "sha256sum + gzip -6" "$data/out-gz" sha_gzip
rm -rf "$data/out-gz"
measure "openssl dgst + pigz -6 -p $cores" "$data/out-pigz" openssl_pigz
rm -rf "$data/out-pigz"

echo
echo "publishing $((bytes >> 20)) MiB ($files text + $files noise files), $cores cores"
printf "%-36s %9s %9s %12s %22s\n" "tool" "seconds" "MiB/s" "output MiB" "tool time / publisher"
base=${secs[0]}
for k in "${!names[@]}"; do
  awk -v n="${names[$k]}" -v s="${secs[$k]}" -v b="$bytes" -v o="${outs[$k]}" -v base="$base" 'BEGIN {
    printf "%-36s %9.2f %9.0f %12.1f %22.2f\n", n, s, b / s / 1048576, o / 1048576, s / base
  }'
done

# secs[]: 0 all cores, 1 one job, 2 unchanged again, 3 sha256sum + gzip, 4 openssl + pigz.
faster() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? "yes" : "no") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
bench_row "publish 1 GiB" "publisher, all cores (s)" "${secs[0]}" "openssl dgst + pigz -6" "${secs[4]}" \
  "$(ratio "${secs[0]}" "${secs[4]}")" "< 1.00 (faster)" "$(faster "${secs[0]}" "${secs[4]}")"
bench_row "publish 1 GiB" "publisher, all cores (s)" "${secs[0]}" "sha256sum + gzip -6" "${secs[3]}" \
  "$(ratio "${secs[0]}" "${secs[3]}")" "-" "-"
bench_row "publish 1 GiB" "publisher, unchanged build again (s)" "${secs[2]}" "-" "-" "-" "-" "-"
bench_row "publish 1 GiB" "peak memory of zelvanor-publish (MiB)" "$(peak_mib "$data/time-publish")" "-" "-" "-" "-" "-"
