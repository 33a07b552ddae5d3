// The Debian package as it installs: its fields and files, then its executable run from where the
// package puts it, in a real window under Xvfb.
//
// The package is unpacked with `dpkg-deb -x` into a throwaway root, which places every file as
// dpkg would, but needs no root rights and leaves the machine's package database alone. `dpkg
// --root` would need a package database set up inside that root and would check the dependencies
// against it, where none is installed, while the program would still run on this machine's
// libraries; instead, the dependencies are checked here against what this machine has installed.
// The package has no maintainer scripts, so unpacking is all that installing it does.
//
// The shipped build has no test network, so the QELO page itself does not load; the window, its
// title and icon, and the web process extension loaded from the unpacked root are what is seen.
//
// CTest passes VARN_CHANNEL, VARN_PROGRAM_NAME, VARN_PROGRAM_INSTALL_DIR and VARN_EXTENSION_INSTALL_DIR
// (the channel, its program and their folders in the prefix), VARN_NOTICES_FILE (the repository's
// notices), VARN_PACKAGE_FILE, VARN_PACKAGE_NAME, VARN_PACKAGE_VERSION, VARN_IDENTIFIER,
// VARN_WINDOW_TITLE, VARN_DESKTOP_ENTRY and VARN_METAINFO (the files of the build tree), and
// VARN_METAINFO_VALIDATE (the script that validates the metainfo for the metainfo test too).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';

import * as h from '../net/harness.mjs';

const env = process.env;
const deb = env.VARN_PACKAGE_FILE;
const id = env.VARN_IDENTIFIER;
const iconSizes = [16, 24, 32, 48, 64, 128, 256];
const startFailure = 'VARN QELO Desktop could not start: ';
// Where the package puts the program and its extension (the development channel's program is a
// link in usr/bin to its file in a folder of its own), and the program's name.
const program = env.VARN_PROGRAM_NAME;
const programPath = `usr/${env.VARN_PROGRAM_INSTALL_DIR}/${program}`;
const extensionPath = `usr/${env.VARN_EXTENSION_INSTALL_DIR}/libvarn-web-extension.so`;

let root;
let display;
const temporary = [];

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temporary.push(dir);
  return dir;
}

before(async () => {
  root = tempDir('varn-package-root-');
  const { code, stderr } = await h.run('dpkg-deb', ['-x', deb, root]);
  assert.equal(code, 0, stderr);
  display = await h.startDisplay();
});

after(async () => {
  await display?.close();
  for (const dir of temporary) fs.rmSync(dir, { recursive: true, force: true });
});

async function field(name) {
  const { code, stdout, stderr } = await h.run('dpkg-deb', ['-f', deb, name]);
  assert.equal(code, 0, stderr);
  return stdout.trim();
}

// The .desktop file's keys of its [Desktop Entry] group.
function desktopEntry(text) {
  const keys = {};
  for (const line of text.split('\n')) {
    const match = /^([A-Za-z0-9-]+)=(.*)$/.exec(line);
    if (match) keys[match[1]] = match[2];
  }
  return keys;
}

// A PNG's size and RGBA pixels. The renderer writes one IDAT chunk of 8-bit RGBA rows, each with
// filter type 0, and that is all this reads.
function readPng(file) {
  const data = fs.readFileSync(file);
  assert.deepEqual([...data.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], `${file} is a PNG`);
  const width = data.readUInt32BE(16);
  const height = data.readUInt32BE(20);
  assert.equal(data[24], 8, 'bit depth');
  assert.equal(data[25], 6, 'colour type RGBA');
  const chunks = [];
  for (let at = 8; at < data.length; ) {
    const length = data.readUInt32BE(at);
    const type = data.toString('latin1', at + 4, at + 8);
    if (type === 'IDAT') chunks.push(data.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; ++y) {
    const row = y * (width * 4 + 1);
    assert.equal(raw[row], 0, 'filter type 0');
    raw.copy(rgba, y * width * 4, row + 1, row + 1 + width * 4);
  }
  return { width, height, rgba };
}

// Every process started under pid, however deep (the web processes run under bwrap).
function descendants(pid) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {
      // The process ended while the list was read.
    }
  }
  const found = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

// The processes under pid that have the file mapped, by the path they see.
function mapping(pid, file) {
  return descendants(pid).filter((child) => {
    try {
      return fs.readFileSync(`/proc/${child}/maps`, 'utf8').split('\n').some((line) => line.endsWith(` ${file}`));
    } catch {
      return false;
    }
  });
}

const reportLines = (text) => text.split('\n').filter((line) => line.startsWith(startFailure));

test('the package is named, versioned and described, with the dependencies dpkg-shlibdeps found, all installed here', async () => {
  assert.equal(await field('Package'), env.VARN_PACKAGE_NAME);
  // Each channel its own package, whose name says it: the production one the plain name.
  assert.equal(env.VARN_PACKAGE_NAME, env.VARN_CHANNEL === 'prod' ? 'varn-qelo-desktop' : `varn-qelo-desktop-${env.VARN_CHANNEL}`);
  assert.equal(path.basename(deb), `${env.VARN_PACKAGE_NAME}_${env.VARN_PACKAGE_VERSION}_${(await h.run('dpkg', ['--print-architecture'])).stdout.trim()}.deb`);
  assert.equal(await field('Version'), env.VARN_PACKAGE_VERSION);
  assert.match(await field('Maintainer'), /^VARN Systems <[^>]+>$/);
  assert.match(await field('Description'), /^VARN QELO Desktop\b[^\n]*\n /);
  const { stdout: arch } = await h.run('dpkg', ['--print-architecture']);
  assert.equal(await field('Architecture'), arch.trim());

  const depends = (await field('Depends')).split(',').map((group) => group.trim());
  const names = depends.flatMap((group) => group.split('|').map((alt) => alt.trim().split(/[\s(]/)[0]));
  // The libraries the executable and the extension link, found from the binaries, not listed by
  // hand. GLib's package is libglib2.0-0t64 from Debian 13 on (the 64-bit time_t transition).
  for (const needed of ['libc6', 'libgtk-4-1', 'libwebkitgtk-6.0-4', 'libjavascriptcoregtk-6.0-1', /^libglib2\.0-0(t64)?$/]) {
    const named = typeof needed === 'string' ? names.includes(needed) : names.some((name) => needed.test(name));
    assert.ok(named, `Depends names ${needed}: ${depends.join(', ')}`);
  }
  // Every dependency is satisfied on this machine, so the unpacked program runs as an installed
  // one would.
  for (const group of depends) {
    let satisfied = false;
    for (const alternative of group.split('|').map((alt) => alt.trim())) {
      const [, name, relation, version] = /^([^\s(]+)(?:\s*\((<<|<=|=|>=|>>)\s*([^)]+)\))?$/.exec(alternative);
      const query = await h.run('dpkg-query', ['-W', '-f', '${db:Status-Status} ${Version}', name]);
      const [status, installed] = query.stdout.split(' ');
      if (query.code !== 0 || status !== 'installed') continue;
      if (!relation) {
        satisfied = true;
        break;
      }
      const op = { '<<': 'lt', '<=': 'le', '=': 'eq', '>=': 'ge', '>>': 'gt' }[relation];
      if ((await h.run('dpkg', ['--compare-versions', installed, op, version])).code === 0) {
        satisfied = true;
        break;
      }
    }
    assert.ok(satisfied, `installed on this machine: ${group}`);
  }
});

test('the package holds the program, its extension and the desktop integration, and nothing else', async () => {
  const { code, stdout, stderr } = await h.run('dpkg-deb', ['-c', deb]);
  assert.equal(code, 0, stderr);
  const entries = stdout.split('\n').filter(Boolean).map((line) => {
    const [mode, owner] = line.split(/\s+/);
    return { mode, owner, file: line.slice(line.indexOf(' ./') + 3) };
  });
  const files = entries.filter((e) => e.mode.startsWith('-'));
  const expected = [
    programPath,
    extensionPath,
    `usr/share/applications/${id}.desktop`,
    `usr/share/metainfo/${id}.metainfo.xml`,
    ...iconSizes.map((s) => `usr/share/icons/hicolor/${s}x${s}/apps/${id}.png`),
    `usr/share/man/man1/${program}.1.gz`,
    `usr/share/doc/${env.VARN_PACKAGE_NAME}/copyright`,
    `usr/share/doc/${env.VARN_PACKAGE_NAME}/changelog.Debian.gz`,
    `usr/share/doc/${env.VARN_PACKAGE_NAME}/THIRD-PARTY-NOTICES.txt`,
  ];
  assert.deepEqual(files.map((e) => e.file).sort(), expected.sort());
  // Files and folders, and in the development channel one link: usr/bin's to the program.
  const links = entries.filter((e) => e.mode.startsWith('l')).map((e) => e.file);
  assert.deepEqual(links, programPath === `usr/bin/${program}` ? [] : [`usr/bin/${program} -> ${path.relative('usr/bin', programPath)}`]);
  assert.deepEqual(entries.filter((e) => !/^[-dl]/.test(e.mode)), [], 'only files, folders and the link');
  for (const e of entries) {
    assert.equal(e.owner, 'root/root', e.file);
    if (e.mode.startsWith('l')) continue;
    const mode = e.mode.startsWith('d') || e.file === programPath ? '-rwxr-xr-x' : '-rw-r--r--';
    assert.equal(e.mode.slice(1), mode.slice(1), e.file);
  }

  // The build tree's entry and metainfo, the ones validated by the other tests, are what is installed.
  for (const [built, installed] of [
    [env.VARN_DESKTOP_ENTRY, `usr/share/applications/${id}.desktop`],
    [env.VARN_METAINFO, `usr/share/metainfo/${id}.metainfo.xml`],
  ]) {
    assert.ok(fs.readFileSync(built).equals(fs.readFileSync(path.join(root, installed))), installed);
  }
  // The notices are the repository's; the copyright file is machine-readable (DEP-5): its header
  // names the format, and every Files paragraph has its Copyright and License, every license
  // named there an explanation in the paragraph or one of its own.
  assert.ok(fs.readFileSync(path.join(root, `usr/share/doc/${env.VARN_PACKAGE_NAME}/THIRD-PARTY-NOTICES.txt`))
    .equals(fs.readFileSync(env.VARN_NOTICES_FILE)));
  const paragraphs = fs.readFileSync(path.join(root, `usr/share/doc/${env.VARN_PACKAGE_NAME}/copyright`), 'utf8')
    .split(/\n\s*\n/).filter((p) => p.trim()).map((p) => {
      const fields = {};
      let last = null;
      for (const line of p.split('\n').filter(Boolean)) {
        if (/^\s/.test(line) && last) fields[last] += `\n${line.trim()}`;
        else if (/^([A-Za-z-]+):\s?(.*)$/.test(line)) [, last, fields[last]] = /^([A-Za-z-]+):\s?(.*)$/.exec(line);
        else assert.fail(`not a DEP-5 line: ${line}`);
      }
      return fields;
    });
  assert.equal(paragraphs[0].Format, 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/');
  const licensed = paragraphs.filter((p) => 'Files' in p);
  assert.ok(licensed.some((p) => p.Files === '*'), 'a Files: * paragraph');
  const explained = new Set(paragraphs.filter((p) => !('Files' in p) && 'License' in p).map((p) => p.License.split('\n')[0]));
  for (const p of licensed) {
    assert.ok(p.Copyright && p.License, JSON.stringify(p));
    assert.ok(p.License.includes('\n') || explained.has(p.License), `the license ${p.License} has its text`);
  }

  // Each icon has the size its folder names.
  for (const size of iconSizes) {
    const png = readPng(path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${id}.png`));
    assert.deepEqual([png.width, png.height], [size, size]);
    assert.ok(png.rgba.some((byte, i) => i % 4 === 3 && byte !== 0), `the ${size}px icon is not empty`);
  }
  // The installed tree as AppStream sees it: the metainfo, the entry it launches and the icons.
  const tree = await h.run('sh', [env.VARN_METAINFO_VALIDATE, 'appstreamcli', 'validate-tree', root]);
  assert.equal(tree.code, 0, tree.stdout + tree.stderr);
});

test('the installed program opens its window with title, icon and window class, its extension loaded from the installed place; closing exits 0', { timeout: 120000 }, async () => {
  // Started as a desktop starts it: by the entry's command, from usr/bin.
  const binary = path.join(root, 'usr/bin', program);
  const entry = desktopEntry(fs.readFileSync(path.join(root, `usr/share/applications/${id}.desktop`), 'utf8'));
  const profile = h.freshProfile(display.env, 'varn-package-profile-');
  const shell = h.launchShell(binary, { env: profile.env });
  let closed = false;
  try {
    const window = await h.waitForWindow(display, { pid: shell.pid, timeout: 30000 });

    const name = await h.xprop(display, window, '_NET_WM_NAME');
    assert.ok(name.includes(`"${env.VARN_WINDOW_TITLE}"`), name);
    // The desktop matches the window to the installed entry by its class.
    const windowClass = await h.xprop(display, window, 'WM_CLASS');
    const [, instance, klass] = /= "([^"]*)", "([^"]*)"/.exec(windowClass) ?? [];
    assert.equal(klass, entry.StartupWMClass, windowClass);
    assert.equal(instance, program);
    assert.equal(entry.Exec, program);
    const appId = await h.xprop(display, window, '_GTK_APPLICATION_ID');
    assert.ok(appId.includes(`"${id}"`), appId);
    assert.equal(entry.Icon, id);

    // The window's icon is the installed 16 x 16 icon, pixel for pixel.
    const icon = await h.run('xprop', ['-id', window, '-notype', '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON'], { env: display.env });
    const values = icon.stdout.slice(icon.stdout.indexOf('=') + 1).split(',').map((v) => Number(v.trim()));
    assert.deepEqual(values.slice(0, 2), [16, 16], icon.stdout);
    const png = readPng(path.join(root, `usr/share/icons/hicolor/16x16/apps/${id}.png`));
    const argb = [];
    for (let i = 0; i < png.rgba.length; i += 4) {
      const [r, g, b, a] = png.rgba.subarray(i, i + 4);
      argb.push(((a << 24) | (r << 16) | (g << 8) | b) >>> 0);
    }
    assert.deepEqual(values.slice(2), argb);

    // A web process has the extension mapped from the unpacked root, where the executable found it.
    const installedExtension = path.join(root, extensionPath);
    const loaders = await h.waitFor(() => mapping(shell.pid, installedExtension).length > 0 && mapping(shell.pid, installedExtension), {
      timeout: 20000,
      what: `a web process with ${installedExtension} mapped`,
    });
    assert.ok(loaders.length >= 1);

    await h.closeWindow(display, window);
    const exit = await h.withTimeout(shell.exited, 15000, 'the shell to exit');
    closed = true;
    assert.deepEqual(exit, { code: 0, signal: null }, shell.stderr());
    assert.deepEqual(reportLines(shell.stderr()), []);
  } finally {
    if (!closed) shell.kill('SIGKILL');
    await shell.exited.catch(() => {});
    profile.close();
  }
});

test('the same executable away from its lib folder reports the missing page command bridge and exits 101', async () => {
  // The check above is only worth something if the program really needs the extension where the
  // package puts it: the same file, copied without the lib folder beside its bin folder, refuses.
  const moved = tempDir('varn-package-moved-');
  fs.mkdirSync(path.join(moved, 'bin'));
  const binary = path.join(moved, 'bin', program);
  fs.copyFileSync(path.join(root, programPath), binary);
  fs.chmodSync(binary, 0o755);
  const profile = h.freshProfile(display.env, 'varn-package-profile-');
  try {
    const shell = h.launchShell(binary, { env: profile.env });
    const exit = await h.withTimeout(shell.exited, 20000, 'the shell to exit');
    assert.deepEqual(exit, { code: 101, signal: null });
    assert.deepEqual(reportLines(shell.stderr()), [`${startFailure}the webview's page command bridge was not found`]);
  } finally {
    profile.close();
  }
});

test('the installed program without a display reports that it could not start and exits 101', async () => {
  const profile = h.freshProfile(display.env, 'varn-package-profile-');
  const bare = { ...profile.env };
  delete bare.DISPLAY;
  delete bare.WAYLAND_DISPLAY;
  try {
    const shell = h.launchShell(path.join(root, 'usr/bin', program), { env: bare });
    const exit = await h.withTimeout(shell.exited, 20000, 'the shell to exit');
    assert.deepEqual(exit, { code: 101, signal: null });
    assert.deepEqual(reportLines(shell.stderr()), [`${startFailure}no display could be opened`]);
  } finally {
    profile.close();
  }
});
