#!/usr/bin/env bash
# Time of the default (analysis+name) file ordering on trees of many files:
# OrderFiles alone (bench_ordering) and the whole `kyt c`, optionally beside
# an earlier build, checking that both give the same order, group flags
# and archive.
#
#   bench/ordering/run.sh
#
# Environment: KYT and BENCH (this build's kyt and bench_ordering; built in
# build-bench when not given), KYT_BEFORE and BENCH_BEFORE (an earlier
# build to compare with; optional), WORK (scratch folder, default
# /tmp/kyt-ordering), SETS (default "small-1000 small-10000 small-100000
# text-1000 text-10000 text-100000 noise-1000 noise-10000"), SKIP_BEFORE
# (sets not to run with the earlier build, default "text-100000": it takes
# minutes there).
# Shapes (see ordering_bench.cpp): small = 200-byte files, text = 1-8 KiB
# of four families of similar text, noise = 1.1-3 KiB of random bytes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${WORK:-/tmp/kyt-ordering}"
sets="${SETS:-small-1000 small-10000 small-100000 text-1000 text-10000 text-100000 noise-1000 noise-10000}"
skip_before="${SKIP_BEFORE:-text-100000}"
"$root/scripts/deps.sh" time

if [ -z "${KYT:-}" ] || [ -z "${BENCH:-}" ]; then
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKYT_TESTS=OFF -DKYT_BENCH=ON >/dev/null
  cmake --build "$root/build-bench" --target kyt bench_ordering -j8 >/dev/null
  KYT="$root/build-bench/kyt"
  BENCH="$root/build-bench/bench/ordering/bench_ordering"
fi
KYT="$(readlink -f "$KYT")"; BENCH="$(readlink -f "$BENCH")"
[ -n "${KYT_BEFORE:-}" ] && KYT_BEFORE="$(readlink -f "$KYT_BEFORE")"
[ -n "${BENCH_BEFORE:-}" ] && BENCH_BEFORE="$(readlink -f "$BENCH_BEFORE")"
mkdir -p "$work"

# order BIN SET -> "seconds hash"
order() {
  local runs=3
  case "$2" in *-100000) runs=1 ;; esac
  "$1" order "$work/$2" 3 "$runs" | awk '{print $5, $8}'
}
# create BIN SET ARCHIVE -> "wall cpu peakKiB" of `kyt c`
create() {
  rm -f "$3"
  (cd "$work" && /usr/bin/time -f "%e %U %S %M" -o "$3.time" "$1" c "$3" -r -y "$2" >/dev/null 2>&1)
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$3.time"
}

echo "| files | shape | OrderFiles before s | OrderFiles after s | speed-up | kyt c before s | kyt c after s | speed-up | same order | same archive |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---|---|"
for set in $sets; do
  shape="${set%-*}"; count="${set#*-}"
  [ -d "$work/$set" ] || "$BENCH" tree "$work/$set" "$shape" "$count"
  read -r ta ha < <(order "$BENCH" "$set")
  read -r ca _ _ < <(create "$KYT" "$set" "$work/after.kyt")
  tb="-"; hb=""; cb="-"; same_order="-"; same_archive="-"
  if [ -n "${KYT_BEFORE:-}" ] && [ -n "${BENCH_BEFORE:-}" ] && [[ " $skip_before " != *" $set "* ]]; then
    read -r tb hb < <(order "$BENCH_BEFORE" "$set")
    read -r cb _ _ < <(create "$KYT_BEFORE" "$set" "$work/before.kyt")
    [ "$ha" = "$hb" ] && same_order=yes || same_order=NO
    cmp -s "$work/before.kyt" "$work/after.kyt" && same_archive=yes || same_archive=NO
  fi
  awk -v n="$count" -v s="$shape" -v tb="$tb" -v ta="$ta" -v cb="$cb" -v ca="$ca" -v so="$same_order" -v sa="$same_archive" '
    function ratio(b, a) { return b == "-" ? "-" : sprintf("%.1f", b / a) }
    BEGIN { printf "| %d | %s | %s | %.3f | %s | %s | %.2f | %s | %s | %s |\n", n, s, tb, ta, ratio(tb, ta), cb, ca, ratio(cb, ca), so, sa }'
done
