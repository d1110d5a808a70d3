#!/usr/bin/env bash
# The linux-x64 launcher has no dynamic dependencies: no program interpreter
# and no shared library, so it starts on any x86-64 Linux whatever its C
# library.  Shown in an empty root: a mount namespace and a chroot holding
# nothing but the launcher (no libc, no /etc, no /dev), two links to it, and
# the kernel's /proc, or not even that (a build sandbox, a bare chroot).  The
# launcher there unpacks a statically linked child and its data file into the
# cache, below a directory named after its own ({CACHE_DIR}{PROGRAM_DIR}),
# runs it cold, warm, after its unpacked copy changed and after a link took a
# file's place, and exits with its status.  Without /proc it finds its own
# path from the name it was started by, through links and relative paths, and
# the child sees what it sees with /proc.
#
#   empty_root_test.sh BUILD_DIR
set -euo pipefail
build="$1"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/satchel-empty-root-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'empty_root_test: %s\n' "$*" >&2; exit 1; }
unset SATCHEL_LIB_DIR
image="$build/lib/satchel/linux-x64/launcher"

# The image, and so every linux-x64 launcher, asks the system for nothing.
readelf -lW "$image" >"$tmp/segments" || fail "readelf -l failed on $image"
! grep -q 'INTERP' "$tmp/segments" || fail "the launcher image has a program interpreter"
readelf -dW "$image" >"$tmp/dynamic" || fail "readelf -d failed on $image"
! grep -q '(NEEDED)' "$tmp/dynamic" || fail "the launcher image needs shared libraries: $(grep NEEDED "$tmp/dynamic")"

mkdir -p "$tmp/app/data"
cc -static -O2 -o "$tmp/app/child" "$(dirname "$0")/static_child.c" || fail "cannot link the static child"
printf 'from the note\n' >"$tmp/app/data/note.txt"
root="$tmp/root"
mkdir -p "$root/opt/app" "$root/bin"
"$build/bin/satchel" pack "$tmp/app" --entry child --output "$root/opt/app/launcher" --target linux-x64 \
  --spec '{CACHE_DIR}{PROGRAM_DIR}' --level 3 --quiet || fail "could not pack"
# Ways to it: a linked directory, and a link in another directory through it.
ln -s opt/app "$root/current"
ln -s ../current/launcher "$root/bin/tool"
printf 'not the launcher'"'"'s\n' >"$root/kept.txt"
target="$root/cache/opt/app"

# unshare: a new mount and process namespace, as the user's own root when not
# root already; /proc of that process namespace is mounted inside the root,
# or nothing is.  (sh stays process 1 of the namespace; the launcher is an
# ordinary process, started by unshare --root in directory $2 of the root.)
namespace=(unshare --mount --pid --fork)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
unshare_program="$(command -v unshare)" || fail "no unshare program"
run_in_root() {  # with|without DIRECTORY COMMAND ARGS...
  local proc="$1"; shift
  "${namespace[@]}" sh -c 'proc="$1" root="$2" unshare="$3" cwd="$4"; shift 4
                           if [ "$proc" = with ]; then mount -t proc proc "$root/proc" || exit 120; fi
                           env -i HOME=/ XDG_CACHE_HOME=/cache PATH=/bin "$unshare" --root="$root" --wd="$cwd" "$@"' \
    sh "$proc" "$root" "$unshare_program" "$@"
}

# What the child sees however the launcher was started, with /proc or
# without: the launcher's own path as argument 0, its directory, the argument
# 0 it was started by, and its own unpacked path below
# {CACHE_DIR}{PROGRAM_DIR}.
expected() {
  printf '%s\n' 'arg[0]=/opt/app/launcher' 'arg[1]=one' 'arg[2]=two words' 'directory=/opt/app' \
    "original argv0=$1" 'self=/cache/opt/app/child' 'note=from the note'
}
ways=(  # directory started in | command
  '/|/opt/app/launcher'                  # absolute
  '/opt|./app/launcher'                  # relative
  '/|tool'                               # found in PATH: /bin/tool, a relative link through a linked level
  '/bin|../current/../app/launcher'      # relative, ".." after a linked level (the level above /opt/app)
)
# What a start finds in the target directory: the cold start nothing; the
# others what the start before left, as it is, with the note's contents
# changed (same size), or with a link to a file elsewhere at the note's name.
damage() {
  case "$1" in
    cold) rm -rf "$root/cache" ;;
    warm) ;;
    changed) printf 'from the NOTE\n' >"$target/data/note.txt" ;;
    link) rm "$target/data/note.txt" && ln -s /kept.txt "$target/data/note.txt" ;;
  esac
}
identity() { stat -c '%i %y' "$target/child" "$target/data/note.txt"; }
for proc in with without; do
  if [ "$proc" = with ]; then mkdir -p "$root/proc"; else rmdir "$root/proc" 2>/dev/null || true; fi
  for way in "${ways[@]}"; do
    cwd="${way%%|*}" command="${way#*|}"
    for start in cold warm changed link; do
      what="$start start by $command in $cwd, $proc /proc"
      damage "$start"
      before="$( [ "$start" = warm ] && identity || true)"
      set +e; out="$(run_in_root "$proc" "$cwd" "$command" one "two words" 2>"$tmp/err")"; status=$?; set -e
      [ "$status" -ne 120 ] || fail "cannot mount /proc in a new namespace: $(cat "$tmp/err")"
      [ "$status" -eq 7 ] || fail "$what: the launcher exited with $status, not the child's 7: $(cat "$tmp/err")"
      [ "$out" = "$(expected "$command")" ] || fail "$what: the child printed: $out"
      cmp -s "$target/child" "$tmp/app/child" || fail "$what: the child is not unpacked as it was packed"
      [ -f "$target/data/note.txt" ] && [ ! -L "$target/data/note.txt" ] \
        || fail "$what: the note is not a file of its own"
      cmp -s "$target/data/note.txt" "$tmp/app/data/note.txt" || fail "$what: the note is not unpacked as it was packed"
      [ "$(cat "$root/kept.txt")" = "not the launcher's" ] || fail "$what: written through the link: $(cat "$root/kept.txt")"
      # Written by the user, and writable by nobody else.
      for f in "$target/child" "$target/data/note.txt"; do
        [ "$(stat -c %u "$f")" = "$(id -u)" ] || fail "$what: $f is owned by $(stat -c %u "$f")"
        (( (8#$(stat -c %a "$f") & 8#022) == 0 )) || fail "$what: $f has mode $(stat -c %a "$f")"
      done
      [ "$start" != warm ] || [ "$(identity)" = "$before" ] || fail "$what: a warm start wrote its files again"
      # Nothing but what the launcher unpacked came into the root, and the
      # record and the lock a launcher of the user's own keeps beside it.
      listing="$(cd "$root" && find . -path ./proc -prune -o -print | LC_ALL=C sort | tr '\n' ' ')"
      [ "$listing" = ". ./bin ./bin/tool ./cache ./cache/opt ./cache/opt/app ./cache/opt/app/.satchel-lock ./cache/opt/app/.satchel-record ./cache/opt/app/child ./cache/opt/app/data ./cache/opt/app/data/note.txt ./current ./kept.txt ./opt ./opt/app ./opt/app/launcher " ] \
        || fail "$what: the root holds: $listing"
    done
  done
done
