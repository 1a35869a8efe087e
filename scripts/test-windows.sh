#!/usr/bin/env bash
# The Windows stage: runs the Windows build (scripts/build-windows.sh) under Wine in a
# throw-away prefix and checks what Wine can show of the program:
#   - the Win32 platform-layer test (lock files, moves, folders, the executable's path);
#   - orvanta.exe --version;
#   - a headless start: the self-installation into the data folder and the hand-off to the
#     installed copy, the start-up log; health on both listeners (the HTTPS one
#     checked against the CA of the data folder); a practice created by a tablet over TLS
#     with the capture key and downloaded as a ZIP on the PC's listener; a second start
#     refused by the instance lock; a clean shutdown.
# What Wine cannot run (the Edge window, the shortcut script) is listed in docs/windows.md
# with how to check it on Windows.
#
# The program listens on fixed ports, so run this inside a private network namespace:
#   unshare -n bash -c 'ip link set lo up && bash scripts/test-windows.sh'
# BUILD_WINDOWS=dir picks the build folder (default build-windows); WINE=path the loader;
# KEEP_WINE_WORK=1 keeps the work folder (prefix, logs) after a pass too, as after a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${BUILD_WINDOWS:-build-windows}
exe=$root/$build/orvanta.exe
[[ $build == /* ]] && exe=$build/orvanta.exe
platform_test=$(dirname "$exe")/tests/windows/platform_windows_test.exe
version=$(sed -n 's/^project(orvanta VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

fail() { echo "test-windows: FAIL $*" >&2; exit 1; }
step() { echo "test-windows: $*"; }

wine=${WINE:-}
if [[ -z $wine ]]; then
  for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    [[ -n $w && -x $w ]] && { wine=$w; break; }
  done
fi
[[ -n $wine ]] || fail "wine64 not found (Debian package wine64): run scripts/install-deps.sh --windows"
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver || echo wineserver)
for f in "$exe" "$platform_test"; do
  [[ -f $f ]] || fail "$f not found: build it with scripts/build-windows.sh"
done
for t in curl unzip convert base64; do
  command -v "$t" >/dev/null || fail "$t not found: run scripts/install-deps.sh"
done
if curl -s -o /dev/null -m 2 http://127.0.0.1:18885/ 2>/dev/null; then
  fail "port 18885 is taken: run inside unshare -n (see the top of this script)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-wine.XXXXXX")
export HOME=$work/home WINEPREFIX=$work/prefix WINEDEBUG=-all
# No Mono or Gecko installer at the prefix's creation, no window system.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"

# The processes of this prefix, by the WINEPREFIX in their environment.
prefix_pids() {
  local p
  for p in /proc/[0-9]*; do
    [[ -r $p/environ ]] || continue
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then echo "${p#/proc/}"; fi
  done
}
# The program's processes among them: the one started here, and the installed copy it
# may hand over to (Programma/Orvanta.exe in the data folder).
program_pids() {
  local p
  for p in $(prefix_pids); do
    tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" | grep -qi 'orvanta\.exe' && echo "$p"
  done
  return 0
}
cleanup() {
  local rc=$?
  "$wineserver" -k >/dev/null 2>&1 || true
  local pids
  pids=$(prefix_pids)
  [[ -n $pids ]] && kill -KILL $pids 2>/dev/null || true
  if { ((rc != 0)) || [[ -n ${KEEP_WINE_WORK:-} ]]; } && [[ -d $work ]]; then
    echo "test-windows: kept for inspection: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Waits until the command succeeds, for at most $1 seconds.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

start=$SECONDS
step "creating the Wine prefix"
"$wine" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; fail "wineboot"; }
# Wine links Documents (and Desktop) to $HOME, here inside the work folder.
users=$WINEPREFIX/drive_c/users
step "prefix ready in $((SECONDS - start)) s"

winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# ---- the platform layer ------------------------------------------------------------

step "Win32 platform-layer test"
if ! "$wine" "$platform_test" "$(winpath "$work/scratch")" >"$work/platform.log" 2>&1; then
  cat "$work/platform.log"
  fail "platform_windows_test"
fi
grep -E '^(skip|FAIL)' "$work/platform.log" || true
grep -q 'all passed' "$work/platform.log" || { cat "$work/platform.log"; fail "platform_windows_test gave no result"; }
step "platform layer: $(grep -c '^ok' "$work/platform.log") checks passed"

# ---- --version ---------------------------------------------------------------------

got=$("$wine" "$exe" --version 2>"$work/version.err" | tr -d '\r')
[[ $got == "$version" ]] || { cat "$work/version.err" >&2; fail "--version printed '$got', not '$version'"; }
step "--version: $got"

# ---- headless start ----------------------------------------------------------------

# The program is a GUI-subsystem executable (no console window beside its own window), so
# no console event can ask it to end. The headless run uses a copy whose PE header names the
# console subsystem, the only difference: Wine turns SIGINT into the console's Ctrl+C event,
# which asks the program for its ordinary shutdown.
console_exe=$work/orvanta.exe
cp "$exe" "$console_exe"
pe=$(od -An -tu4 -j60 -N4 "$console_exe" | tr -d ' ')
# Subsystem: 24 bytes of signature and file header into the PE header, then offset 68 of
# the optional header; 2 = GUI, 3 = console.
sub=$((pe + 24 + 68))
[[ $(od -An -tu2 -j"$sub" -N2 "$console_exe" | tr -d ' ') == 2 ]] || fail "orvanta.exe is not a GUI-subsystem executable"
printf '\003' | dd of="$console_exe" bs=1 seek="$sub" conv=notrunc status=none

export ORVANTA_HEADLESS=1 ORVANTA_NO_DIALOG=1
step "headless start"
"$wine" "$console_exe" >"$work/orvanta.out" 2>&1 &
first=$!
health() { curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:18885/api/health 2>/dev/null | grep -qx 200; }
# Up, or no program process seen for 10 s. A hand-off to the installed copy keeps one
# running, but Wine names a new process after its executable only once it is loaded.
last_seen=$SECONDS
up() {
  health && return 0
  [[ -n $(program_pids) ]] && last_seen=$SECONDS
  ((SECONDS - last_seen > 10))
}
wait_until 120 up || fail "no health answer within 120 s"
health || { cat "$work/orvanta.out" >&2; fail "the program ended before answering"; }

data=$(find "$users" -type d -path '*/AppData/Local/Taldor/OrvantaPWA' -print -quit)
[[ -n $data ]] || fail "no data folder under $users"
log=$data/diagnostica/avvio.log
echo "---- avvio.log"
cat "$log"
echo "----"
grep -q "Orvanta $version - avvio" "$log" || fail "the start-up log has no banner"
grep -q "Servizio locale avviato" "$log" || fail "the start-up log does not show the service started"
# Self-installation: the program copies itself into Programma and hands over to that copy,
# which answers from then on; the shutdown below ends whichever program process runs.
installed=$data/Programma/Orvanta.exe
[[ -f $installed ]] || fail "no installed copy $installed"
grep -q "Installazione: programma installato in" "$log" || fail "the start-up log does not show the installation"
cmp -s "$installed" "$console_exe" || fail "the installed copy differs from the started executable"
step "installed into $installed and handed over"

# ---- health on both listeners --------------------------------------------------------

reply=$(curl -sS -m 10 http://127.0.0.1:18885/api/health)
[[ $reply == *"\"version\":\"$version\""* ]] || fail "health on 18885: $reply"
ca=$data/certs/ca-per-tablet.crt
[[ -f $ca ]] || fail "no CA certificate $ca"
reply=$(curl -sS -m 10 --cacert "$ca" https://127.0.0.1:18886/api/health)
[[ $reply == *"\"version\":\"$version\""* ]] || fail "health on 18886 (TLS): $reply"
step "health: 18885 and 18886 (TLS, verified with the data folder's CA)"

# ---- a practice: created by a tablet, downloaded by the PC ----------------------------

config=$data/config.json
key() { grep -o "\"$1\": *\"[^\"]*\"" "$config" | sed 's/.*: *"\(.*\)"/\1/'; }
capture_key=$(key capture_key)
admin_key=$(key admin_key)
[[ -n $capture_key && -n $admin_key ]] || fail "no keys in $config"
# The portrait fixture framed as a document photo, and pen strokes on paper.
convert tests/fixtures/astronaut.png -crop 300x364+106+0 +repage -resize '260x315!' -quality 90 "jpg:$work/photo.jpg"
convert -size 236x47 xc:'#f8f8f8' -stroke '#1e1e1e' -strokewidth 3 -fill none \
  -draw 'polyline 20,30 50,12 80,34 110,14 140,32 170,12 205,28' -quality 92 "jpg:$work/signature.jpg"
printf '{"surname":"Rossi","name":"Mario","photo":"data:image/jpeg;base64,%s","signature":"data:image/jpeg;base64,%s","icao_confirmed":true}' \
  "$(base64 -w0 "$work/photo.jpg")" "$(base64 -w0 "$work/signature.jpg")" >"$work/job.json"
code=$(curl -sS -m 60 --cacert "$ca" -o "$work/job.reply" -w '%{http_code}' -X POST \
  -H "Authorization: Bearer $capture_key" -H 'Content-Type: application/json' \
  --data-binary "@$work/job.json" https://127.0.0.1:18886/api/jobs)
[[ $code == 201 ]] || fail "POST /api/jobs answered $code: $(cat "$work/job.reply")"
id=$(grep -o '"id":"[0-9a-f]\{16\}"' "$work/job.reply" | head -1 | cut -d'"' -f4)
[[ -n $id ]] || fail "no practice id in $(cat "$work/job.reply")"
field() { grep -o "\"$1\":\"[^\"]*\"" "$work/job.reply" | head -1 | cut -d'"' -f4; }
photo=$(field photo_filename)
signature=$(field signature_filename)
[[ $photo == FOTO*.jpg && $signature == FIRMA*.jpg ]] || fail "document names in $(cat "$work/job.reply")"
for f in "$photo" "$signature"; do
  [[ -s "$HOME/RINNOVO PATENTE/$f" ]] || fail "$f not filed in the documents folder"
done
code=$(curl -sS -m 30 -o "$work/practice.zip" -w '%{http_code}' -H "Authorization: Bearer $admin_key" \
  "http://127.0.0.1:18885/api/jobs/$id/zip")
[[ $code == 200 ]] || fail "GET /api/jobs/$id/zip answered $code"
unzip -tq "$work/practice.zip" >/dev/null || fail "the practice ZIP does not verify"
listing=$(unzip -Z1 "$work/practice.zip")
[[ $listing == *"$photo"* && $listing == *"$signature"* ]] || fail "the practice ZIP holds: $listing"
for f in "$photo" "$signature"; do
  cmp -s <(unzip -p "$work/practice.zip" "$f") "$HOME/RINNOVO PATENTE/$f" || fail "the ZIP's $f differs from the filed one"
done
step "practice $id: created over TLS with the capture key, filed, downloaded as ZIP"

# ---- a second start ------------------------------------------------------------------

step "second start (the executable as shipped)"
timeout 120 "$wine" "$exe" >"$work/second.out" 2>&1 || fail "the second start ended with status $?"
# The shipped executable hands over to the installed copy, which meets the lock.
refused() { grep -q "Orvanta già aperto: nessuna seconda istanza" "$log"; }
wait_until 60 refused || fail "the second start was not refused by the lock"
health || fail "the first instance stopped answering after the second start"
step "second start refused by the instance lock; the first one still answers"

# ---- shutdown ------------------------------------------------------------------------

pids=$(program_pids)
[[ -n $pids ]] || fail "no running program to shut down"
kill -INT $pids
gone() { ! kill -0 $pids 2>/dev/null; }
wait_until 60 gone || fail "the program did not end within 60 s of SIGINT"
# The process started here is the launcher that handed over; its status is that of its
# own end, the installed copy's end shows in the log.
wait "$first" || fail "the launcher ended with status $?"
grep -q "servizio locale arrestato" "$log" || fail "the start-up log does not show the shutdown"
! health || fail "18885 still answers after the shutdown"
tail -1 "$log"
step "shutdown: clean, status 0"
step "passed in $((SECONDS - start)) s"
