#!/usr/bin/env bash
# The npm packages as a user meets them: made from the build tree by
# npm/pack.sh, installed from the local tarballs into an empty project with
# no registry to reach (--offline, an empty cache, a registry address that
# answers nothing), then `npx satchel` packs the sample application and the
# launcher runs.  Also: what the tarballs hold (the layout the packer looks
# for, os and cpu, no install script), the main package without its platform
# package, and satchel.exe of the win32-x64 package under Wine.
#
#   npm_test.sh BUILD_DIR SOURCE_DIR WINDOWS_PACKER(ON|OFF)
set -euo pipefail
build="$1" source="$2" windows_packer="$3"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/satchel-npm-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'npm_test: %s\n' "$*" >&2; exit 1; }
unset SATCHEL_LIB_DIR  # the packer must find the images of its own package
export npm_config_registry=http://127.0.0.1:9/ npm_config_cache="$tmp/npm-cache" \
       npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false

bash "$source/npm/pack.sh" "$build" "$tmp/packages" >"$tmp/pack.log" 2>&1 \
  || { cat "$tmp/pack.log" >&2; fail "npm/pack.sh failed"; }
version="$("$build/bin/satchel" --version | sed -n 's/^satchel //p')"
main="$tmp/packages/satchel-$version.tgz" linux="$tmp/packages/satchel-linux-x64-$version.tgz"
win="$tmp/packages/satchel-win32-x64-$version.tgz"
[ -f "$main" ] && [ -f "$linux" ] || fail "npm/pack.sh made: $(ls "$tmp/packages")"

# --- what the tarballs hold ------------------------------------------------------
manifest() { tar -xzf "$1" -O package/package.json; }
# Checks a manifest with a JavaScript expression over m; prints what failed.
check_manifest() {
  manifest "$1" | node -e '
    const m = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const [version, platform] = process.argv.slice(1);
    const scripts = Object.keys(m.scripts || {});
    const bad = [];
    if (m.version !== version) bad.push(`version ${m.version}`);
    if (scripts.some((s) => /install|prepare/.test(s))) bad.push(`install scripts ${scripts}`);
    if (platform === "") {
      if (m.bin?.satchel !== "bin/satchel.js") bad.push("no bin satchel");
      for (const p of ["linux-x64", "win32-x64"])
        if (m.optionalDependencies?.[`satchel-${p}`] !== version) bad.push(`optional satchel-${p} not ${version}`);
    } else {
      const [os, cpu] = platform.split("-");
      if (m.name !== `satchel-${platform}`) bad.push(`name ${m.name}`);
      if (JSON.stringify(m.os) !== JSON.stringify([os]) || JSON.stringify(m.cpu) !== JSON.stringify([cpu]))
        bad.push(`os ${m.os} cpu ${m.cpu}`);
      if (m.bin) bad.push("a bin of its own");
    }
    if (bad.length) { console.log(bad.join("; ")); process.exit(1); }' "$version" "$2" \
    || fail "the manifest of $(basename "$1") is wrong"
}
check_manifest "$main" ""
check_manifest "$linux" linux-x64
tar -tzf "$linux" >"$tmp/linux.list"
for f in bin/satchel lib/satchel/linux-x64/launcher lib/satchel/windows-x64/launcher.exe \
         lib/satchel/windows-x64/launcher-console.exe; do
  grep -qx "package/$f" "$tmp/linux.list" || fail "satchel-linux-x64 has no $f"
done
if [ "$windows_packer" = ON ]; then
  [ -f "$win" ] || fail "no satchel-win32-x64 package"
  check_manifest "$win" win32-x64
  tar -tzf "$win" >"$tmp/win.list"
  for f in bin/satchel.exe lib/satchel/linux-x64/launcher lib/satchel/windows-x64/launcher.exe \
           lib/satchel/windows-x64/launcher-console.exe; do
    grep -qx "package/$f" "$tmp/win.list" || fail "satchel-win32-x64 has no $f"
  done
fi

# --- installed offline into an empty project ----------------------------------
project() {
  mkdir -p "$1"
  printf '{ "name": "%s", "version": "1.0.0", "private": true }\n' "$(basename "$1")" >"$1/package.json"
}
# As the README says: the two tarballs copied into the project, installed by
# their relative names.
project "$tmp/app-project"
cp "$main" "$linux" "$tmp/app-project/"
(cd "$tmp/app-project" && npm install --save-dev --offline "./$(basename "$main")" "./$(basename "$linux")") \
  >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "npm install --offline of the tarballs failed"; }
npx_satchel() { (cd "$tmp/app-project" && npx --offline satchel "$@"); }
[ "$(npx_satchel --version)" = "satchel $version" ] || fail "npx satchel --version printed: $(npx_satchel --version)"

app="$tmp/app"
mkdir -p "$app/data"
cp "$build/examples/hello" "$build/examples/hello.exe" "$app/"
printf 'a note\n' >"$app/data/note.txt"
npx_satchel pack "$app" --entry hello --output "$tmp/out/hello" --target linux-x64 \
  --spec '{CACHE_DIR}\from-npm' --level 3 --quiet || fail "npx satchel pack for linux-x64 failed"
