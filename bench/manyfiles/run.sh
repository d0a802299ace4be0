#!/usr/bin/env bash
# Many tiny files: `kyt c` and `kyt x` with default options on trees of
# 100,000 and 1,000,000 files of a few bytes each (1,000 files a folder),
# beside tar (create and extract, no compression) on the same trees in the
# same run. Every extraction is compared with its tree.
#
#   bench/manyfiles/run.sh [--no-write]
#
# Times are wall-clock seconds of one run each; memory is the largest
# "Maximum resident set size" of /usr/bin/time -v. The table goes to
# bench/manyfiles/RESULTS.md.
#
# Environment: KYT_MANY_BUILD (build folder, default build-e2e),
# KYT_MANY_WORK (scratch folder, default /tmp/kyt-many), COUNTS (default
# "100000 1000000"), KYT (a ready binary; skips the build).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/manyfiles"
write=1
[ "${1:-}" = "--no-write" ] && write=0
work="${KYT_MANY_WORK:-/tmp/kyt-many}"
counts="${COUNTS:-100000 1000000}"

"$root/scripts/deps.sh" tar time python3

if [ -z "${KYT:-}" ]; then
  build="${KYT_MANY_BUILD:-$root/build-e2e}"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKYT_TESTS=OFF >/dev/null
  cmake --build "$build" --target kyt -j4 >/dev/null
  KYT="$build/kyt"
fi
KYT="$(readlink -f "$KYT")"

rm -rf "$work"
mkdir -p "$work"

# Runs a command in a folder; prints "seconds peak-MiB".
measure() {
  local dir="$1"; shift
  local log="$work/time.log"
  local start end
  start=$(date +%s.%N)
  (cd "$dir" && /usr/bin/time -v -o "$log" "$@" >/dev/null 2>&1)
  end=$(date +%s.%N)
  local kib
  kib=$(awk -F': ' '/Maximum resident/ {print $2}' "$log")
  awk -v s="$start" -v e="$end" -v k="$kib" 'BEGIN { printf "%.2f %.1f\n", e - s, k / 1024 }'
}

rows=()
for n in $counts; do
  tree="$work/t$n"
  python3 - "$tree" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for d in range((n + 999) // 1000):
    folder = os.path.join(root, "files", "d%04d" % d)
    os.makedirs(folder, exist_ok=True)
    for i in range(min(1000, n - d * 1000)):
        with open(os.path.join(folder, "f%04d.txt" % i), "w") as f:
            f.write("%d\n" % (d * 1000 + i))
PY
  bytes=$(find "$tree/files" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  read -r kc kcm < <(measure "$tree" "$KYT" c a.KYT files -y)
  mkdir -p "$tree/kx"
  read -r kx kxm < <(measure "$tree/kx" "$KYT" x ../a.KYT -y)
  diff -r "$tree/files" "$tree/kx/files" >/dev/null || { echo "kyt extraction differs for $n files" >&2; exit 1; }
  abytes=$(stat -c %s "$tree/a.KYT")
  read -r tc tcm < <(measure "$tree" tar cf a.tar files)
  mkdir -p "$tree/tx"
  read -r tx txm < <(measure "$tree/tx" tar xf ../a.tar)
  diff -r "$tree/files" "$tree/tx/files" >/dev/null || { echo "tar extraction differs for $n files" >&2; exit 1; }
  rc=$(awk -v a="$kc" -v b="$tc" 'BEGIN { printf "%.2f", a / b }')
  rx=$(awk -v a="$kx" -v b="$tx" 'BEGIN { printf "%.2f", a / b }')
  rows+=("| $n | $bytes | $abytes | $kc | $tc | $rc | $kx | $tx | $rx | $kcm | $kxm |")
  echo "${rows[-1]}"
  rm -rf "$tree"
done

if [ "$write" -eq 1 ]; then
  {
    echo "# Many tiny files"
    echo
    echo "Made by \`bench/manyfiles/run.sh\` on $(date -u '+%Y-%m-%d %H:%M') UTC; machine: $(nproc) CPUs;"
    echo "kyt at commit $(git -C "$root" rev-parse --short HEAD), Release; $(tar --version | head -1)."
    echo "Trees of files holding their number and a newline (1,000 a folder); kyt with default"
    echo "options (analysis+name order, 3 MiB blocks lowered to the input); tar without compression."
    echo "Both extractions matched the tree. Wall-clock seconds of one run; ratios are kyt ÷ tar."
    echo
    echo "| files | file bytes | archive bytes | kyt c s | tar c s | c ratio | kyt x s | tar x s | x ratio | kyt c MiB | kyt x MiB |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
  } > "$here/RESULTS.md"
fi
