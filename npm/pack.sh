#!/usr/bin/env bash
# Makes the npm packages from a build tree, with `npm pack`, into OUT_DIR:
#   satchel-VERSION.tgz            the JavaScript bin, which runs the packer of this platform
#   satchel-linux-x64-VERSION.tgz  bin/satchel (the build's satchel-static, linked statically so
#                                  that it runs on any x86-64 Linux) and the launcher images of both targets
#   satchel-win32-x64-VERSION.tgz  bin/satchel.exe and the same images (when the build has satchel.exe)
# The platform packages keep the layout the packer looks for: bin/ beside
# lib/satchel/<target>/.  VERSION is the built packer's.
#
#   npm/pack.sh BUILD_DIR OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$1" out="$2"
fail() { printf 'npm/pack.sh: %s\n' "$*" >&2; exit 1; }
command -v npm >/dev/null || fail "npm is not installed (scripts/setup.sh installs it)"

version="$("$build/bin/satchel" --version | sed -n 's/^satchel \([^ ]*\).*/\1/p')"
[ -n "$version" ] || fail "cannot read the version of $build/bin/satchel"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$out/stage"
rm -rf "$stage"
mkdir -p "$stage"
fill() { sed -e "s/@VERSION@/$version/g" -e "s/@PLATFORM@/${2:-}/g" -e "s/@OS@/${3:-}/g" "$1"; }
licence() { if [ -f "$here/../LICENSE" ]; then cp "$here/../LICENSE" "$1/"; fi; }

mkdir -p "$stage/satchel/bin"
fill "$here/satchel/package.json.in" >"$stage/satchel/package.json"
cp "$here/satchel/bin/satchel.js" "$stage/satchel/bin/"
chmod 755 "$stage/satchel/bin/satchel.js"
fill "$here/satchel/README.md" >"$stage/satchel/README.md"
licence "$stage/satchel"
packages=("$stage/satchel")

for platform in linux-x64 win32-x64; do
  case "$platform" in
    linux-x64) built=satchel-static program=satchel os=linux ;;
    win32-x64) built=satchel.exe program=satchel.exe os=win32 ;;
  esac
  if [ "$built" = satchel-static ] && [ ! -f "$build/bin/$built" ] && [ -f "$build/bin/satchel" ]; then
    # A build without the static libzstd (or with the sanitizers): its
    # ordinary packer, which runs only where this system's libraries are.
    printf 'npm/pack.sh: no satchel-static in %s/bin (%s): %s\n' "$build" \
      "SATCHEL_BUILD_DIR=$build bash scripts/setup.sh builds the static libzstd it needs" \
      "satchel-linux-x64 gets satchel, which needs this system's shared libraries" >&2
    built=satchel
  fi
  if [ ! -f "$build/bin/$built" ]; then
    printf 'npm/pack.sh: no %s in %s/bin: no package satchel-%s\n' "$built" "$build" "$platform" >&2
    continue
  fi
  dir="$stage/$platform"
  mkdir -p "$dir/bin" "$dir/lib/satchel/linux-x64" "$dir/lib/satchel/windows-x64"
  cp "$build/bin/$built" "$dir/bin/$program"
  chmod 755 "$dir/bin/$program"
  cp "$build/lib/satchel/linux-x64/launcher" "$dir/lib/satchel/linux-x64/"
  cp "$build/lib/satchel/windows-x64/launcher.exe" "$build/lib/satchel/windows-x64/launcher-console.exe" \
     "$dir/lib/satchel/windows-x64/"
  fill "$here/platform/package.json.in" "$platform" "$os" >"$dir/package.json"
  fill "$here/platform/README.md" "$platform" >"$dir/README.md"
  licence "$dir"
  packages+=("$dir")
done

(cd "$out" && npm pack --silent --ignore-scripts --pack-destination "$out" "${packages[@]}") >/dev/null \
  || fail "npm pack failed"
rm -rf "$stage"
ls "$out"/satchel-*"$version".tgz
