#!/usr/bin/env bash
# Whole-program benchmark: `kyt c` (-m1, -m2, -m3) and `kyt x` beside
# bzip2 -9 and xz -6 on the same inputs, in one run.
#
#   bench/e2e/run.sh [--no-profile] [--no-write]
#
# Inputs: the Canterbury corpus folder and a ~32 MiB mix of real data (the
# corpus, fixed text files from /usr/share/doc, fixed executables from
# /usr/bin), copied into a work folder. The peers compress a tar of the same
# folder (made untimed). Every extraction is compared byte for byte.
# Times are wall-clock seconds, best of RUNS (default 3); memory is the
# largest "Maximum resident set size" that /usr/bin/time -v reported.
# Afterwards `kyt c -m2`, `kyt c -m3` and `kyt x` on the mix are profiled with perf
# (cpu-clock samples), or with callgrind on the corpus when perf cannot run.
# The table and the profile go to bench/e2e/RESULTS.md; a "## Notes" section
# already in that file is kept.
#
# Environment: KYT_E2E_BUILD (build folder, default build-e2e), KYT_E2E_WORK
# (scratch folder, default /tmp/kyt-e2e), RUNS (default 3), KYT (a ready
# binary; skips the build).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/e2e"
profile=1
write=1
for a in "$@"; do
  case "$a" in
    --no-profile) profile=0 ;;
    --no-write) write=0 ;;
    *) echo "usage: $0 [--no-profile] [--no-write]" >&2; exit 2 ;;
  esac
done
runs="${RUNS:-3}"
work="${KYT_E2E_WORK:-/tmp/kyt-e2e}"
corpus="$root/tests/data/canterbury"

"$root/scripts/deps.sh" bzip2 xz-utils time
if [ "$profile" -eq 1 ]; then
  "$root/scripts/deps.sh" linux-perf valgrind || profile=0
fi

if [ -z "${KYT:-}" ]; then
  build="${KYT_E2E_BUILD:-$root/build-e2e}"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKYT_TESTS=OFF >/dev/null
  cmake --build "$build" --target kyt -j4 >/dev/null
  KYT="$build/kyt"
fi
KYT="$(readlink -f "$KYT")"

rm -rf "$work"
mkdir -p "$work/in" "$work/res"

