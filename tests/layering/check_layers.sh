#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it. Ranks, low to
# high: platform; crypto, stream and coding (they share a level); models;
# blockcoder; archive; app. Nothing outside app/ may include app/.
set -euo pipefail
root="$1"
rank() {
  case "$1" in
    platform) echo 0 ;; crypto|stream|coding) echo 1 ;; models) echo 2 ;;
    blockcoder) echo 3 ;; archive) echo 4 ;; app) echo 5 ;; *) echo -1 ;;
  esac
}
bad=0
for area in platform crypto stream coding models blockcoder archive app; do
  [ -d "$root/$area" ] || continue
  mine=$(rank "$area")
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$line")
    theirs=$(rank "$target")
    if [ "$theirs" -gt "$mine" ]; then
      echo "layering: ${file#$root/} includes $target/ (above $area/)"
      bad=1
    fi
  done < <(grep -rEH '^#include "[a-z]+/' "$root/$area" --include='*.h' --include='*.cpp' --include='*.inc' || true)
done
exit $bad
