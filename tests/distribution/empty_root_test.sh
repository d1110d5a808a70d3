#!/usr/bin/env bash
# The linux-x64 launcher has no dynamic dependencies: no program interpreter
# and no shared library, so it starts on any x86-64 Linux whatever its C
# library.  Shown in an empty root: a mount namespace and a chroot holding
# nothing but the launcher (no libc, no /etc, no /dev) and the kernel's /proc.
# The launcher there unpacks a statically linked child and its data file into
# the cache, runs it cold and then warm, and exits with its status.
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
mkdir -p "$root/proc"
"$build/bin/satchel" pack "$tmp/app" --entry child --output "$root/launcher" --target linux-x64 \
  --spec '{CACHE_DIR}\empty-root' --level 3 --quiet || fail "could not pack"

# unshare: a new mount and process namespace, as the user's own root when not
# root already; /proc of that process namespace is mounted inside the root.
namespace=(unshare --mount --pid --fork)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
chroot_program="$(command -v chroot)" || fail "no chroot program"
run_in_root() {
  # (sh stays process 1 of the namespace; the launcher is an ordinary process.)
  "${namespace[@]}" sh -c 'mount -t proc proc "$1/proc" || exit 120
                           root="$1" chroot="$2"; shift 2
                           env -i HOME=/ XDG_CACHE_HOME=/cache "$chroot" "$root" /launcher "$@"' \
    sh "$root" "$chroot_program" "$@"
}
expected=$'arg[1]=one\narg[2]=two words\nnote=from the note'
for run in cold warm; do
  set +e; out="$(run_in_root one "two words" 2>"$tmp/err")"; status=$?; set -e
  [ "$status" -ne 120 ] || fail "cannot mount /proc in a new namespace: $(cat "$tmp/err")"
  [ "$status" -eq 7 ] || fail "$run start: the launcher exited with $status, not the child's 7: $(cat "$tmp/err")"
  [ "$out" = "$expected" ] || fail "$run start: the child printed: $out"
  cmp -s "$root/cache/empty-root/child" "$tmp/app/child" || fail "$run start: the child is not unpacked as it was packed"
done
# Nothing but what the launcher unpacked came into the root, and the record
# and the lock a launcher of the user's own keeps beside it.
listing="$(cd "$root" && find . -path ./proc -prune -o -print | LC_ALL=C sort | tr '\n' ' ')"
[ "$listing" = ". ./cache ./cache/empty-root ./cache/empty-root/.satchel-lock ./cache/empty-root/.satchel-record ./cache/empty-root/child ./cache/empty-root/data ./cache/empty-root/data/note.txt ./launcher " ] \
  || fail "the root holds: $listing"
