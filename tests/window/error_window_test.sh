#!/usr/bin/env bash
# windows-x64 launchers under Wine on a virtual X display (Xvfb): a failing
# GUI launcher started as Explorer starts it, with no standard streams,
# shows its message in a message box titled with its product, and ends with
# its status once the box is closed; started with streams, or built with
# --shipped or --no-error-window, it shows none.
#
#   error_window_test.sh BUILD_DIR SOURCE_DIR
#
# boxrun.exe (tests/window/boxrun.cpp) starts each launcher, reads the box and
# presses OK once this script has seen the window on the X side.  The Windows
# programs run in a Wine prefix of their own: a Wine session's display is the
# one its first program had, and the other tests' sessions have none.
# Exit status 77 (skipped) only when no X server can be started.
set -euo pipefail
build="$1" source="$2"
satchel="$build/bin/satchel"
boxrun="$build/tests/boxrun.exe"
export SATCHEL_BUILD_DIR="$build"
export SATCHEL_WINEPREFIX="$build/wineprefix-window"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/satchel-window-XXXXXX")"
xvfb_pid=""
cleanup() {
  WINEPREFIX="$SATCHEL_WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- the display ------------------------------------------------------------
if ! command -v Xvfb >/dev/null || ! command -v xwininfo >/dev/null; then
  echo "skipped: Xvfb or xwininfo is missing (Debian's xvfb and x11-utils; scripts/setup.sh installs them)"
  exit 77
fi
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$scratch/display" ]; then
  echo "skipped: Xvfb did not start:"
  cat "$scratch/xvfb.log"
  exit 77
fi
export DISPLAY=":$(head -n 1 "$scratch/display")"
# A session left from an earlier run would still draw on its own display.
WINEPREFIX="$SATCHEL_WINEPREFIX" wineserver -k >/dev/null 2>&1 || true

winpath() { printf 'Z:%s' "${1//\//\\}"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- the launchers ----------------------------------------------------------
dir="$scratch/caf$(printf '\xc3\xa9')s"
mkdir -p "$dir/app"
cp "$build/examples/hello.exe" "$dir/app/app.exe"
printf 'KAYnot a frame at all' >"$dir/damaged.bin"
: >"$dir/cache"  # a file where the cache's directory would be made
pack() { "$satchel" pack --quiet "$@" 2>>"$scratch/pack.log" || { cat "$scratch/pack.log"; exit 1; }; }
pack --attached-data "$dir/damaged.bin" --product "Damaged Payload" --output "$dir/damaged.exe"
pack "$dir/app" --entry app.exe --gui --product "Cache Blocked" --spec "$(winpath "$dir")\\cache\\app" \
  --output "$dir/blocked.exe"
pack --attached-data "$dir/damaged.bin" --product "Spec Broken" --spec 'C:\{NO_SUCH_TOKEN}' --output "$dir/spec.exe"
pack --attached-data "$dir/damaged.bin" --console --error-window --product "Console Asked" --output "$dir/console-asked.exe"
pack --attached-data "$dir/damaged.bin" --product "" --output "$dir/untitled.exe"
pack --attached-data "$dir/damaged.bin" --shipped --output "$dir/shipped.exe"
pack --attached-data "$dir/damaged.bin" --no-error-window --product "Not Asked" --output "$dir/no-window.exe"
pack --attached-data "$dir/damaged.bin" --console --product "Console Default" --output "$dir/console.exe"

decode="Error, couldn't decode attached data."
blocked="Error, failed to open '$(winpath "$dir")\\cache\\app\\app.exe' for writing."

# run NAME MODE LAUNCHER: boxrun's report in $scratch/NAME.out (and .err), the
# X window's line (if one titled $title appeared) in $scratch/NAME.x.
run() {
  local name="$1" mode="$2" exe="$3" title="$4"
  local release="$scratch/$name.release"
  "$source/tests/wine-run" "$boxrun" "$mode" "$(winpath "$release")" "$(winpath "$exe")" \
    >"$scratch/$name.out" 2>"$scratch/$name.err" &
  local pid=$!
  : >"$scratch/$name.x"
  if [ -n "$title" ]; then
    # The box stays until boxrun presses OK, which it does once released.
    for _ in $(seq 1 300); do
      if xwininfo -root -tree | grep -F "\"$title\":" >"$scratch/$name.x"; then break; fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  touch "$release"
  wait "$pid" || fail "$name: boxrun ended with $?: $(cat "$scratch/$name.err")"
}

# expect NAME MODE LAUNCHER TITLE TEXT STATUS [OUT [ERR]]: TITLE and TEXT
# empty for no box; OUT and ERR what the launcher writes on boxrun's
# standard output and error.
expect() {
  local name="$1" mode="$2" exe="$3" title="$4" text="$5" status="$6" out="${7:-}" err="${8:-}"
  run "$name" "$mode" "$exe" "$title"
  local want
  if [ -n "$title" ]; then
    want="$(printf 'window: %s\ntext: %s\n%sstatus: %s' "$title" "$text" "$out" "$status")"
    [ -s "$scratch/$name.x" ] || fail "$name: no X window titled '$title' appeared"
  else
    want="$(printf '%sstatus: %s' "$out" "$status")"
  fi
  local got got_err ok=1
  got="$(cat "$scratch/$name.out")"
  got_err="$(cat "$scratch/$name.err")"
  [ "$got" = "$want" ] || { fail "$name: on standard output"; ok=0; }
  [ "$got_err" = "$err" ] || { fail "$name: on standard error"; ok=0; }
  if [ "$ok" -eq 0 ]; then
    printf '  expected\n%s\n' "$want" | sed 's/^/    /'
    printf '%s\n' "$err" | sed 's/^/    err: /'
    echo "  got"
    printf '%s\n' "$got" | sed 's/^/    /'
    printf '%s\n' "$got_err" | sed 's/^/    err: /'
  else
    echo "ok: $name"
  fi
}

# No streams: the box, then the status the message has always had.
expect damaged-null null "$dir/damaged.exe" "Damaged Payload" "$decode" 2
expect blocked-null null "$dir/blocked.exe" "Cache Blocked" "$blocked" 2
expect spec-null null "$dir/spec.exe" "Spec Broken" "Error, couldn't runtime expand spec 'C:\\{NO_SUCH_TOKEN}'." 3
expect console-asked-null null "$dir/console-asked.exe" "Console Asked" "$decode" 2
# An empty product: the system's own title.
expect untitled-null null "$dir/untitled.exe" "Error" "$decode" 2
# Streams that take the message: no box, the message where it always went.
expect damaged-streams inherit "$dir/damaged.exe" "" "" 2 "$decode"$'\n'
expect blocked-streams inherit "$dir/blocked.exe" "" "" 2 "" "$blocked"
# No box asked for: the message is lost, the status is the same.
expect shipped-null null "$dir/shipped.exe" "" "" 2
expect no-window-null null "$dir/no-window.exe" "" "" 2
expect console-null null "$dir/console.exe" "" "" 2

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