# ---------------------------------------------------------------- inputs
mix_text=(
  /usr/share/doc/nodejs/api/all.html
  /usr/share/doc/nodejs/api/crypto.html
  /usr/share/doc/nodejs/changelogs/CHANGELOG_V6.md
  /usr/share/doc/nodejs/changelogs/CHANGELOG_V12.md
  /usr/share/doc/nodejs/changelogs/CHANGELOG_V20.md
  /usr/share/doc/nettle-dev/nettle.html
  /usr/share/doc/gcc-12-base/C++/libstdc++_symbols.txt.amd64
  /usr/share/doc/libboost-filesystem1.74.0/copyright
)
mix_bin=(
  /usr/bin/perl
  /usr/bin/git
  /usr/bin/vim.basic
  /usr/bin/strace
  /usr/bin/x86_64-linux-gnu-ld.gold
)
cp -r "$corpus" "$work/in/canterbury"
mkdir -p "$work/in/mix32/corpus" "$work/in/mix32/text" "$work/in/mix32/bin"
cp "$corpus"/* "$work/in/mix32/corpus/"
copy_into() {  # dest file...: missing files are reported, not fatal
  local dest="$1"; shift
  for f in "$@"; do
    if [ -f "$f" ]; then
      # names flattened so that two sources never collide
      cp -L "$f" "$dest/$(echo "${f#/usr/}" | tr '/' '_')"
    else
      echo "warning: mix source missing: $f (the mix differs from earlier runs)" >&2
    fi
  done
}
copy_into "$work/in/mix32/text" "${mix_text[@]}"
copy_into "$work/in/mix32/bin" "${mix_bin[@]}"
mix_fp="$(cd "$work/in/mix32" && find . -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-16)"

inputs=(canterbury mix32)
for n in "${inputs[@]}"; do
  (cd "$work/in" && tar -cf "$work/in/$n.tar" --sort=name "$n")
done

# ---------------------------------------------------------------- timing
# measure KEY PREP CMD: runs PREP (untimed) then CMD RUNS times; keeps the best
# wall time in res/KEY.t and the largest peak RSS (KiB) in res/KEY.m.
measure() {
  local key="$1" prep="$2" cmd="$3" best="" peak=0 t0 t1 t m i
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    t0=$(date +%s%N)
    /usr/bin/time -v -o "$work/res/$key.tv" bash -c "$cmd" >"$work/res/$key.log" 2>&1
    t1=$(date +%s%N)
    t=$(( (t1 - t0) / 1000 ))  # microseconds
    m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/res/$key.tv")
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    if [ "$m" -gt "$peak" ]; then peak=$m; fi
  done
  echo "$best" >"$work/res/$key.t"
  echo "$peak" >"$work/res/$key.m"
}

fail=0
check_dir() {  # expected got label
  if ! diff -r "$1" "$2" >"$work/res/diff.txt" 2>&1; then
    echo "MISMATCH: $3" >&2
    head -5 "$work/res/diff.txt" >&2
    fail=1
  fi
}
check_file() {
  if ! cmp -s "$1" "$2"; then echo "MISMATCH: $3" >&2; fail=1; fi
}

for n in "${inputs[@]}"; do
  in="$work/in"
  size=$(cat "$in/$n.tar" | wc -c)
  raw=$(find "$in/$n" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  echo "$raw" >"$work/res/$n.raw"
  echo "== $n: $raw bytes in $(find "$in/$n" -type f | wc -l) files (tar $size)" >&2
  for m in 1 2 3; do
    arc="$work/$n-m$m.kyt"
    out="$work/out-$n-m$m"
    measure "$n.kyt$m.c" "rm -f '$arc'" "cd '$in' && '$KYT' c '$arc' -m$m -y '$n'"
    measure "$n.kyt$m.x" "rm -rf '$out'; mkdir -p '$out'" "cd '$work' && '$KYT' x '$arc' -y '-t$out'"
    wc -c <"$arc" >"$work/res/$n.kyt$m.s"
    check_dir "$in/$n" "$out/$n" "kyt -m$m on $n"
    rm -rf "$out"
  done
  measure "$n.bz2.c" "rm -f '$work/$n.tar.bz2'" "bzip2 -9 -c '$in/$n.tar' >'$work/$n.tar.bz2'"
  measure "$n.bz2.x" "rm -f '$work/$n.bz2.tar'" "bzip2 -d -c '$work/$n.tar.bz2' >'$work/$n.bz2.tar'"
  wc -c <"$work/$n.tar.bz2" >"$work/res/$n.bz2.s"
  check_file "$in/$n.tar" "$work/$n.bz2.tar" "bzip2 on $n"
  measure "$n.xz.c" "rm -f '$work/$n.tar.xz'" "xz -6 -T1 -c '$in/$n.tar' >'$work/$n.tar.xz'"
  measure "$n.xz.x" "rm -f '$work/$n.xz.tar'" "xz -d -T1 -c '$work/$n.tar.xz' >'$work/$n.xz.tar'"
  wc -c <"$work/$n.tar.xz" >"$work/res/$n.xz.s"
  check_file "$in/$n.tar" "$work/$n.xz.tar" "xz on $n"
  rm -f "$work/$n.bz2.tar" "$work/$n.xz.tar"
done

# ---------------------------------------------------------------- table
table() {
  echo "| input | program | archive bytes | bits/byte | size vs bzip2 | size vs xz | compress s | vs bzip2 | vs xz | extract s | vs bzip2 | vs xz | peak MiB c | peak MiB x |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local n p label
  for n in "${inputs[@]}"; do
    for p in kyt1 kyt2 kyt3 bz2 xz; do
      case "$p" in
        kyt?) label="kyt c -m${p#kyt} / x" ;;
        bz2) label="bzip2 -9 (tar)" ;;
        xz) label="xz -6 (tar)" ;;
      esac
      awk -v n="$n" -v label="$label" \
        -v raw="$(cat "$work/res/$n.raw")" \
        -v s="$(cat "$work/res/$n.$p.s")" -v sb="$(cat "$work/res/$n.bz2.s")" -v sx="$(cat "$work/res/$n.xz.s")" \
        -v c="$(cat "$work/res/$n.$p.c.t")" -v cb="$(cat "$work/res/$n.bz2.c.t")" -v cx="$(cat "$work/res/$n.xz.c.t")" \
        -v x="$(cat "$work/res/$n.$p.x.t")" -v xb="$(cat "$work/res/$n.bz2.x.t")" -v xx="$(cat "$work/res/$n.xz.x.t")" \
        -v mc="$(cat "$work/res/$n.$p.c.m")" -v mx="$(cat "$work/res/$n.$p.x.m")" \
        'BEGIN { printf "| %s (%d B) | %s | %d | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.3f | %.2f | %.2f | %.1f | %.1f |\n",
                 n, raw, label, s, 8 * s / raw, s / sb, s / sx,
                 c / 1e6, c / cb, c / cx, x / 1e6, x / xb, x / xx, mc / 1024, mx / 1024 }'
    done
  done
}
table >"$work/res/table.md"
cat "$work/res/table.md"

# ---------------------------------------------------------------- profile
prof_top() {  # perf.data -> top 20 self-time symbols as a markdown list
  perf report -i "$1" --no-children --sort symbol --stdio 2>/dev/null |
    awk '/^ +[0-9.]+%/ { pct = $1; $1 = ""; sub(/^ +\[.\] /, ""); sub(/^ +/, ""); sub(/( +-)+ *$/, "");
                         if (++k <= 20) printf "| %s | `%s` |\n", pct, $0 }'
}
: >"$work/res/profile.md"
if [ "$profile" -eq 1 ]; then
  mix="$work/in"
  if perf record -q -e cpu-clock -o "$work/probe.data" true >/dev/null 2>&1; then
    for m in 2 3; do
      arc="$work/prof-m$m.kyt"; out="$work/prof-out"
      rm -f "$arc"
      (cd "$mix" && perf record -q -e cpu-clock -F 4000 -o "$work/c$m.data" "$KYT" c "$arc" -m$m -y mix32 >/dev/null 2>&1)
      rm -rf "$out"; mkdir -p "$out"
      (cd "$work" && perf record -q -e cpu-clock -F 4000 -o "$work/x$m.data" "$KYT" x "$arc" -y "-t$out" >/dev/null 2>&1)
      check_dir "$mix/mix32" "$out/mix32" "kyt -m$m on mix32 under perf"
      {
        echo "### \`kyt c -m$m\` on mix32 (perf, cpu-clock, self time)"
        echo
        echo "| share | function |"
        echo "|---:|---|"
        prof_top "$work/c$m.data"
        echo
        echo "### \`kyt x\` of that archive (perf, cpu-clock, self time)"
        echo
        echo "| share | function |"
        echo "|---:|---|"
        prof_top "$work/x$m.data"
        echo
      } >>"$work/res/profile.md"
    done
  else
    echo "perf cannot sample here; using callgrind on the corpus" >&2
    arc="$work/prof.kyt"; out="$work/prof-out"
    rm -f "$arc"
    (cd "$work/in" && valgrind --tool=callgrind --callgrind-out-file="$work/c.cg" "$KYT" c "$arc" -y canterbury >/dev/null 2>&1)
    rm -rf "$out"; mkdir -p "$out"
    (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$work/x.cg" "$KYT" x "$arc" -y "-t$out" >/dev/null 2>&1)
    for s in c x; do
      echo "### \`kyt $s\` on canterbury (callgrind, instructions, self)"
      echo
      echo '```'
      callgrind_annotate "$work/$s.cg" 2>/dev/null | sed -n '/^Ir/,$p' | head -25
      echo '```'
      echo
    done >>"$work/res/profile.md"
  fi
  cat "$work/res/profile.md"
fi

# ---------------------------------------------------------------- results
if [ "$write" -eq 1 ]; then
  notes=""
  [ -f "$here/RESULTS.md" ] && notes="$(sed -n '/^## Notes/,$p' "$here/RESULTS.md")"
  {
    echo "# Whole-program benchmark"
    echo
    echo "Made by \`bench/e2e/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) CPUs,"
    echo "$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM;"
    echo "$(g++ --version | head -1); $(bzip2 --help 2>&1 | head -1 | sed 's/.*Version/bzip2/; s/,.*//'); $(xz --version | head -1)."
    echo "kyt at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') plus the work tree as it was, Release (-O3)."
    echo
    echo "Inputs: \`canterbury\` (the corpus folder) and \`mix32\` (the corpus, text from"
    echo "/usr/share/doc: ${mix_text[*]##*/};"
    echo "executables: ${mix_bin[*]##*/}; content fingerprint $mix_fp)."
    echo "kyt archives the folder with default options besides \`-m\` (3 MiB blocks, analysis+name order);"
    echo "bzip2 -9 and xz -6 -T1 compress a tar of the same folder. Every extraction was"
    echo "compared byte for byte$([ "$fail" -eq 0 ] && echo ' and matched' || echo ' and SOME DID NOT MATCH')."
    echo "Wall-clock seconds, best of $runs; ratios are kyt ÷ peer (below 1 is"
    echo "smaller or faster); peak memory is the maximum resident set size."
    echo "bits/byte counts the archive against the files' bytes."
    echo
    cat "$work/res/table.md"
    echo
    if [ -s "$work/res/profile.md" ]; then
      echo "## Profile"
      echo
      echo "Self-time shares of the top 20 functions (inlined code is counted in its caller)."
      echo
      cat "$work/res/profile.md"
    fi
    [ -n "$notes" ] && echo "$notes"
  } >"$here/RESULTS.md.new"
  mv "$here/RESULTS.md.new" "$here/RESULTS.md"
  echo "wrote $here/RESULTS.md" >&2
fi
exit "$fail"