out="$(XDG_CACHE_HOME="$tmp/cache" "$tmp/out/hello" args one "two words")" || fail "the launcher failed"
grep -qx 'arg\[3\]=two words' <<<"$out" || fail "the launcher's child got: $out"
[ "$(cat "$tmp/cache/from-npm/data/note.txt")" = "a note" ] || fail "data/note.txt not unpacked"
npx_satchel pack "$app" --entry hello.exe --output "$tmp/out/hello.exe" --target windows-x64 --level 3 --quiet \
  || fail "npx satchel pack for windows-x64 failed"
npx_satchel verify --quiet "$tmp/out/hello.exe" >/dev/null || fail "npx satchel verify of the windows-x64 launcher failed"

# The packer's endings come through the JavaScript bin unchanged.
while read -r want args; do
  set +e; npx_satchel $args >/dev/null 2>"$tmp/err"; status=$?; set -e
  [ "$status" -eq "$want" ] || fail "npx satchel $args exited with $status, not $want"
  grep -q '^satchel' "$tmp/err" || fail "npx satchel $args said: $(cat "$tmp/err")"
done <<EOF_CASES
2 pack --no-such-option
1 pack $app --entry missing --output $tmp/out/missing --target linux-x64
EOF_CASES
[ ! -e "$tmp/out/missing" ] || fail "a refused pack left a launcher"

# --- the main package alone, and platform packages of other installs -----------
# The packer runs only from the platform package of satchel's own install
# (beside it in the same node_modules, or nested below it) and of its
# version.  Anything else, even a package of the right name and version that
# Node's lookup would find (a node_modules above the project, as another
# user's /tmp/node_modules would be; NODE_PATH), gets the message that names
# the tarball to add, and runs nothing.
# A platform package whose packer only leaves a mark: in DIR, of VERSION.
plant() {
  mkdir -p "$1/bin"
  printf '{ "name": "satchel-linux-x64", "version": "%s" }\n' "$2" >"$1/package.json"
  printf '#!/bin/sh\necho "%s" >>"%s"\n' "$1" "$tmp/planted-ran" >"$1/bin/satchel"
  chmod 755 "$1/bin/satchel"
}
# Runs `npx satchel --version` in PROJECT; expects the message, with THERE
# (" (the one there is V)" or "") after "beside satchel".
expect_not_installed() {
  local project="$1" there="$2" why="$3" status
  set +e; (cd "$project" && npx --offline satchel --version) >/dev/null 2>"$tmp/err"; status=$?; set -e
  local want="satchel: the package satchel-linux-x64 $version, which holds the packer, is not installed beside"
  want+=" satchel$there: add its tarball, made with satchel's by cmake --build build --target npm_packages:"
  want+=" npm install ./satchel-$version.tgz ./satchel-linux-x64-$version.tgz"
  [ "$status" -eq 1 ] && [ "$(wc -l <"$tmp/err")" -eq 1 ] && grep -qF "$want" "$tmp/err" \
    || fail "$why: satchel ended with $status: $(cat "$tmp/err")"
  [ ! -e "$tmp/planted-ran" ] || fail "$why: a packer of another install ran: $(cat "$tmp/planted-ran")"
}
plant "$tmp/node_modules/satchel-linux-x64" "$version"
plant "$tmp/node-path/satchel-linux-x64" "$version"
project "$tmp/bare-project"
(cd "$tmp/bare-project" && npm install --offline --omit=optional "$main") >"$tmp/install-bare.log" 2>&1 \
  || { cat "$tmp/install-bare.log" >&2; fail "npm install --offline of the main package alone failed"; }
NODE_PATH="$tmp/node-path" expect_not_installed "$tmp/bare-project" "" \
  "without its platform package, one in a node_modules above and one on NODE_PATH"

# The platform package of the install, of another version (as a tarball of
# another build would give): the message, whatever Node would find above.
cp -a "$tmp/app-project" "$tmp/other-version-project"
other_manifest="$tmp/other-version-project/node_modules/satchel-linux-x64/package.json"
node -e 'const fs = require("fs"); const m = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
         m.version = "0.0.1"; fs.writeFileSync(process.argv[1], JSON.stringify(m));' "$other_manifest"
expect_not_installed "$tmp/other-version-project" " (the one there is 0.0.1)" "a platform package of another version"

# Nested below satchel (where npm puts a dependency that cannot go beside
# it), it runs.
cp -a "$tmp/app-project" "$tmp/nested-project"
mkdir "$tmp/nested-project/node_modules/satchel/node_modules"
mv "$tmp/nested-project/node_modules/satchel-linux-x64" "$tmp/nested-project/node_modules/satchel/node_modules/"
[ "$(cd "$tmp/nested-project" && npx --offline satchel --version)" = "satchel $version" ] \
  || fail "the platform package nested below satchel does not run"
[ ! -e "$tmp/planted-ran" ] || fail "a packer of another install ran: $(cat "$tmp/planted-ran")"

# --- satchel.exe of the win32-x64 package, under Wine -------------------------
if [ "$windows_packer" = ON ]; then
  mkdir -p "$tmp/win"
  tar -xzf "$win" -C "$tmp/win"
  SATCHEL_BUILD_DIR="$build" "$source/tests/wine-run" "$tmp/win/package/bin/satchel.exe" --version \
    | tr -d '\r' | grep -qx "satchel $version" || fail "satchel.exe of satchel-win32-x64 does not run"
fi
