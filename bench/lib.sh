# Shared by the benchmark scripts: one result row per figure, appended as a
# tab-separated line to $ZV_BENCH_TABLE when scripts/bench collects them.
#   bench_row BENCHMARK FIGURE OURS PEER PEER_VALUE RATIO GOAL HOLDS
# Use "-" for a column that does not apply. HOLDS is yes, no or -.
bench_row() {
  [ -n "${ZV_BENCH_TABLE:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$ZV_BENCH_TABLE"
}
# Peak resident memory, in MiB, from a /usr/bin/time -v report.
peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }
