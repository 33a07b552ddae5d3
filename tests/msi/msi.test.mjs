// The Windows installer (cmake/msi.cmake, packaging/windows/varn-qelo-desktop.wxs): read back with
// msitools, then installed, upgraded, refused as a downgrade and uninstalled by Wine's msiexec in
// a fresh Wine prefix of the test's own, silently (/qn) as IT runs it.
//
// CTest passes VARN_MSI (the tree's installer), VARN_MAKE_MSI (the script that makes it again at
// another version), VARN_PROGRAM and VARN_LOADER (the files it must carry), VARN_PRODUCT_NAME,
// VARN_VERSION, VARN_IDENTIFIER, VARN_ICON_FILE, VARN_UPGRADE_CODE, VARN_WINE_RUN_SCRIPT, VARN_DIALOG_CHECK and
// VARN_SETUP_REPORT (the report of a start without a runtime), VARN_CHANNEL, VARN_MSI_COMPONENT_CODES
// (the channel's fixed component codes), VARN_MSI_SOURCE_FILE (the WiX source), VARN_FILE_VERSION_SCRIPT,
// VARN_NOTICES_FILE and VARN_ARP_ABOUT_URL.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the test runs from CTest)`);
  return value;
};
const msi = env('VARN_MSI');
const productName = env('VARN_PRODUCT_NAME');
const version = env('VARN_VERSION');
const upgradeCode = `{${env('VARN_UPGRADE_CODE').toUpperCase()}}`;
const wineRun = env('VARN_WINE_RUN_SCRIPT');
// The WebView2 Runtime's EdgeUpdate client key, whose `pv` value says which runtime is installed.
const runtimeClientKey = 'Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';

// A table of the installer as msiinfo exports it: rows of named columns.
function table(file, name) {
  const text = execFileSync('msiinfo', ['export', file, name], { encoding: 'utf8' });
  const [header, , , ...rows] = text.split(/\r?\n/).filter((line) => line !== '');
  const columns = header.split('\t');
  return rows.map((row) => Object.fromEntries(row.split('\t').map((value, i) => [columns[i], value])));
}
const properties = (file) => Object.fromEntries(table(file, 'Property').map((r) => [r.Property, r.Value]));

// The channel's component codes, fixed in the build (cmake/msi.cmake): "Program=GUID,Loader=GUID,...".
const componentCodes = Object.fromEntries(env('VARN_MSI_COMPONENT_CODES').split(',')
  .map((pair) => pair.split('=')).map(([name, guid]) => [name, `{${guid.toUpperCase()}}`]));
// A Windows file's version and language as file-version.mjs reads them for the File table.
const fileVersion = (file) => execFileSync('node', [env('VARN_FILE_VERSION_SCRIPT'), file], { encoding: 'utf8' }).trim().split(' ');

