#!/usr/bin/env bash
# The layering check against small source trees of its own: each case is a folder, the
# include one of its files holds, and whether the check must pass.
set -uo pipefail
check=${1:?path of scripts/check-layers.sh}
fails=0
while read -r folder include expected; do
  tree=$(mktemp -d)
  mkdir -p "$tree/$folder"
  printf '#include "%s"\n' "$include" >"$tree/$folder/file.cc"
  if bash "$check" "$tree" >/dev/null 2>&1; then got=pass; else got=fail; fi
  if [[ $got != "$expected" ]]; then
    echo "case $folder -> $include: expected $expected, got $got" >&2
    fails=1
  fi
  rm -rf "$tree"
done <<'CASES'
server capture/practice_service.h pass
server app/app.h fail
capture archive/store.h pass
archive capture/single_save.h fail
archive backup/service.h fail
backup capture/practices.h fail
practice archive/store.h fail
practice common/error.h pass
common platform/platform.h pass
platform common/error.h pass
desktop update/locations.h fail
lan practice/job.h pass
lan archive/store.h fail
app server/handlers.h pass
server server/api.h pass
CASES
exit $fails
