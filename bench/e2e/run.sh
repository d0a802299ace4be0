#!/usr/bin/env bash
# Whole-program benchmark: `kyt c` (-m1, -m2, -m3) and `kyt x`, on one core
# (-j1) and at the default worker count, beside bzip2 -9, lbzip2 -9,
# xz -T0 and zstd -T0 on the same inputs, in one run.
#
#   bench/e2e/run.sh [--no-profile] [--no-write]
#
# Inputs: the Canterbury corpus folder, a ~32 MiB mix of real data (the
# corpus, fixed text files from /usr/share/doc, fixed executables from
# /usr/bin) and a tree of about 13 000 small files (every file under 16 KiB
# below /usr/include, /usr/lib/python3, /usr/share/perl and /usr/share/doc),
# copied into a work folder. The peers compress a tar of the same folder
# (made untimed). Every extraction is compared byte for byte.
# Each command runs RUNS times (default 3) under /usr/bin/time: wall is the
# best wall-clock time, cpu the least user+system time, memory the largest
# maximum resident set size. kyt runs with -j1 only when it accepts the
# option (tried once on a small file); otherwise its default is one core.
# Afterwards `kyt c -m2`, `kyt c -m3` and `kyt x` on the mix are profiled with perf
# (cpu-clock samples), or with callgrind on the corpus when perf cannot run.
# The tables and the profile go to bench/e2e/RESULTS.md; a "## Notes" section
# already in that file is kept.
#
# Environment: KYT_E2E_BUILD (build folder, default build-e2e), KYT_E2E_WORK
# (scratch folder, default /tmp/kyt-e2e), RUNS (default 3), KYT (a ready
# binary; skips the build), INPUTS (default "canterbury mix32 small").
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

"$root/scripts/deps.sh" bzip2 lbzip2 xz-utils zstd time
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

# Small files: a fixed set of trees, files below 16 KiB, in name order.
small_roots=(/usr/include /usr/lib/python3 /usr/share/perl /usr/share/doc)
mkdir -p "$work/in/small"
for r in "${small_roots[@]}"; do
  [ -d "$r" ] || { echo "warning: small-file source missing: $r" >&2; continue; }
  (cd / && find "${r#/}" -type f -size -16k -print0 | LC_ALL=C sort -z |
     xargs -0 cp --parents -t "$work/in/small" 2>/dev/null) || true
done
small_fp="$(cd "$work/in/small" && find . -type f | LC_ALL=C sort | xargs -d '\n' sha256sum | sha256sum | cut -c1-16)"

read -r -a inputs <<<"${INPUTS:-canterbury mix32 small}"
for n in "${inputs[@]}"; do
  (cd "$work/in" && tar -cf "$work/in/$n.tar" --sort=name "$n")
done

# Does this kyt take a worker count?
jobs_option=0
mkdir -p "$work/probe"
echo probe >"$work/probe/f"
if (cd "$work/probe" && "$KYT" c "$work/probe/p.kyt" -j1 -y f) >/dev/null 2>&1; then jobs_option=1; fi
jobs_option_x=0   # and when extracting?
if [ "$jobs_option" -eq 1 ] && (cd "$work/probe" && "$KYT" x p.kyt -j1 -y -tout) >/dev/null 2>&1; then jobs_option_x=1; fi
rm -rf "$work/probe"
kyt_variants=(d)
[ "$jobs_option" -eq 1 ] && kyt_variants=(j1 d)
variant_flag() { [ "$1" = j1 ] && echo "-j1" || true; }
variant_flag_x() { [ "$1" = j1 ] && [ "$jobs_option_x" -eq 1 ] && echo "-j1" || true; }

# ---------------------------------------------------------------- timing
# measure KEY PREP CMD: runs PREP (untimed) then CMD RUNS times; keeps the
# best wall time (s, from the clock around the command) in res/KEY.t, the least cpu time (user + system, s) in
# res/KEY.u and the largest peak RSS (KiB) in res/KEY.m.
measure() {
  local key="$1" prep="$2" cmd="$3" i t0 t1
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S %M' -o "$work/res/$key.tf" bash -c "$cmd" >"$work/res/$key.log" 2>&1 ||
      { echo "FAILED: $cmd" >&2; cat "$work/res/$key.log" >&2; fail=1; }
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000 )) $(tail -1 "$work/res/$key.tf")" >>"$work/res/$key.all"
  done
  awk 'NR == 1 || $1 < t { t = $1 } NR == 1 || $2 + $3 < u { u = $2 + $3 } $4 > m { m = $4 }
       END { printf "%.3f\n%.2f\n%d\n", t / 1e6, u, m }' "$work/res/$key.all" >"$work/res/$key.sum"
  sed -n 1p "$work/res/$key.sum" >"$work/res/$key.t"
  sed -n 2p "$work/res/$key.sum" >"$work/res/$key.u"
  sed -n 3p "$work/res/$key.sum" >"$work/res/$key.m"
  rm -f "$work/res/$key.all"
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