test('read back: files, shortcut, upgrade, properties and summary of a per-machine x64 installer', () => {
  const files = table(msi, 'File').map((r) => ({ name: r.FileName, size: Number(r.FileSize), component: r.Component_,
    version: r.Version, language: r.Language }));
  // Each name as a short|long pair; the two versioned files with their own version and language,
  // so that Windows Installer compares them by version.
  assert.deepEqual(files.sort((a, b) => (a.component < b.component ? -1 : 1)), [
    { name: 'WV2LOADR.DLL|WebView2Loader.dll', size: fs.statSync(env('VARN_LOADER')).size, component: 'Loader',
      version: fileVersion(env('VARN_LOADER'))[0], language: fileVersion(env('VARN_LOADER'))[1] },
    { name: 'NOTICES.TXT|THIRD-PARTY-NOTICES.txt', size: fs.statSync(env('VARN_NOTICES_FILE')).size, component: 'Notices',
      version: '', language: '' },
    { name: 'VQELODSK.EXE|varn-qelo-desktop.exe', size: fs.statSync(env('VARN_PROGRAM')).size, component: 'Program',
      version: `${version}.0`, language: '0' },
  ]);
  assert.equal(fileVersion(env('VARN_PROGRAM'))[0], `${version}.0`);
  // The file's name says its channel, as the channel's Debian package is named.
  const channel = env('VARN_CHANNEL');
  assert.equal(path.basename(msi), `${channel === 'prod' ? 'varn-qelo-desktop' : `varn-qelo-desktop-${channel}`}_${version}_x64.msi`);
  const directories = Object.fromEntries(table(msi, 'Directory').map((r) => [r.Directory, r]));
  assert.match(directories.INSTALLDIR.DefaultDir, new RegExp(`^[A-Z0-9]{1,8}\\|${productName}$`));
  assert.equal(directories.INSTALLDIR.Directory_Parent, 'ProgramFiles64Folder');
  // 64-bit components (msidbComponentAttributes64bit) with the channel's fixed codes: the files in
  // the program's folder, the shortcut in the Start menu with a per-user registry key path
  // (msidbComponentAttributesRegistryKeyPath).
  const components = Object.fromEntries(table(msi, 'Component').map((r) => [r.Component, r]));
  assert.deepEqual(Object.keys(components).sort(), Object.keys(componentCodes).sort());
  for (const [name, component] of Object.entries(components)) {
    assert.equal(component.ComponentId, componentCodes[name], `${name}'s component code`);
    assert.equal(component.Directory_, name === 'StartMenu' ? 'ProgramMenuFolder' : 'INSTALLDIR');
    assert.equal(Number(component.Attributes), name === 'StartMenu' ? 256 + 4 : 256, `${name}'s attributes`);
  }
  assert.deepEqual(table(msi, 'Registry').map((r) => [r.Root, r.Key, r.Name, r.Component_, r.Registry === components.StartMenu.KeyPath]),
    [['1', `Software\\VARN Systems\\${productName}`, 'StartMenuShortcut', 'StartMenu', true]]);

  assert.deepEqual(table(msi, 'Shortcut').map((r) => [r.Directory_, r.Name.split('|')[1], r.Component_, r.Target, r.Icon_, r.WkDir]),
    [['ProgramMenuFolder', productName, 'StartMenu', '[#ProgramExe]', 'ProductIcon.ico', 'INSTALLDIR']]);
  assert.deepEqual(table(msi, 'Icon').map((r) => r.Name), ['ProductIcon.ico']);

  // Every earlier version of the channel, and the same version (maximum inclusive: 512), is
  // removed by this one, feature states migrated (1), from 0.0.0 inclusive (256); a later one is
  // detected and refused.
  const upgrades = table(msi, 'Upgrade').map((r) => [r.UpgradeCode, r.VersionMin, r.VersionMax, Number(r.Attributes), r.ActionProperty]);
  assert.deepEqual(upgrades.sort(), [
    [upgradeCode, '0.0.0', version, 1 + 256 + 512, 'WIX_UPGRADE_DETECTED'],
    [upgradeCode, version, '', 2, 'WIX_DOWNGRADE_DETECTED'],
  ]);
  const conditions = table(msi, 'LaunchCondition');
  assert.ok(conditions.some((r) => r.Condition === 'NOT WIX_DOWNGRADE_DETECTED' &&
    r.Description.startsWith('A later version of [ProductName] is already installed')));
  // Windows 10 1607 and later: the build number from the registry, since Windows Installer gives
  // Windows 10 the VersionNT of Windows 8.1.
  assert.ok(conditions.some((r) => r.Condition === 'Installed OR (VersionNT64 AND WINDOWS_BUILD >= 14393)' &&
    r.Description.includes('Windows 10 version 1607')));
  const sequence = Object.fromEntries(table(msi, 'InstallExecuteSequence').map((r) => [r.Action, r]));
  const at = (action) => Number(sequence[action].Sequence);
  // The earlier product goes before anything of this one is installed.
  assert.ok(at('InstallValidate') < at('RemoveExistingProducts') && at('RemoveExistingProducts') < at('InstallInitialize'));

  // The WebView2 Runtime step: the DLL in the Binary table, deferred, as LocalSystem, its failure
  // checked (it fails only for an installer the administrator named), inside the install script
  // after the files; the two public properties handed to it first; neither runs on removal.
  assert.deepEqual(table(msi, 'Binary').map((r) => r.Name), ['RuntimeStep']);
  const actions = Object.fromEntries(table(msi, 'CustomAction').map((r) => [r.Action, r]));
  const step = actions.InstallWebView2Runtime;
  assert.equal(step.Source, 'RuntimeStep');
  assert.equal(step.Target, 'InstallWebView2Runtime');
  // DLL from the Binary table (1) + deferred (1024) + no impersonation (2048).
  assert.equal(Number(step.Type), 1 + 1024 + 2048);
  // Property settings (51), run where they are sequenced.
  assert.deepEqual([actions.PassWebView2Properties.Type, actions.PassWebView2Properties.Source, actions.PassWebView2Properties.Target],
    ['51', 'InstallWebView2Runtime', '[WEBVIEW2_INSTALL]|[WEBVIEW2_INSTALLER]']);
  assert.deepEqual([actions.SetInstallLocation.Type, actions.SetInstallLocation.Source, actions.SetInstallLocation.Target],
    ['51', 'ARPINSTALLLOCATION', '[INSTALLDIR]']);
  assert.ok(at('CostFinalize') < at('SetInstallLocation') && at('SetInstallLocation') < at('RegisterProduct'));
  assert.ok(at('InstallInitialize') < at('InstallFiles') && at('InstallFiles') < at('PassWebView2Properties'));
  assert.ok(at('PassWebView2Properties') < at('InstallWebView2Runtime') && at('InstallWebView2Runtime') < at('InstallFinalize'));
  assert.equal(sequence.InstallWebView2Runtime.Condition, 'NOT REMOVE');
  // Only the Windows build is looked up; the runtime's presence is the step's own look, per machine.
  assert.deepEqual(table(msi, 'RegLocator').map((r) => [r.Root, r.Key, r.Name]),
    [['2', 'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion', 'CurrentBuildNumber']]);

  const p = properties(msi);
  assert.equal(p.ProductName, productName);
  assert.equal(p.ProductVersion, version);
  assert.equal(p.Manufacturer, 'VARN Systems');
  assert.equal(p.UpgradeCode, upgradeCode);
  assert.equal(p.ALLUSERS, '1');
  assert.equal(p.ARPPRODUCTICON, 'ProductIcon.ico');
  assert.equal(p.ARPNOMODIFY, '1');
  assert.equal(p.ARPNOREPAIR, '1');
  assert.equal(p.ARPURLINFOABOUT, env('VARN_ARP_ABOUT_URL'));
  assert.match(p.ARPCOMMENTS, /QELO/);
  assert.equal(p.WEBVIEW2_INSTALL, '1');
  assert.equal(p.WEBVIEW2_INSTALLER, undefined);
  assert.deepEqual(p.SecureCustomProperties.split(';').sort(),
    ['WEBVIEW2_INSTALL', 'WEBVIEW2_INSTALLER', 'WIX_DOWNGRADE_DETECTED', 'WIX_UPGRADE_DETECTED']);
  assert.match(p.ProductCode, /^\{[0-9A-F-]{36}\}$/);

  const summary = execFileSync('msiinfo', ['suminfo', msi], { encoding: 'utf8' });
  assert.match(summary, /^Template: x64;1033$/m);
  assert.match(summary, /^Author: VARN Systems$/m);
  // Word count 2: compressed files, per machine (no "per user" bit 8).
  assert.match(summary, /^Source: 2 /m);
  assert.match(summary, /^Version: 500 /m);
});

