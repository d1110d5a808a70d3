#!/usr/bin/env node
// satchel from npm: runs the packer of the package for this platform
// (satchel-linux-x64 or satchel-win32-x64, optional dependencies of this one,
// of which npm installs the one whose os and cpu fit) with the same
// arguments, and ends as it ends.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const PLATFORMS = {
  'linux-x64': { pkg: 'satchel-linux-x64', program: 'satchel' },
  'win32-x64': { pkg: 'satchel-win32-x64', program: 'satchel.exe' },
};

function fail(message) {
  process.stderr.write(`satchel: ${message}\n`);
  process.exit(1);
}

function manifest(dir) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  } catch (e) {
    return null;
  }
}

// This package's own directory (node_modules/satchel), as Node found it.
const own = path.dirname(__dirname);
const ownVersion = (manifest(own) || {}).version;

const platform = `${process.platform}-${process.arch}`;
const wanted = PLATFORMS[platform];
if (!wanted) {
  fail(`there is no satchel for ${platform}; it runs on ${Object.keys(PLATFORMS).join(' and ')}`);
}

// The platform package of this install: nested below this package, or beside
// it in the same node_modules, and of this package's version.  Never one that
// Node's own lookup would find further up (a node_modules of a directory
// above the project, NODE_PATH, the global folders): that could be anyone's,
// of any version.
function platformPackage() {
  const places = [path.join(own, 'node_modules', wanted.pkg)];
  if (path.basename(path.dirname(own)) === 'node_modules') places.push(path.join(path.dirname(own), wanted.pkg));
  let other = null;
  for (const dir of places) {
    const m = manifest(dir);
    if (!m || m.name !== wanted.pkg) continue;
    if (ownVersion !== undefined && m.version === ownVersion) return { dir };
    if (other === null) other = String(m.version);
  }
  return { other };
}

const found = platformPackage();
if (!found.dir) {
  // The packages are installed from their tarballs, which the build of
  // satchel makes side by side; the name of the one to add, in full.
  const v = ownVersion === undefined ? '' : `-${ownVersion}`;
  const there = found.other === null ? '' : ` (the one there is ${found.other})`;
  fail(`the package ${wanted.pkg}${ownVersion === undefined ? '' : ` ${ownVersion}`}, which holds the packer, ` +
       `is not installed beside satchel${there}: add its tarball, made with satchel's by ` +
       `cmake --build build --target npm_packages: npm install ./satchel${v}.tgz ./${wanted.pkg}${v}.tgz ` +
       `(npm leaves it out when optional dependencies are omitted, --omit=optional)`);
}
const root = found.dir;
// The packer finds the launcher images beside it, in ../lib/satchel/<target>/.
const program = path.join(root, 'bin', wanted.program);

const child = spawn(program, process.argv.slice(2), { stdio: 'inherit', windowsHide: false });
// A signal meant for this process goes on to the packer, which stops and
// cleans up; this process then ends as the packer did.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP'];
for (const signal of forwarded) {
  process.on(signal, () => child.kill(signal));
}
child.on('error', (e) => fail(`cannot run ${program}: ${e.message}`));
child.on('exit', (code, signal) => {
  if (signal) {
    for (const s of forwarded) process.removeAllListeners(s);
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code);
});