# peer NAME INPUT COMPRESS DECOMPRESS EXT: times a stream compressor on the tar.
peer() {
  local p="$1" n="$2" c="$3" x="$4" e="$5" in="$work/in"
  measure "$n.$p.c" "rm -f '$work/$n.tar.$e'" "$c <'$in/$n.tar' >'$work/$n.tar.$e'"
  measure "$n.$p.x" "rm -f '$work/$n.$p.tar'" "$x <'$work/$n.tar.$e' >'$work/$n.$p.tar'"
  wc -c <"$work/$n.tar.$e" >"$work/res/$n.$p.s"
  check_file "$in/$n.tar" "$work/$n.$p.tar" "$p on $n"
  rm -f "$work/$n.$p.tar" "$work/$n.tar.$e"
}

peers=(bz2 lbz2 xz zstd)
peer_label() {
  case "$1" in
    bz2) echo "bzip2 -9" ;; lbz2) echo "lbzip2 -9" ;; xz) echo "xz -6 -T0" ;; zstd) echo "zstd -3 -T0" ;;
  esac
}

for n in "${inputs[@]}"; do
  in="$work/in"
  size=$(wc -c <"$in/$n.tar")
  raw=$(find "$in/$n" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  echo "$raw" >"$work/res/$n.raw"
  find "$in/$n" -type f | wc -l >"$work/res/$n.files"
  echo "== $n: $raw bytes in $(cat "$work/res/$n.files") files (tar $size)" >&2
  for m in 1 2 3; do
    for v in "${kyt_variants[@]}"; do
      arc="$work/$n-m$m-$v.kyt"
      out="$work/out-$n-m$m"
      flag="$(variant_flag "$v")"
      measure "$n.kyt$m$v.c" "rm -f '$arc'" "cd '$in' && '$KYT' c '$arc' -m$m $flag -y '$n'"
      measure "$n.kyt$m$v.x" "rm -rf '$out'; mkdir -p '$out'" "cd '$work' && '$KYT' x '$arc' $(variant_flag_x "$v") -y '-t$out'"
      wc -c <"$arc" >"$work/res/$n.kyt$m$v.s"
      check_dir "$in/$n" "$out/$n" "kyt -m$m $flag on $n"
      rm -rf "$out"
    done
    if [ "$jobs_option" -eq 1 ]; then
      check_file "$work/$n-m$m-j1.kyt" "$work/$n-m$m-d.kyt" "kyt -m$m archive with -j1 and the default on $n"
    fi
  done
  peer bz2 "$n" "bzip2 -9 -c" "bzip2 -d -c" bz2
  peer lbz2 "$n" "lbzip2 -9 -c" "lbzip2 -d -c" lbz2
  peer xz "$n" "xz -6 -T0 -c" "xz -d -T0 -c" xz
  peer zstd "$n" "zstd -3 -T0 -q -c" "zstd -d -T0 -q -c" zst
done

# ---------------------------------------------------------------- table
r() { cat "$work/res/$1"; }
kyt_label() {  # method variant
  if [ "$2" = j1 ]; then echo "kyt -m$1 -j1"
  elif [ "$jobs_option" -eq 1 ]; then echo "kyt -m$1 (default -j)"
  else echo "kyt -m$1 (no -j: one core)"; fi
}
table() {
  echo "| input | program | archive bytes | bits/byte | size vs bzip2 | c wall s | c cpu s | c wall vs bzip2 | c cpu vs bzip2 | c peak MiB | x wall s | x cpu s | x wall vs bzip2 | x cpu vs bzip2 | x peak MiB |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local n p label m v
  for n in "${inputs[@]}"; do
    local rows=()
    for m in 1 2 3; do for v in "${kyt_variants[@]}"; do rows+=("kyt$m$v"); done; done
    rows+=("${peers[@]}")
    for p in "${rows[@]}"; do
      case "$p" in
        kyt*) label="$(kyt_label "${p:3:1}" "${p:4}")" ;;
        *) label="$(peer_label "$p") (tar)" ;;
      esac
      awk -v n="$n" -v files="$(r "$n.files")" -v label="$label" -v raw="$(r "$n.raw")" \
        -v s="$(r "$n.$p.s")" -v sb="$(r "$n.bz2.s")" \
        -v c="$(r "$n.$p.c.t")" -v cu="$(r "$n.$p.c.u")" -v cb="$(r "$n.bz2.c.t")" -v cbu="$(r "$n.bz2.c.u")" \
        -v x="$(r "$n.$p.x.t")" -v xu="$(r "$n.$p.x.u")" -v xb="$(r "$n.bz2.x.t")" -v xbu="$(r "$n.bz2.x.u")" \
        -v mc="$(r "$n.$p.c.m")" -v mx="$(r "$n.$p.x.m")" '
        function q(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
        BEGIN { printf "| %s (%d files, %d B) | %s | %d | %.3f | %.3f | %.3f | %.2f | %s | %s | %.1f | %.3f | %.2f | %s | %s | %.1f |\n",
                 n, files, raw, label, s, 8 * s / raw, s / sb, c, cu, q(c, cb), q(cu, cbu), mc / 1024,
                 x, xu, q(x, xb), q(xu, xbu), mx / 1024 }'
    done
  done
}
# The goals of the speed work, as ratios to bzip2 -9 in this run.
goals() {
  local budget_mib
  budget_mib=$(awk '/^MemTotal:/ { m = $2 / 4 / 1024; print (m < 2048 ? m : 2048) }' /proc/meminfo)
  local one=d
  [ "$jobs_option" -eq 1 ] && one=j1
  echo "| input | one core -m2: c cpu vs bzip2 (goal <= 1.0) | x cpu vs bzip2 (<= 1.0) | default -m2: c wall vs bzip2 (<= 0.25) | default -m3: c wall (<= 0.5) | default x wall -m1 / -m2 / -m3 (<= 0.2) | largest peak MiB (budget $(printf %.0f "$budget_mib")) |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  local n
  for n in "${inputs[@]}"; do
    awk -v n="$n" -v budget="$budget_mib" \
      -v c1="$(r "$n.kyt2$one.c.u")" -v x1="$(r "$n.kyt2$one.x.u")" -v cb="$(r "$n.bz2.c.u")" -v xb="$(r "$n.bz2.x.u")" \
      -v c2="$(r "$n.kyt2d.c.t")" -v c3="$(r "$n.kyt3d.c.t")" -v cbw="$(r "$n.bz2.c.t")" -v xbw="$(r "$n.bz2.x.t")" \
      -v x1w="$(r "$n.kyt1d.x.t")" -v x2w="$(r "$n.kyt2d.x.t")" -v x3w="$(r "$n.kyt3d.x.t")" \
      -v peak="$(cat "$work/res/$n".kyt*.m | sort -n | tail -1)" '
      function g(v, goal) { return sprintf("%.2f %s", v, v <= goal ? "(met)" : "(not met)") }
      BEGIN { printf "| %s | %s | %s | %s | %s | %.2f / %.2f / %.2f %s | %.1f %s |\n", n,
              g(c1 / cb, 1.0), g(x1 / xb, 1.0), g(c2 / cbw, 0.25), g(c3 / cbw, 0.5),
              x1w / xbw, x2w / xbw, x3w / xbw, (x1w / xbw <= 0.2 && x2w / xbw <= 0.2 && x3w / xbw <= 0.2) ? "(met)" : "(not met)",
              peak / 1024, peak / 1024 <= budget ? "(within)" : "(over)" }'
  done
}
table >"$work/res/table.md"
goals >"$work/res/goals.md"
cat "$work/res/table.md" "$work/res/goals.md"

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
    echo "$(g++ --version | head -1); $(bzip2 --help 2>&1 | head -1 | sed 's/.*Version/bzip2/; s/,.*//'); $(lbzip2 --version 2>&1 | head -1); $(xz --version | head -1); $(zstd --version | head -1 | sed 's/^[* ]*//; s/, by .*//')."
    echo "kyt at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') plus the work tree as it was, Release (-O3)."
    echo
    echo "Inputs: \`canterbury\` (the corpus folder), \`mix32\` (the corpus, text from"
    echo "/usr/share/doc: ${mix_text[*]##*/};"
    echo "executables: ${mix_bin[*]##*/}; content fingerprint $mix_fp) and \`small\`"
    echo "(every file under 16 KiB below ${small_roots[*]}; content fingerprint $small_fp)."
    echo "kyt archives the folder with default options besides \`-m\` (and \`-j1\` where shown:"
    echo "$([ "$jobs_option" -eq 1 ] && echo 'this kyt takes -j' || echo 'this kyt has no -j option, so it ran on one core only')); the"
    echo "peers compress a tar of the same folder. Every extraction was"
    echo "compared byte for byte$([ "$fail" -eq 0 ] && echo ' and matched' || echo ' and SOME DID NOT MATCH')$([ "$jobs_option" -eq 1 ] && echo ', and the -j1 and default archives were compared too')."
    echo "Each command ran $runs times: wall is the best wall-clock time, cpu the least"
    echo "user+system time, peak the largest maximum resident set size; ratios are"
    echo "kyt ÷ bzip2 -9 (below 1 is smaller or faster). bits/byte counts the archive"
    echo "against the files' bytes."
    echo
    cat "$work/res/table.md"
    echo
    echo "## Goals"
    echo
    echo "Ratios to bzip2 -9 in this run (\"one core\" is -j1, or the default when kyt"
    echo "has no -j); the memory budget is a quarter of physical memory, at most 2 GiB."
    echo
    cat "$work/res/goals.md"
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