test('read back: a new product code for every build, the same upgrade code', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-msi-'));
  try {
    const again = path.join(dir, 'again.msi');
    execFileSync(env('VARN_MAKE_MSI'), [again]);
    assert.notEqual(properties(again).ProductCode, properties(msi).ProductCode);
    assert.equal(properties(again).UpgradeCode, upgradeCode);
    // The component codes stay: they are the channel's, not the build's.
    assert.deepEqual(table(again, 'Component').map((r) => r.ComponentId), table(msi, 'Component').map((r) => r.ComponentId));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// ---- Under Wine ------------------------------------------------------------------------------

// A fresh prefix of the test's own: the runner makes it (64-bit, Windows 10) and ends its session
// and removes it at the end.
function freshPrefix() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-msi-wine-'));
  const prefix = path.join(dir, 'prefix');
  const runner = [wineRun, '--prefix', prefix];
  const init = spawnSync(runner[0], [...runner.slice(1), '--xvfb', '--init'], { encoding: 'utf8' });
  if (init.status !== 0) throw new Error(`the Wine prefix could not be made: ${init.stderr}`);
  const windows = (file) => `Z:${file.replaceAll('/', '\\')}`;
  const system32 = path.join(prefix, 'drive_c/windows/system32');
  const run = (program, args, timeout = 240) =>
    spawnSync(runner[0], [...runner.slice(1), '--xvfb', '--timeout', String(timeout), program, ...args], {
      encoding: 'utf8',
    });
  // Wine's Windows 10 mode answers the version functions as Windows 10 but leaves the registry's
  // build number at Windows 7's (7601), which the installer's launch condition reads, since
  // Windows Installer reports Windows 10 as 8.1 (VersionNT 603, WindowsBuild 9600) there as on
  // Windows. The prefix gets the number a Windows 10 22H2 machine has.
  const versionKey = 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion';
  const build = run(path.join(system32, 'reg.exe'), ['add', versionKey, '/v', 'CurrentBuildNumber', '/d', '19045', '/f'], 60);
  if (build.status !== 0) throw new Error(`the prefix's Windows build could not be set: ${build.stderr}`);
  return {
    dir,
    prefix,
    runner,
    windows,
    drive: (relative) => path.join(prefix, 'drive_c', relative),
    run,
    msiexec: (args) => run(path.join(system32, 'msiexec.exe'), args),
    // The same without blocking, for a test whose own servers must answer meanwhile: { status }.
    msiexecAsync: (args, timeout = 240) =>
      new Promise((resolve, reject) => {
        const child = spawn(runner[0], [...runner.slice(1), '--xvfb', '--timeout', String(timeout),
          path.join(system32, 'msiexec.exe'), ...args], { stdio: 'ignore' });
        child.on('error', reject);
        child.on('close', (status) => resolve({ status }));
      }),
    // A registry key's values as `reg query` prints them; null when the key is not there.
    registry: (key) => {
      const result = run(path.join(system32, 'reg.exe'), ['query', key], 60);
      if (result.status !== 0) return null;
      const values = {};
      for (const line of result.stdout.split(/\r?\n/)) {
        const match = /^\s{4}(\S.*?)\s{4}(REG_\w+)\s{4}(.*)$/.exec(line) ?? /^\s{4}(\S.*?)\s{4}(REG_\w+)$/.exec(line);
        if (match) values[match[1]] = match[3] ?? '';
      }
      return values;
    },
    subkeys: (key) => {
      const result = run(path.join(system32, 'reg.exe'), ['query', key], 60);
      if (result.status !== 0) return [];
      return result.stdout.split(/\r?\n/).filter((line) => line.startsWith('HKEY_')).map((line) => line.trim());
    },
    close: () => {
      spawnSync(runner[0], [...runner.slice(1), '--stop'], { encoding: 'utf8' });
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const uninstallRoot = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
// The Apps & Features entries of this product, by name.
function entries(wine) {
  const found = [];
  for (const key of wine.subkeys(uninstallRoot)) {
    if (key === uninstallRoot.replace('HKLM', 'HKEY_LOCAL_MACHINE')) continue;
    const values = wine.registry(key);
    if (values && values.DisplayName === productName) found.push({ key, ...values });
  }
  return found;
}

function installLog(wine, name) {
  const file = path.join(wine.dir, name);
  // Windows writes the log in UTF-16, Wine's msiexec in ASCII.
  const text = () => {
    const bytes = fs.readFileSync(file);
    const wide = bytes.length > 1 && (bytes[0] === 0xff || bytes[1] === 0);
    return bytes.toString(wide ? 'utf16le' : 'utf8').replace(/^\uFEFF/, '');
  };
  return { file, windows: wine.windows(file), text };
}

// What the installer puts in the program's folder.
const installedFiles = ['THIRD-PARTY-NOTICES.txt', 'WebView2Loader.dll', 'varn-qelo-desktop.exe'];

// A copy of the installer's source whose components have other names and other codes, as a later
// version might have them: Windows Installer then sees the same files in new components, and an
// upgrade that removed the earlier product after installing this one would delete them.
function renamedComponents(dir) {
  let text = fs.readFileSync(env('VARN_MSI_SOURCE_FILE'), 'utf8');
  const names = [...text.matchAll(/<Component Id="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(names.length >= 2, 'components found in the source');
  for (const name of names) {
    text = text.replaceAll(`Component Id="${name}"`, `Component Id="${name}Renamed"`)
      .replaceAll(`ComponentRef Id="${name}"`, `ComponentRef Id="${name}Renamed"`);
  }
  text = text.replace(/Guid="[^"]*"/g, () => `Guid="${crypto.randomUUID().toUpperCase()}"`);
  const file = path.join(dir, 'renamed.wxs');
  fs.writeFileSync(file, text);
  return file;
}

test('install, upgrade, uninstall, downgrade refused: silently, in a fresh Wine prefix', { timeout: 900000 }, () => {
  const wine = freshPrefix();
  try {
    const folder = wine.drive(`Program Files/${productName}`);
    // The all-users Start menu, where Windows puts a per-machine product's shortcut; Wine's
    // msiexec puts it in the installing user's Start menu instead.
    const shortcuts = [
      wine.drive(`ProgramData/Microsoft/Windows/Start Menu/Programs/${productName}.lnk`),
      wine.drive(`users/${os.userInfo().username}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/${productName}.lnk`),
    ];
    const shortcutsLeft = () => shortcuts.filter((file) => fs.existsSync(file));
    const productCode = properties(msi).ProductCode;
    let result;

    // The shipped installer's runtime step would download Microsoft's bootstrapper when the
    // registry shows no runtime; a test never reaches outside the machine, so while the installer
    // runs, the registry says a runtime is there (tests/msi: msi_runtime_step tests the step).
    const reg = (args) => wine.run(path.join(wine.prefix, 'drive_c/windows/system32/reg.exe'), args, 60);
    const runtimeKey = `HKLM\\${runtimeClientKey}`;
    const pretendRuntime = (present) => {
      const result = present ? reg(['add', runtimeKey, '/v', 'pv', '/d', '120.0.2210.91', '/f', '/reg:32'])
        : reg(['delete', runtimeKey, '/f', '/reg:32']);
      assert.equal(result.status, 0, `registry: ${result.stderr}`);
    };

    // Refused before Windows 10 1607 (build 14393), with the launch condition's message in the
    // log; nothing is installed.
    pretendRuntime(true);
    const versionKey = 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion';
    const build = wine.registry(versionKey).CurrentBuildNumber;
    assert.equal(build, '19045');
    assert.equal(reg(['add', versionKey, '/v', 'CurrentBuildNumber', '/d', '10586', '/f']).status, 0);
    const old = installLog(wine, 'old-windows.log');
    result = wine.msiexec(['/i', wine.windows(msi), '/qn', '/l*v', old.windows]);
    assert.equal(reg(['add', versionKey, '/v', 'CurrentBuildNumber', '/d', build, '/f']).status, 0);
    assert.equal(result.status, 1603 & 0xff, 'the install on Windows 10 1511 was not refused');
    assert.match(old.text(), /WINDOWS_BUILD = 10586|WINDOWS_BUILD.*10586/);
    assert.equal(fs.existsSync(folder), false);
    assert.deepEqual(entries(wine), []);

    // Installed: the program, Microsoft's loader and the notices, byte for byte, and nothing else.
    const first = installLog(wine, 'install.log');
    result = wine.msiexec(['/i', wine.windows(msi), '/qn', '/l*v', first.windows]);
    assert.equal(result.status, 0, `install: ${result.stderr}`);
    assert.match(first.text(), /WebView2 Runtime step: the WebView2 Runtime 120\.0\.2210\.91 is installed for the machine; nothing is installed/);
    pretendRuntime(false);
    assert.deepEqual(fs.readdirSync(folder).sort(), installedFiles);
    assert.ok(fs.readFileSync(path.join(folder, 'varn-qelo-desktop.exe')).equals(fs.readFileSync(env('VARN_PROGRAM'))));
    assert.ok(fs.readFileSync(path.join(folder, 'WebView2Loader.dll')).equals(fs.readFileSync(env('VARN_LOADER'))));
    assert.ok(fs.readFileSync(path.join(folder, 'THIRD-PARTY-NOTICES.txt')).equals(fs.readFileSync(env('VARN_NOTICES_FILE'))));

    // The Start-menu shortcut leads to the installed program.
    assert.equal(shortcutsLeft().length, 1, 'one Start-menu shortcut');
    const link = fs.readFileSync(shortcutsLeft()[0]);
    const target = `C:\\Program Files\\${productName}\\varn-qelo-desktop.exe`;
    assert.ok(link.includes(Buffer.from(target, 'latin1')) || link.includes(Buffer.from(target, 'utf16le')),
      `the shortcut does not name ${target}`);

    // One Apps & Features entry with the product's values, and only the Uninstall button.
    let found = entries(wine);
    assert.equal(found.length, 1, JSON.stringify(found));
    assert.ok(found[0].key.endsWith(productCode), found[0].key);
    assert.equal(found[0].DisplayVersion, version);
    assert.equal(found[0].Publisher, 'VARN Systems');
    assert.equal(found[0].NoModify, '0x1');
    assert.equal(found[0].NoRepair, '0x1');
    assert.equal(found[0].URLInfoAbout, env('VARN_ARP_ABOUT_URL'));
    assert.equal(found[0].Comments, properties(msi).ARPCOMMENTS);
    assert.match(found[0].InstallLocation, new RegExp(`^C:\\\\Program Files\\\\${productName}\\\\?$`, 'i'));
    // The entry's icon: the installer publishes it beside its cached copy of the product, where
    // Windows' DisplayIcon value points (Wine's msiexec publishes it but writes no DisplayIcon).
    const icon = wine.drive(`windows/Installer/${productCode}/ProductIcon.ico`);
    assert.ok(fs.readFileSync(icon).equals(fs.readFileSync(env('VARN_ICON_FILE'))), 'the published icon');
    if ('DisplayIcon' in found[0]) assert.match(found[0].DisplayIcon, /ProductIcon\.ico$/i);

    // Started from there, the program finds no WebView2 Runtime (there is none under Wine): its
    // dialog, then the setup report and 101.
    const started = spawnSync(env('VARN_DIALOG_CHECK'), ['enter', '101', env('VARN_SETUP_REPORT'), '',
      path.join(folder, 'varn-qelo-desktop.exe')], {
      encoding: 'utf8',
      env: { ...process.env, VARN_WINE_RUN: [...wine.runner, '--xvfb'].join(',') },
    });
    assert.equal(started.status, 0, `the installed program: ${started.stdout}${started.stderr}`);

    // The user's webview profile, as the program's webview leaves it, is not the installer's.
    const profile = wine.drive(`users/${os.userInfo().username}/AppData/Local/${env('VARN_IDENTIFIER')}`);
    fs.mkdirSync(path.join(profile, 'EBWebView'), { recursive: true });
    fs.writeFileSync(path.join(profile, 'EBWebView', 'Cookies'), 'sign-in');

    // Another build of the same version (a new product code) replaces it: one entry, the new build's.
    pretendRuntime(true);
    const again = path.join(wine.dir, 'again.msi');
    execFileSync(env('VARN_MAKE_MSI'), [again]);
    assert.notEqual(properties(again).ProductCode, productCode);
    result = wine.msiexec(['/i', wine.windows(again), '/qn']);
    assert.equal(result.status, 0, `the same version again: ${result.stderr}`);
    found = entries(wine);
    assert.deepEqual(found.map((e) => [e.DisplayVersion, e.key.endsWith(properties(again).ProductCode)]), [[version, true]]);
    assert.deepEqual(fs.readdirSync(folder).sort(), installedFiles);
    assert.equal(shortcutsLeft().length, 1);

    // A later version, made here, whose components have other names and codes, replaces it in
    // place: one entry, the later one, and the program and its shortcut are still there.
    const later = path.join(wine.dir, 'later.msi');
    const laterVersion = version.replace(/(\d+)$/, (n) => String(Number(n) + 1));
    execFileSync(env('VARN_MAKE_MSI'), [later, laterVersion], { env: { ...process.env, VARN_MSI_SOURCE: renamedComponents(wine.dir) } });
    assert.notDeepEqual(table(later, 'Component').map((r) => r.ComponentId).sort(), table(msi, 'Component').map((r) => r.ComponentId).sort());
    const upgrade = installLog(wine, 'upgrade.log');
    result = wine.msiexec(['/i', wine.windows(later), '/qn', '/l*v', upgrade.windows]);
    assert.equal(result.status, 0, `upgrade: ${result.stderr}`);
    found = entries(wine);
    assert.deepEqual(found.map((e) => e.DisplayVersion), [laterVersion]);
    assert.ok(found[0].key.endsWith(properties(later).ProductCode));
    assert.deepEqual(fs.readdirSync(folder).sort(), installedFiles);
    assert.ok(fs.readFileSync(path.join(folder, 'varn-qelo-desktop.exe')).equals(fs.readFileSync(env('VARN_PROGRAM'))));
    assert.equal(shortcutsLeft().length, 1, 'the shortcut after the upgrade');

    // Uninstalled: nothing the installer made is left; the user's profile stays.
    const removal = installLog(wine, 'uninstall.log');
    result = wine.msiexec(['/x', wine.windows(later), '/qn', '/l*v', removal.windows]);
    assert.equal(result.status, 0, `uninstall: ${result.stderr}`);
    assert.equal(fs.existsSync(folder), false, 'the program folder is left');
    assert.deepEqual(shortcutsLeft(), [], 'the shortcut is left');
    assert.deepEqual(entries(wine), []);
    assert.equal(wine.registry(`${uninstallRoot}\\${properties(later).ProductCode}`), null);
    assert.equal(wine.registry(`${uninstallRoot}\\${productCode}`), null);
    assert.equal(wine.registry(`${uninstallRoot}\\${properties(again).ProductCode}`), null);
    // The shortcut's key path, a value under HKCU, goes with it.
    assert.equal(wine.registry(`HKCU\\Software\\VARN Systems\\${productName}`)?.StartMenuShortcut, undefined);
    assert.equal(fs.readFileSync(path.join(profile, 'EBWebView', 'Cookies'), 'utf8'), 'sign-in');
    pretendRuntime(false);

    // The earlier version over the later one is refused (1603, whose low byte is the exit status
    // here) and changes nothing. The later version is installed afresh for this: after a major
    // upgrade, Wine's msiexec no longer finds the later product by its upgrade code (it drops the
    // code's registration with the earlier product), which Windows does not.
    pretendRuntime(true);
    result = wine.msiexec(['/i', wine.windows(later), '/qn']);
    assert.equal(result.status, 0, `the later version afresh: ${result.stderr}`);
    const downgrade = installLog(wine, 'downgrade.log');
    result = wine.msiexec(['/i', wine.windows(msi), '/qn', '/l*v', downgrade.windows]);
    assert.equal(result.status, 1603 & 0xff, 'the downgrade was not refused');
    // The refusal in the log: the later product detected and the launch condition failed (Windows
    // also writes the condition's message, "A later version of … is already installed", which the
    // read-back checks in the installer; Wine's msiexec writes no message when it runs silently).
    assert.match(downgrade.text(), /WIX_DOWNGRADE_DETECTED = \{/);
    assert.match(downgrade.text(), /LaunchConditions\. Return value [03]\./);
    assert.deepEqual(entries(wine).map((e) => e.DisplayVersion), [laterVersion]);
    assert.deepEqual(fs.readdirSync(folder).sort(), installedFiles);
    result = wine.msiexec(['/x', wine.windows(later), '/qn']);
    assert.equal(result.status, 0, `uninstall: ${result.stderr}`);
    assert.deepEqual(entries(wine), []);
    pretendRuntime(false);
  } finally {
    wine.close();
  }
});

// ---- The WebView2 Runtime step ------------------------------------------------------------------

// The test's own certificate authorities, made now: the expected root issues the test network's
// server certificate and the signing certificates (the expected signer's, another's, and one in
// Microsoft's name); a second root, also trusted, issues one more in the expected signer's name.
// Only the test's prefix trusts them.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const config = (name, extensions) => {
    fs.writeFileSync(path.join(dir, `${name}.ext`), extensions);
    return `${name}.ext`;
  };
  const root = (name, subject) => {
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '2',
      '-subj', subject, '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('x509', '-in', `${name}.pem`, '-outform', 'DER', '-out', `${name}.der`);
  };
  root('root', `/CN=${env('VARN_TEST_BOOTSTRAPPER_ROOT')}`);
  root('otherroot', '/CN=VARN Other Test Root');
  const issue = (name, subject, extensions, ca = 'root') => {
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', subject);
    openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`, '-CAcreateserial',
      '-out', `${name}.pem`, '-days', '2', '-extfile', config(name, extensions));
  };
  issue('server', '/CN=other.example', 'subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n');
  const signing = 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n';
  issue('signer', `/CN=${env('VARN_TEST_BOOTSTRAPPER_SIGNER')}/O=VARN Test`, signing);
  issue('another', '/CN=Another Signer Ltd/O=Another', signing);
  issue('microsoft', '/CN=Microsoft Corporation/O=Microsoft Corporation', signing);
  issue('otherchain', `/CN=${env('VARN_TEST_BOOTSTRAPPER_SIGNER')}/O=VARN Test`, signing, 'otherroot');
  // The expected signer's name on a certificate that no authority the prefix trusts has issued.
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'impostor.key', '-out', 'impostor.pem', '-days', '2',
    '-subj', `/CN=${env('VARN_TEST_BOOTSTRAPPER_SIGNER')}/O=VARN Test`, '-addext', 'keyUsage=critical,digitalSignature',
    '-addext', 'extendedKeyUsage=codeSigning');
}

// The stand-in bootstrapper in its forms, each a file of the certificates' folder: signed by the
// expected signer, unsigned, signed by another name, signed in the expected signer's name by an
// untrusted certificate or under the other root, signed in Microsoft's name under the test root,
// and signed by the expected signer but changed by one byte afterwards.
function makeBootstrappers(dir) {
  const sign = (name, out) => {
    execFileSync('osslsigncode', ['sign', '-certs', path.join(dir, `${name}.pem`), '-key', path.join(dir, `${name}.key`),
      '-h', 'sha256', '-n', 'WebView2 bootstrapper stand-in', '-in', env('VARN_STANDIN_BOOTSTRAPPER'),
      '-out', path.join(dir, out)], { stdio: 'pipe' });
    return out;
  };
  sign('signer', 'signed.exe');
  const changed = Buffer.from(fs.readFileSync(path.join(dir, 'signed.exe')));
  // A byte of the code, which the signature's image hash covers.
  changed[0x600] ^= 0x01;
  fs.writeFileSync(path.join(dir, 'changed.exe'), changed);
  fs.copyFileSync(env('VARN_STANDIN_BOOTSTRAPPER'), path.join(dir, 'unsigned.exe'));
  const file = (name) => path.join(dir, name);
  return {
    signed: file('signed.exe'),
    unsigned: file('unsigned.exe'),
    changed: file('changed.exe'),
    another: file(sign('another', 'another.exe')),
    impostor: file(sign('impostor', 'impostor.exe')),
    otherRoot: file(sign('otherchain', 'otherroot.exe')),
    microsoftNamed: file(sign('microsoft', 'microsoft.exe')),
  };
}

// What osslsigncode makes of a form, against one root: the same verdicts as the step's.
function osslVerdict(dir, file, root = 'root') {
  const result = spawnSync('osslsigncode', ['verify', '-CAfile', path.join(dir, `${root}.pem`), '-in', file],
    { encoding: 'utf8' });
  const subject = /Subject: (.*)/.exec(result.stdout)?.[1] ?? '';
  return { ok: result.status === 0, subject };
}

// The access list the step gives its folder: protected, full access for LocalSystem and the
// Administrators only, inherited by the file in it.
const PRIVATE_FOLDER_ACCESS = 'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)';

test('runtime step: per machine only, WEBVIEW2_INSTALL=0 skips, WEBVIEW2_INSTALLER runs instead of a download, and only a file signed by the expected signer under the expected root runs, from a private folder', { timeout: 900000 }, async () => {
  const { startTestNetwork } = await import('../net/testnet.mjs');
  const wine = freshPrefix();
  const certs = path.join(wine.dir, 'certs');
  fs.mkdirSync(certs);
  let net;
  try {
    makeCertificates(certs);
    const forms = makeBootstrappers(certs);
    assert.deepEqual(osslVerdict(certs, forms.signed).ok, true, 'osslsigncode: the signed stand-in');
    assert.match(osslVerdict(certs, forms.signed).subject, new RegExp(env('VARN_TEST_BOOTSTRAPPER_SIGNER')));
    assert.equal(osslVerdict(certs, forms.unsigned).ok, false, 'osslsigncode: the unsigned stand-in');
    assert.equal(osslVerdict(certs, forms.another).ok, true, 'osslsigncode: another signer\'s stand-in');
    assert.match(osslVerdict(certs, forms.another).subject, /Another Signer Ltd/);
    assert.equal(osslVerdict(certs, forms.changed).ok, false, 'osslsigncode: the changed stand-in');
    assert.equal(osslVerdict(certs, forms.impostor).ok, false, 'osslsigncode: the untrusted stand-in');
    assert.equal(osslVerdict(certs, forms.otherRoot).ok, false, 'osslsigncode: the other root\'s stand-in, against the expected root');
    assert.equal(osslVerdict(certs, forms.otherRoot, 'otherroot').ok, true, 'osslsigncode: the other root\'s stand-in, against its root');
    assert.equal(osslVerdict(certs, forms.microsoftNamed).ok, true, 'osslsigncode: the stand-in in Microsoft\'s name');

    const system32 = path.join(wine.prefix, 'drive_c/windows/system32');
    for (const root of ['root.der', 'otherroot.der']) {
      const trusted = spawnSync(wine.runner[0], [...wine.runner.slice(1), '--xvfb', env('VARN_TRUST_ROOT'),
        wine.windows(path.join(certs, root))], { encoding: 'utf8' });
      assert.equal(trusted.status, 0, `trusting ${root}: ${trusted.stderr}`);
    }

    const bootstrapperPath = new URL(env('VARN_TEST_BOOTSTRAPPER_URL')).pathname;
    let serving = null;  // the bytes the server answers with; null: 404
    net = await startTestNetwork({
      certDir: certs,
      proxyPort: Number(env('VARN_TEST_PROXY_PORT')),
      handler: async (req, res, { path: asked }) => {
        // Wine's WinHTTP hands an https request to a proxy in absolute form rather than through
        // CONNECT, so the path may come with the scheme and host.
        if (!asked.endsWith(bootstrapperPath) || serving === null) {
          res.writeHead(404).end();
          return;
        }
        res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(serving);
      },
    });

    // The tests' variant of the step, and the shipped one (Microsoft's address, signer and root),
    // which a case reaches only with an installer of its own, never through the network.
    const installers = { testnet: path.join(wine.dir, 'runtime-step.msi'), shipped: msi };
    execFileSync(env('VARN_MAKE_MSI'), [installers.testnet, version, env('VARN_RUNTIME_STEP_TESTNET')]);
    const reg = (args) => spawnSync(wine.runner[0], [...wine.runner.slice(1), '--xvfb', path.join(system32, 'reg.exe'), ...args],
      { encoding: 'utf8' });
    const clientKey = runtimeClientKey;
    const ran = wine.drive('varn-standin-bootstrapper.txt');
    // The step's folder, wherever the temporary folder of its process is.
    const leftovers = () => execFileSync('find', [wine.drive(''), '-name', 'varn-webview2-*'], { encoding: 'utf8' })
      .split('\n').filter(Boolean);
    const failed = 1603 & 0xff;
    const fails = /; the install fails, as WEBVIEW2_INSTALLER names an installer to run\./;

    const cases = [
      { name: 'per-machine runtime', machine: '120.0.2210.91', serve: forms.signed, requests: 0, runs: false, log: /WebView2 Runtime 120\.0\.2210\.91 is installed for the machine; nothing is installed/ },
      // This product is every user's: the installing account's own runtime is no one else's.
      { name: 'only a per-user runtime', user: '121.0.2277.83', serve: forms.signed, requests: 1, runs: true, log: /no WebView2 Runtime is installed for the machine; downloading/ },
      { name: 'removed runtime (0.0.0.0), signed by the expected signer', machine: '0.0.0.0', serve: forms.signed, requests: 1, runs: true, log: /the downloaded bootstrapper ended with exit code 0/ },
      { name: 'unsigned', serve: forms.unsigned, requests: 1, runs: false, log: /refused: its Authenticode signature does not verify/ },
      { name: 'another signer', serve: forms.another, requests: 1, runs: false, log: /refused: it is signed by "Another Signer Ltd"/ },
      // Windows' WinVerifyTrust refuses this one itself; Wine's does not, and the step's own look
      // at the chain does.
      { name: 'untrusted certificate in the expected name', serve: forms.impostor, requests: 1, runs: false, log: /refused: (its Authenticode signature does not verify|its signer's certificate chain is not trusted)/ },
      { name: 'expected name under another trusted root', serve: forms.otherRoot, requests: 1, runs: false, log: /refused: its signer's chain ends in "VARN Other Test Root", not in "VARN Installer Test Root"/ },
      { name: 'changed after signing', serve: forms.changed, requests: 1, runs: false, log: /refused: its Authenticode signature does not verify/ },
      { name: 'download fails', serve: null, requests: 1, runs: false, log: /the server answered with status 404; the runtime is not installed/ },
      { name: 'WEBVIEW2_INSTALL=0', properties: ['WEBVIEW2_INSTALL=0'], serve: forms.signed, requests: 0, runs: false, log: /skipped, as WEBVIEW2_INSTALL=0 asks/ },
      { name: 'WEBVIEW2_INSTALLER names a signed installer', installer: forms.signed, serve: forms.signed, requests: 0, runs: true, log: /the installer ended with exit code 0/ },
      { name: 'WEBVIEW2_INSTALLER names an unsigned file', installer: forms.unsigned, serve: forms.signed, requests: 0, runs: false, installed: failed, log: /the installer is refused: its Authenticode signature does not verify/ },
      { name: 'WEBVIEW2_INSTALLER names a missing file', installer: path.join(certs, 'missing.exe'), serve: forms.signed, requests: 0, runs: false, installed: failed, log: /the installer .*missing\.exe cannot be opened/ },
      // The shipped step: Microsoft's signer name is not enough without Microsoft's root.
      { name: "shipped step, an installer in Microsoft's name under another root", msi: 'shipped', installer: forms.microsoftNamed, serve: null, requests: 0, runs: false, installed: failed, log: /the installer is refused: its signer's chain does not end in Microsoft's root/ },
    ];
    const outcomes = [];
    for (const c of cases) {
      if (c.machine) assert.equal(reg(['add', `HKLM\\${clientKey}`, '/v', 'pv', '/d', c.machine, '/f', '/reg:32']).status, 0);
      if (c.user) assert.equal(reg(['add', `HKCU\\${clientKey}`, '/v', 'pv', '/d', c.user, '/f']).status, 0);
      serving = c.serve === null ? null : fs.readFileSync(c.serve);
      net.requests.length = 0;
      fs.rmSync(ran, { force: true });
      const log = installLog(wine, `runtime-${outcomes.length}.log`);
      const given = [...(c.properties ?? []), ...(c.installer ? [`WEBVIEW2_INSTALLER=${wine.windows(c.installer)}`] : [])];
      // The test network answers from this process, so the installer runs without blocking it.
      const installer = installers[c.msi ?? 'testnet'];
      const installed = await wine.msiexecAsync(['/i', wine.windows(installer), '/qn', '/l*v', log.windows, ...given]);
      const text = log.text();
      const step = text.split(/\r?\n/).filter((line) => line.includes('WebView2 Runtime step:'));
      const lines = fs.existsSync(ran) ? fs.readFileSync(ran, 'utf16le').trim().split('\n') : null;
      outcomes.push({
        name: c.name,
        installed: installed.status,
        requests: net.requests.filter((r) => r.path.endsWith(bootstrapperPath)).length,
        ran: lines?.[0] ?? null,
        folderAccess: lines?.[1] ?? null,
        logged: c.log.test(text),
        failsInLog: fails.test(text),
        leftovers: leftovers(),
        step,
      });
      if (installed.status === 0) {
        const removed = wine.msiexec(['/x', wine.windows(installer), '/qn']);
        assert.equal(removed.status, 0, `${c.name}: uninstall`);
      }
      if (c.machine) reg(['delete', `HKLM\\${clientKey}`, '/f', '/reg:32']);
      if (c.user) reg(['delete', `HKCU\\${clientKey}`, '/f']);
    }
    for (const [i, c] of cases.entries()) {
      const o = outcomes[i];
      const what = `${c.name}: ${JSON.stringify(o)}`;
      assert.equal(o.installed, c.installed ?? 0, what);
      assert.equal(o.failsInLog, (c.installed ?? 0) !== 0, what);
      assert.equal(o.requests, c.requests, what);
      assert.equal(o.ran !== null, c.runs, what);
      if (c.runs) {
        assert.match(o.ran, /\\varn-webview2-[0-9A-F]+\\MicrosoftEdgeWebView2Setup\.exe" \/silent \/install$/, what);
        // The stand-in read its folder's access list. Wine keeps no access list of a file or
        // folder (it makes one up from the Unix mode), so its value is the step's own only on
        // Windows, where it must be PRIVATE_FOLDER_ACCESS.
        assert.match(o.folderAccess, /^folder access: D:/, what);
        if (o.folderAccess.startsWith('folder access: D:P')) assert.equal(o.folderAccess, `folder access: ${PRIVATE_FOLDER_ACCESS}`, what);
      }
      // Whenever a file was fetched or copied, it was in a folder of the step's own.
      if (c.requests > 0 || c.installer) {
        assert.ok(o.step.some((line) => /working in .*\\varn-webview2-[0-9A-F]+ \(under GetTempPath2?W's folder\), which only LocalSystem and the Administrators can reach/.test(line)), what);
      }
      assert.ok(o.logged, what);
      assert.deepEqual(o.leftovers, [], what);
    }
  } finally {
    if (net) await net.close();
    wine.close();
  }
});

// ---- Signing ----------------------------------------------------------------------------------

test('signing: with a throwaway certificate the program, the runtime step and the installer verify; the loader stays Microsoft\'s', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-msi-sign-'));
  try {
    const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'sign.key', '-out', 'sign.pem', '-days', '2',
      '-subj', '/CN=VARN Throwaway Code Signing/O=VARN Test', '-addext', 'extendedKeyUsage=codeSigning',
      '-addext', 'keyUsage=critical,digitalSignature');
    const password = `throwaway-${process.pid}-${Date.now()}`;
    fs.writeFileSync(path.join(dir, 'password'), password);
    openssl('pkcs12', '-export', '-inkey', 'sign.key', '-in', 'sign.pem', '-out', 'sign.p12', '-passout', 'file:password');

    const signedMsi = path.join(dir, 'signed.msi');
    const made = spawnSync(env('VARN_MAKE_MSI'), [signedMsi], {
      encoding: 'utf8',
      env: { ...process.env, VARN_SIGN_PKCS12: path.join(dir, 'sign.p12'), VARN_SIGN_PASSWORD_FILE: path.join(dir, 'password'),
        VARN_SIGN_TIMESTAMP_URL: '' },
    });
    assert.equal(made.status, 0, made.stderr);
    assert.ok(!`${made.stdout}${made.stderr}`.includes(password), 'the password appears in the output');

    const verify = (file) => spawnSync('osslsigncode', ['verify', '-CAfile', path.join(dir, 'sign.pem'), '-in', file],
      { encoding: 'utf8' });
    const verdict = verify(signedMsi);
    assert.equal(verdict.status, 0, `the installer: ${verdict.stdout}${verdict.stderr}`);
    // The tree's own installer is unsigned (no certificate configured).
    assert.notEqual(verify(msi).status, 0, 'the unsigned installer verifies');

    // The files inside, as Windows Installer would install them, and the step from its Binary table.
    const files = path.join(dir, 'files');
    execFileSync('msiextract', ['-C', files, signedMsi], { stdio: 'pipe' });
    const installed = (name) => execFileSync('find', [files, '-name', name], { encoding: 'utf8' }).trim();
    const program = installed('varn-qelo-desktop.exe');
    const loader = installed('WebView2Loader.dll');
    assert.equal(verify(program).status, 0, 'the program');
    assert.ok(fs.readFileSync(loader).equals(fs.readFileSync(env('VARN_LOADER'))), 'the loader is not the SDK\'s file');
    const streams = path.join(dir, 'streams');
    fs.mkdirSync(streams);
    execFileSync('msidump', ['-s', '-d', streams, signedMsi], { stdio: 'pipe' });
    const step = execFileSync('find', [streams, '-name', 'Binary.RuntimeStep'], { encoding: 'utf8' }).trim();
    assert.ok(step, 'no runtime step stream');
    assert.equal(verify(step).status, 0, 'the runtime step');
    // The build's own program is left as it was built.
    assert.notEqual(verify(env('VARN_PROGRAM')).status, 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
