#!/usr/bin/env bash
# The layering check: reads every #include "folder/..." of the program's sources and fails on
# one that runs back up the layers. The layers, highest first; a folder may include its own
# files and those of any lower layer, never one of a layer above it or beside it.
#   app            entry, start-up, the application object that builds the services
#   server         HTTP front, router, route handlers over the services
#   desktop update the desktop window; updates
#   capture        practice creation, queries, single saves, hand-off codes
#   backup         snapshot backups, their worker, restore, archive inspection
#   archive        the archive store, the shared archive, migration
#   lan            certificates, pairing, QR code, the tablet table
#   practice       the shared vocabulary: Job, document names, JPEG codec, document checks,
#                  the documents folder, settings, atomic files
#   common platform  errors, JSON, time, log; the OS layer (each may use the other)
# Usage: scripts/check-layers.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

layers=("app" "server" "desktop update" "capture" "backup" "archive" "lan" "practice" "common platform")

declare -A rank
for i in "${!layers[@]}"; do
  for f in ${layers[$i]}; do rank[$f]=$i; done
done

bad=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  rest=${rest#*:}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$rest")
  from=${file#"$root"/}
  from=${from%%/*}
  [[ -n ${rank[$target]:-} ]] || continue
  if (( rank[$target] < rank[$from] )) ||
     { (( rank[$target] == rank[$from] )) && [[ $target != "$from" ]] && [[ ${layers[${rank[$from]}]} != "common platform" ]]; }; then
    echo "layering: ${file#"$root"/} includes $target/ (${from}/ may not use a folder above or beside it)" >&2
    bad=1
  fi
done < <(for d in "${!rank[@]}"; do
           [[ -d $root/$d ]] && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' \
             --include='*.cc' --include='*.h' "$root/$d" || true
         done)

if (( bad )); then
  echo "layering check failed" >&2
  exit 1
fi
echo "layering: every include runs down the layers"
