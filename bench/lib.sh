# Shared by the benchmark scripts: one result row per figure, appended as a
# tab-separated line to $ZV_BENCH_TABLE when scripts/bench collects them.
#   bench_row BENCHMARK FIGURE OURS PEER PEER_VALUE RATIO GOAL HOLDS
# Use "-" for a column that does not apply. HOLDS is yes, no or -.
bench_row() {
  [ -n "${ZV_BENCH_TABLE:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$ZV_BENCH_TABLE"
}
# Seconds since 1970, to the nanosecond; elapsed A B: seconds from A to B
# with DIGITS decimals (default 3); median: the middle of the numbers on
# stdin, one a line (the lower middle of an even count).
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" -v d="${3:-3}" 'BEGIN { printf "%.*f", d, b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# fresh DIR: DIR empty and everything flushed, outside any clock (removing
# much is not free, and its cost would show up in whatever runs next).
fresh() { rm -rf "$1" && mkdir -p "$1" && sync; }
timed() { # timed FILE COMMAND...: appends the command's seconds to FILE
  local file=$1 t0
  shift
  t0=$(now)
  "$@"
  echo "$(elapsed "$t0" "$(now)")" >>"$file"
}
# Peak resident memory, in MiB, from a /usr/bin/time -v report.
peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }
bench_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Exits unless every program named after the script's name is there:
#   bench_need SCRIPT PROGRAM...
bench_need() {
  local who=$1 x
  shift
  for x; do
    [ -x "$x" ] || command -v "$x" >/dev/null || { echo "$who: $x is missing; build it or run scripts/deps bench" >&2; exit 1; }
  done
}
# The start of every script that publishes a build and installs it with the
# apply driver: sets build (the folder, made absolute), driver and publisher,
# and exits unless they and every PROGRAM are there.
#   bench_tools SCRIPT BUILD_FOLDER [PROGRAM...]
bench_tools() {
  local who=$1
  [ -n "${2:-}" ] || { echo "usage: bench/$who BUILD_FOLDER" >&2; exit 1; }
  build=$(cd "$2" && pwd)
  driver="$build/zv_apply_driver"
  publisher="$build/zelvanor-publish"
  shift 2
  bench_need "$who" "$driver" "$publisher" "$@"
}
# A scratch folder under /tmp in $data; bench_serve DIR starts a loopback
# nginx on a folder of it (setting URL and LOGDIR). Both go when the script
# exits.
bench_scratch() {
  data=$(mktemp -d "/tmp/zv-bench-$1-XXXXXX")
  pidfile=
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_serve() {
  eval "$("$bench_lib/../scripts/nginx-serve" start "$@")"
  pidfile=$PIDFILE
}
bench_cleanup() {
  [ -n "$pidfile" ] && "$bench_lib/../scripts/nginx-serve" stop "$pidfile" >/dev/null 2>&1 || true
  rm -rf "$data"
}
