#!/usr/bin/env bash
# Worker-count benchmark: `kyt c` and `kyt x` at -j1 and at the default
# (every core) for -m1, -m2 and -m3, beside bzip2 -9 on a tar of the same
# files, in one run.
#
#   bench/e2e/threads.sh [--no-write]
#
# Input: a 40 MiB tree made like bench/common/real_data.h's mix: the
# Canterbury corpus, then files of /usr/include (12 MiB), /usr/bin (12 MiB)
# and /usr/share/perl up to 40 MiB, in name order (the last one cut).
# Wall and cpu (user + system) seconds are the best of RUNS (default 3);
# memory is the largest maximum resident set size. Every extraction is
# compared with the input, and the -j1 and default archives byte for byte.
# Results go to bench/e2e/RESULTS-threads.md.
#
# Environment: KYT (a ready binary; else a Release build in build-e2e),
# KYT_E2E_WORK (scratch folder, default /tmp/kyt-threads), RUNS.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/e2e"
write=1
[ "${1:-}" = "--no-write" ] && write=0
runs="${RUNS:-3}"
work="${KYT_E2E_WORK:-/tmp/kyt-threads}"

"$root/scripts/deps.sh" bzip2 time python3
if [ -z "${KYT:-}" ]; then
  build="$root/build-e2e"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKYT_TESTS=OFF >/dev/null
  cmake --build "$build" --target kyt -j8 >/dev/null
  KYT="$build/kyt"
fi
KYT="$(readlink -f "$KYT")"

load0="$(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work"
mkdir -p "$work/res"
python3 - "$root/tests/data/canterbury" "$work/mix40" <<'PY'
import os, sys
corpus, dest = sys.argv[1], sys.argv[2]
os.makedirs(dest)
total = 0
def files(top):
    found = []
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                found.append(p)
    return sorted(found)
def take(top, goal):
    global total
    for p in files(top):
        if total >= goal:
            return
        try:
            data = open(p, 'rb').read()[:goal - total]
        except OSError:
            continue
        with open(os.path.join(dest, p.strip('/').replace('/', '_')), 'wb') as f:
            f.write(data)
        total += len(data)
take(corpus, 1 << 40)
take('/usr/include', total + (12 << 20))
take('/usr/bin', total + (12 << 20))
take('/usr/share/perl', 40 << 20)
print(total, "bytes,", len(os.listdir(dest)), "files", file=sys.stderr)
PY
(cd "$work" && tar -cf mix40.tar --sort=name mix40)
raw=$(find "$work/mix40" -type f -printf '%s\n' | awk '{s += $1} END {print s}')

# measure KEY PREP CMD: best wall and cpu seconds of RUNS runs, peak KiB.
measure() {
  local key="$1" prep="$2" cmd="$3" best="" cpu="" peak=0 i w c m
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    /usr/bin/time -f '%e %U %S %M' -o "$work/res/$key.tv" bash -c "$cmd" >"$work/res/$key.log" 2>&1
    read -r w u s m <"$work/res/$key.tv"
    c=$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')
    if [ -z "$best" ] || awk -v a="$w" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$w; cpu=$c; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $cpu $peak" >"$work/res/$key"
}

fail=0
measure bz2.c "rm -f '$work/mix40.tar.bz2'" "bzip2 -9 -c '$work/mix40.tar' >'$work/mix40.tar.bz2'"
measure bz2.x "rm -f '$work/out.tar'" "bzip2 -d -c '$work/mix40.tar.bz2' >'$work/out.tar'"
cmp -s "$work/mix40.tar" "$work/out.tar" || { echo "MISMATCH: bzip2" >&2; fail=1; }
for m in 1 2 3; do
  for j in 1 0; do
    opt=$([ "$j" -eq 1 ] && echo "-j1" || true)
    arc="$work/m$m-j$j.KYT"
    measure "m$m.j$j.c" "rm -f '$arc'" "cd '$work' && '$KYT' c '$arc' -m$m $opt -y mix40"
    measure "m$m.j$j.x" "rm -rf '$work/out'" "cd '$work' && '$KYT' x '$arc' $opt -y -tout"
    diff -r "$work/mix40" "$work/out/mix40" >/dev/null || { echo "MISMATCH: kyt -m$m -j$j" >&2; fail=1; }
  done
  cmp -s "$work/m$m-j1.KYT" "$work/m$m-j0.KYT" || { echo "MISMATCH: -m$m archives differ by -j" >&2; fail=1; }
done

row() {  # label key
  read -r cw cc cm <"$work/res/$2.c"; read -r xw xc xm <"$work/res/$2.x"
  read -r bcw bcc _ <"$work/res/bz2.c"; read -r bxw bxc _ <"$work/res/bz2.x"
  awk -v l="$1" -v cw="$cw" -v cc="$cc" -v cm="$cm" -v xw="$xw" -v xc="$xc" -v xm="$xm" \
      -v bcw="$bcw" -v bcc="$bcc" -v bxw="$bxw" -v bxc="$bxc" \
    'BEGIN { printf "| %s | %.2f | %.2f | %.3f | %.2f | %.0f | %.2f | %.2f | %.3f | %.2f | %.0f |\n",
             l, cw, cc, cw / bcw, cc / bcc, cm / 1024, xw, xc, xw / bxw, xc / bxc, xm / 1024 }'
}
{
  echo "| run | c wall s | c cpu s | c wall ÷ bzip2 | c cpu ÷ bzip2 | c peak MiB | x wall s | x cpu s | x wall ÷ bzip2 | x cpu ÷ bzip2 | x peak MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  row "bzip2 -9 (tar)" bz2
  for m in 1 2 3; do
    row "kyt -m$m -j1" "m$m.j1"
    row "kyt -m$m (default -j)" "m$m.j0"
  done
} >"$work/res/table.md"
cat "$work/res/table.md"

if [ "$write" -eq 1 ]; then
  notes=""
  [ -f "$here/RESULTS-threads.md" ] && notes="$(sed -n '/^## Notes/,$p' "$here/RESULTS-threads.md")"
  {
    echo "# Worker-count benchmark"
    echo
    echo "Made by \`bench/e2e/threads.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) CPUs,"
    echo "$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM,"
    echo "load average at the start $load0 (other work shared the machine);"
    echo "kyt at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), Release."
    echo
    echo "Input: \`mix40\`, $raw bytes in $(find "$work/mix40" -type f | wc -l) files (corpus, /usr/include,"
    echo "/usr/bin, /usr/share/perl). kyt archives the folder with default options besides"
    echo "\`-m\` and \`-j\`; bzip2 -9 compresses a tar of it. Best of $runs runs; cpu is user + system."
    echo "Every extraction matched the input$([ "$fail" -eq 0 ] && echo ', and the archives were the same for -j1 and the default' || echo ' NOT ALWAYS, or the archives differed by -j')."
    echo
    cat "$work/res/table.md"
    echo
    [ -n "$notes" ] && echo "$notes"
  } >"$here/RESULTS-threads.md.new"
  mv "$here/RESULTS-threads.md.new" "$here/RESULTS-threads.md"
  echo "wrote $here/RESULTS-threads.md" >&2
fi
exit "$fail"
