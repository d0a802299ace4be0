#!/usr/bin/env bash
# Goal ratios on a noisy machine: every command of one round runs once,
# rounds repeat (default 7), and each command keeps its best wall and least
# cpu (user+system) time, so kyt and bzip2 -9 meet the same conditions.
#   bench/e2e/interleaved.sh KYT FOLDER [ROUNDS]
# FOLDER holds the input folders (e.g. mix32 and small as bench/e2e/run.sh
# makes them under its work folder, in/); a tar of each is made untimed.
# bzip2 -dc writes one stream to /dev/null; tar -xjf (bzip2 -dc feeding
# tar, which makes the same tree kyt x makes) is shown beside it.
set -euo pipefail
kyt="$(realpath "$1")"; base="$(realpath "$2")"; rounds="${3:-7}"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
declare -A wall cpu
keep() {  # name: reads /usr/bin/time's "wall cpu" line from $work/t
  local w c; read -r w c <"$work/t"
  if [ -z "${wall[$1]:-}" ] || awk "BEGIN{exit !($w < ${wall[$1]})}"; then wall[$1]=$w; fi
  if [ -z "${cpu[$1]:-}" ] || awk "BEGIN{exit !($c < ${cpu[$1]})}"; then cpu[$1]=$c; fi
}
run() {  # name command...
  local name="$1"; shift
  /usr/bin/time -o "$work/t" -f "%e %U %S" "$@" >/dev/null 2>&1
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/t" >"$work/t2"; mv "$work/t2" "$work/t"
  keep "$name"
}
fresh() { rm -rf "$work/o" && mkdir "$work/o"; }  # an empty target, untimed
inputs=()
for d in "$base"/*/; do inputs+=("$(basename "$d")"); done
for i in "${inputs[@]}"; do
  tar cf "$work/$i.tar" -C "$base" "$i"
  bzip2 -9 -k "$work/$i.tar"
  for m in 1 2 3; do (cd "$base" && "$kyt" c "$work/$i.m$m.kyt" -m$m -y "$i" >/dev/null 2>&1); done
done
for ((r = 1; r <= rounds; ++r)); do
  for i in "${inputs[@]}"; do
    run "$i bzip2 c" bzip2 -9 -c "$work/$i.tar"
    run "$i bzip2 x" bzip2 -dc "$work/$i.tar.bz2"
    fresh
    run "$i tar x" tar -xjf "$work/$i.tar.bz2" -C "$work/o"
    run "$i c -m2 -j1" bash -c "cd '$base' && '$kyt' c '$work/a.kyt' -m2 -j1 -y '$i'"
    for m in 1 2 3; do
      run "$i c -m$m" bash -c "cd '$base' && '$kyt' c '$work/a.kyt' -m$m -y '$i'"
    done
    fresh
    run "$i x -m2 -j1" "$kyt" x "$work/$i.m2.kyt" -j1 -y -t"$work/o"
    for m in 1 2 3; do
      fresh
      run "$i x -m$m" "$kyt" x "$work/$i.m$m.kyt" -y -t"$work/o"
    done
  done
done
printf '| input | run | wall s | cpu s | wall vs bzip2 | cpu vs bzip2 | wall vs tar -xjf |\n|---|---|---:|---:|---:|---:|---:|\n'
for i in "${inputs[@]}"; do
  for name in "c -m2 -j1" "c -m1" "c -m2" "c -m3" "x -m2 -j1" "x -m1" "x -m2" "x -m3"; do
    peer="$i bzip2 ${name%% *}"
    awk -v i="$i" -v n="$name" -v w="${wall[$i $name]}" -v c="${cpu[$i $name]}" \
        -v pw="${wall[$peer]}" -v pc="${cpu[$peer]}" -v tw="${wall[$i tar x]}" \
        'BEGIN{t = n ~ /^x/ ? sprintf("%.2f", w / tw) : ""
               printf "| %s | kyt %s | %.2f | %.2f | %.2f | %.2f | %s |\n", i, n, w, c, w / pw, c / pc, t}'
  done
  printf '| %s | bzip2 -9 c / -dc | %.2f / %.2f | %.2f / %.2f | 1 | 1 | |\n' "$i" "${wall[$i bzip2 c]}" \
    "${wall[$i bzip2 x]}" "${cpu[$i bzip2 c]}" "${cpu[$i bzip2 x]}"
  printf '| %s | tar -xjf | %.2f | %.2f | | | 1 |\n' "$i" "${wall[$i tar x]}" "${cpu[$i tar x]}"
done
