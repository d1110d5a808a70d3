#!/usr/bin/env node
// satchel from npm: runs the packer of the package for this platform
// (satchel-linux-x64 or satchel-win32-x64, optional dependencies of this one,
// of which npm installs the one whose os and cpu fit) with the same
// arguments, and ends as it ends.
'use strict';

const { spawn } = require('child_process');
const path = require('path');

const PLATFORMS = {
  'linux-x64': { pkg: 'satchel-linux-x64', program: 'satchel' },
  'win32-x64': { pkg: 'satchel-win32-x64', program: 'satchel.exe' },
};

function fail(message) {
  process.stderr.write(`satchel: ${message}\n`);
  process.exit(1);
}

const platform = `${process.platform}-${process.arch}`;
const wanted = PLATFORMS[platform];
if (!wanted) {
  fail(`there is no satchel for ${platform}; it runs on ${Object.keys(PLATFORMS).join(' and ')}`);
}
let root;
try {
  root = path.dirname(require.resolve(`${wanted.pkg}/package.json`));
} catch (e) {
  fail(`the package ${wanted.pkg} is not installed; npm leaves it out when optional ` +
       `dependencies are omitted (--omit=optional, --no-optional): install it with npm install ${wanted.pkg}`);
}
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
