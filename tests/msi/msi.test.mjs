// The Windows installer (cmake/msi.cmake, packaging/windows/varn-qelo-desktop.wxs): read back with
// msitools, then installed, upgraded, refused as a downgrade and uninstalled by Wine's msiexec in
// a fresh Wine prefix of the test's own, silently (/qn) as IT runs it.
//
// CTest passes VARN_MSI (the tree's installer), VARN_MAKE_MSI (the script that makes it again at
// another version), VARN_PROGRAM and VARN_LOADER (the files it must carry), VARN_PRODUCT_NAME,
// VARN_VERSION, VARN_IDENTIFIER, VARN_ICON_FILE, VARN_UPGRADE_CODE, VARN_WINE_RUN_SCRIPT, VARN_DIALOG_CHECK and
// VARN_SETUP_REPORT (the report of a start without a runtime).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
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

test('read back: files, shortcut, upgrade, properties and summary of a per-machine x64 installer', () => {
  const files = table(msi, 'File').map((r) => ({ name: r.FileName, size: Number(r.FileSize), component: r.Component_ }));
  assert.deepEqual(files.sort((a, b) => (a.name < b.name ? -1 : 1)), [
    { name: 'WebView2Loader.dll', size: fs.statSync(env('VARN_LOADER')).size, component: 'Loader' },
    { name: 'varn-qelo-desktop.exe', size: fs.statSync(env('VARN_PROGRAM')).size, component: 'Program' },
  ]);
  const directories = Object.fromEntries(table(msi, 'Directory').map((r) => [r.Directory, r]));
  assert.equal(directories.INSTALLDIR.DefaultDir, productName);
  assert.equal(directories.INSTALLDIR.Directory_Parent, 'ProgramFiles64Folder');
  // 64-bit components (msidbComponentAttributes64bit), both in the program's folder.
  for (const component of table(msi, 'Component')) {
    assert.equal(component.Directory_, 'INSTALLDIR');
    assert.ok(Number(component.Attributes) & 256, `${component.Component} is not 64-bit`);
  }

  assert.deepEqual(table(msi, 'Shortcut').map((r) => [r.Directory_, r.Name, r.Target, r.Icon_, r.WkDir]),
    [['ProgramMenuFolder', productName, '[#ProgramExe]', 'ProductIcon.ico', 'INSTALLDIR']]);
  assert.deepEqual(table(msi, 'Icon').map((r) => r.Name), ['ProductIcon.ico']);

  // A later version of the channel is removed by this one; this one over a later is detected and refused.
  const upgrades = table(msi, 'Upgrade').map((r) => [r.UpgradeCode, r.VersionMin, r.VersionMax, r.ActionProperty]);
  assert.deepEqual(upgrades.sort(), [
    [upgradeCode, '', version, 'WIX_UPGRADE_DETECTED'],
    [upgradeCode, version, '', 'WIX_DOWNGRADE_DETECTED'],
  ]);
  assert.ok(table(msi, 'LaunchCondition').some((r) => r.Condition.includes('NOT WIX_DOWNGRADE_DETECTED') &&
    r.Description.startsWith('A later version of [ProductName] is already installed')));
  const sequence = Object.fromEntries(table(msi, 'InstallExecuteSequence').map((r) => [r.Action, r]));
  assert.ok(sequence.RemoveExistingProducts);

  // The WebView2 Runtime step: the DLL in the Binary table, deferred, as LocalSystem, its failure
  // ignored, inside the install script after the files; the per-user runtime's version handed to
  // it first; neither runs on removal.
  assert.deepEqual(table(msi, 'Binary').map((r) => r.Name), ['RuntimeStep']);
  const actions = Object.fromEntries(table(msi, 'CustomAction').map((r) => [r.Action, r]));
  const step = actions.InstallWebView2Runtime;
  assert.equal(step.Source, 'RuntimeStep');
  assert.equal(step.Target, 'InstallWebView2Runtime');
  // DLL from the Binary table (1) + continue on failure (64) + deferred (1024) + no impersonation (2048).
  assert.equal(Number(step.Type), 1 + 64 + 1024 + 2048);
  assert.equal(actions.PassWebView2UserVersion.Source, 'InstallWebView2Runtime');
  assert.equal(actions.PassWebView2UserVersion.Target, '[WEBVIEW2_USER_VERSION]');
  const at = (action) => Number(sequence[action].Sequence);
  assert.ok(at('InstallInitialize') < at('InstallFiles') && at('InstallFiles') < at('PassWebView2UserVersion'));
  assert.ok(at('PassWebView2UserVersion') < at('InstallWebView2Runtime') && at('InstallWebView2Runtime') < at('InstallFinalize'));
  assert.equal(sequence.InstallWebView2Runtime.Condition, 'NOT REMOVE');
  assert.deepEqual(table(msi, 'RegLocator').map((r) => [r.Root, r.Key, r.Name]),
    [['1', runtimeClientKey, 'pv']]);

  const p = properties(msi);
  assert.equal(p.ProductName, productName);
  assert.equal(p.ProductVersion, version);
  assert.equal(p.Manufacturer, 'VARN Systems');
  assert.equal(p.UpgradeCode, upgradeCode);
  assert.equal(p.ALLUSERS, '1');
  assert.equal(p.ARPPRODUCTICON, 'ProductIcon.ico');
  assert.equal(p.ARPNOMODIFY, '1');
  assert.equal(p.ARPNOREPAIR, '1');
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

    // Installed: the program and Microsoft's loader, byte for byte, and nothing else.
    pretendRuntime(true);
    const first = installLog(wine, 'install.log');
    let result = wine.msiexec(['/i', wine.windows(msi), '/qn', '/l*v', first.windows]);
    assert.equal(result.status, 0, `install: ${result.stderr}`);
    assert.match(first.text(), /WebView2 Runtime step: the WebView2 Runtime 120\.0\.2210\.91 is installed; nothing is downloaded/);
    pretendRuntime(false);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['WebView2Loader.dll', 'varn-qelo-desktop.exe']);
    assert.ok(fs.readFileSync(path.join(folder, 'varn-qelo-desktop.exe')).equals(fs.readFileSync(env('VARN_PROGRAM'))));
    assert.ok(fs.readFileSync(path.join(folder, 'WebView2Loader.dll')).equals(fs.readFileSync(env('VARN_LOADER'))));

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

    // A later version, made here, replaces it in place: one entry, the later one.
    pretendRuntime(true);
    const later = path.join(wine.dir, 'later.msi');
    const laterVersion = version.replace(/(\d+)$/, (n) => String(Number(n) + 1));
    execFileSync(env('VARN_MAKE_MSI'), [later, laterVersion]);
    const upgrade = installLog(wine, 'upgrade.log');
    result = wine.msiexec(['/i', wine.windows(later), '/qn', '/l*v', upgrade.windows]);
    assert.equal(result.status, 0, `upgrade: ${result.stderr}`);
    found = entries(wine);
    assert.deepEqual(found.map((e) => e.DisplayVersion), [laterVersion]);
    assert.ok(found[0].key.endsWith(properties(later).ProductCode));
    assert.deepEqual(fs.readdirSync(folder).sort(), ['WebView2Loader.dll', 'varn-qelo-desktop.exe']);
    assert.equal(shortcutsLeft().length, 1);

    // Uninstalled: nothing the installer made is left; the user's profile stays.
    const removal = installLog(wine, 'uninstall.log');
    result = wine.msiexec(['/x', wine.windows(later), '/qn', '/l*v', removal.windows]);
    assert.equal(result.status, 0, `uninstall: ${result.stderr}`);
    assert.equal(fs.existsSync(folder), false, 'the program folder is left');
    assert.deepEqual(shortcutsLeft(), [], 'the shortcut is left');
    assert.deepEqual(entries(wine), []);
    assert.equal(wine.registry(`${uninstallRoot}\\${properties(later).ProductCode}`), null);
    assert.equal(wine.registry(`${uninstallRoot}\\${productCode}`), null);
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
    assert.deepEqual(fs.readdirSync(folder).sort(), ['WebView2Loader.dll', 'varn-qelo-desktop.exe']);
    result = wine.msiexec(['/x', wine.windows(later), '/qn']);
    assert.equal(result.status, 0, `uninstall: ${result.stderr}`);
    assert.deepEqual(entries(wine), []);
    pretendRuntime(false);
  } finally {
    wine.close();
  }
});

// ---- The WebView2 Runtime step ------------------------------------------------------------------

// The test's own certificate authority, made now: it issues the test network's server certificate
// and the two signing certificates, the expected signer's and another's. Only the test's prefix
// trusts it.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const config = (name, extensions) => {
    fs.writeFileSync(path.join(dir, `${name}.ext`), extensions);
    return `${name}.ext`;
  };
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'root.key', '-out', 'root.pem', '-days', '2',
    '-subj', '/CN=VARN Installer Test Root', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('x509', '-in', 'root.pem', '-outform', 'DER', '-out', 'root.der');
  const issue = (name, subject, extensions) => {
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', subject);
    openssl('x509', '-req', '-in', `${name}.csr`, '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial',
      '-out', `${name}.pem`, '-days', '2', '-extfile', config(name, extensions));
  };
  issue('server', '/CN=other.example', 'subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n');
  const signing = 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n';
  issue('signer', `/CN=${env('VARN_TEST_BOOTSTRAPPER_SIGNER')}/O=VARN Test`, signing);
  issue('another', '/CN=Another Signer Ltd/O=Another', signing);
  // The expected signer's name on a certificate that no authority the prefix trusts has issued.
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'impostor.key', '-out', 'impostor.pem', '-days', '2',
    '-subj', `/CN=${env('VARN_TEST_BOOTSTRAPPER_SIGNER')}/O=VARN Test`, '-addext', 'keyUsage=critical,digitalSignature',
    '-addext', 'extendedKeyUsage=codeSigning');
  // A server certificate for the download's host that no authority the prefix trusts has issued.
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'stranger.key', '-out', 'stranger.pem', '-days', '2',
    '-subj', '/CN=other.example', '-addext', 'subjectAltName=DNS:other.example', '-addext', 'extendedKeyUsage=serverAuth');
}

// Wine's major version: Wine 8 (Debian 12) hands an https request to a proxy in the clear, in
// absolute form; Wine 10 (Debian 13) opens a CONNECT tunnel and speaks TLS through it, so that
// the server's certificate is checked as on Windows.
function wineMajorVersion() {
  const result = spawnSync('wine', ['--version'], { encoding: 'utf8' });
  const match = /^wine-(\d+)\./.exec(result.stdout ?? '');
  return match ? Number(match[1]) : 0;
}

// The stand-in bootstrapper in its five forms: signed by the expected signer, unsigned, signed by
// another name, signed in the expected signer's name by an untrusted certificate, and signed by the
// expected signer but changed by one byte afterwards.
function makeBootstrappers(dir) {
  const unsigned = fs.readFileSync(env('VARN_STANDIN_BOOTSTRAPPER'));
  const sign = (name, out) => {
    execFileSync('osslsigncode', ['sign', '-certs', path.join(dir, `${name}.pem`), '-key', path.join(dir, `${name}.key`),
      '-h', 'sha256', '-n', 'WebView2 bootstrapper stand-in', '-in', env('VARN_STANDIN_BOOTSTRAPPER'),
      '-out', path.join(dir, out)], { stdio: 'pipe' });
    return fs.readFileSync(path.join(dir, out));
  };
  const signed = sign('signer', 'signed.exe');
  const changed = Buffer.from(signed);
  // A byte of the code, which the signature's image hash covers.
  changed[0x600] ^= 0x01;
  fs.writeFileSync(path.join(dir, 'changed.exe'), changed);
  fs.writeFileSync(path.join(dir, 'unsigned.exe'), unsigned);
  return { signed, unsigned, another: sign('another', 'another.exe'), impostor: sign('impostor', 'impostor.exe'), changed };
}

// What osslsigncode makes of each form, against the test's root: the same verdicts as the step's.
function osslVerdict(dir, file) {
  const result = spawnSync('osslsigncode', ['verify', '-CAfile', path.join(dir, 'root.pem'), '-in', path.join(dir, file)],
    { encoding: 'utf8' });
  const subject = /Subject: (.*)/.exec(result.stdout)?.[1] ?? '';
  return { ok: result.status === 0, subject };
}

test('runtime step: nothing fetched with a runtime; otherwise the bootstrapper runs only when signed by the expected signer', { timeout: 900000 }, async () => {
  const { startTestNetwork } = await import('../net/testnet.mjs');
  const wine = freshPrefix();
  const certs = path.join(wine.dir, 'certs');
  fs.mkdirSync(certs);
  let net;
  try {
    makeCertificates(certs);
    const forms = makeBootstrappers(certs);
    assert.deepEqual(osslVerdict(certs, 'signed.exe').ok, true, 'osslsigncode: the signed stand-in');
    assert.match(osslVerdict(certs, 'signed.exe').subject, new RegExp(env('VARN_TEST_BOOTSTRAPPER_SIGNER')));
    assert.equal(osslVerdict(certs, 'unsigned.exe').ok, false, 'osslsigncode: the unsigned stand-in');
    assert.equal(osslVerdict(certs, 'another.exe').ok, true, 'osslsigncode: another signer\'s stand-in');
    assert.match(osslVerdict(certs, 'another.exe').subject, /Another Signer Ltd/);
    assert.equal(osslVerdict(certs, 'changed.exe').ok, false, 'osslsigncode: the changed stand-in');
    assert.equal(osslVerdict(certs, 'impostor.exe').ok, false, 'osslsigncode: the untrusted stand-in');

    const system32 = path.join(wine.prefix, 'drive_c/windows/system32');
    const trusted = spawnSync(wine.runner[0], [...wine.runner.slice(1), '--xvfb', env('VARN_TRUST_ROOT'),
      wine.windows(path.join(certs, 'root.der'))], { encoding: 'utf8' });
    assert.equal(trusted.status, 0, `trusting the test root: ${trusted.stderr}`);

    const bootstrapperPath = new URL(env('VARN_TEST_BOOTSTRAPPER_URL')).pathname;
    const tls = wineMajorVersion() >= 10;
    let serving = null;  // the bytes the server answers with; null: 404
    let stranger = false;  // whether the server shows the certificate the prefix does not trust
    const strangerCertificate = {
      cert: fs.readFileSync(path.join(certs, 'stranger.pem')),
      key: fs.readFileSync(path.join(certs, 'stranger.key')),
    };
    net = await startTestNetwork({
      certDir: certs,
      proxyPort: Number(env('VARN_TEST_PROXY_PORT')),
      certificateFor: () => (stranger ? strangerCertificate : undefined),
      handler: async (req, res, { path: asked }) => {
        // Wine 8's WinHTTP hands an https request to a proxy in absolute form rather than through
        // CONNECT, so the path may come with the scheme and host.
        if (!asked.endsWith(bootstrapperPath) || serving === null) {
          res.writeHead(404).end();
          return;
        }
        res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(serving);
      },
    });

    const testMsi = path.join(wine.dir, 'runtime-step.msi');
    execFileSync(env('VARN_MAKE_MSI'), [testMsi, version, env('VARN_RUNTIME_STEP_TESTNET')]);
    const reg = (args) => spawnSync(wine.runner[0], [...wine.runner.slice(1), '--xvfb', path.join(system32, 'reg.exe'), ...args],
      { encoding: 'utf8' });
    const clientKey = runtimeClientKey;
    const ran = wine.drive('varn-standin-bootstrapper.txt');
    // The step's temporary file, wherever the temporary folder of its process is.
    const leftovers = () => execFileSync('find', [wine.drive(''), '-name', 'varn-webview2-setup-*'], { encoding: 'utf8' })
      .split('\n').filter(Boolean);

    const cases = [
      { name: 'per-machine runtime', machine: '120.0.2210.91', serve: forms.signed, requests: 0, runs: false, log: /WebView2 Runtime 120\.0\.2210\.91 is installed; nothing is downloaded/ },
      { name: 'per-user runtime', user: '121.0.2277.83', serve: forms.signed, requests: 0, runs: false, log: /WebView2 Runtime 121\.0\.2277\.83 is installed; nothing is downloaded/ },
      { name: 'removed runtime (0.0.0.0), signed by the expected signer', machine: '0.0.0.0', serve: forms.signed, requests: 1, runs: true, log: /ended with exit code 0/ },
      { name: 'unsigned', serve: forms.unsigned, requests: 1, runs: false, log: /refused: its Authenticode signature does not verify/ },
      { name: 'another signer', serve: forms.another, requests: 1, runs: false, log: /refused: it is signed by "Another Signer Ltd"/ },
      // Windows' WinVerifyTrust refuses this one itself; Wine's does not, and the step's own look
      // at the chain does.
      { name: 'untrusted certificate in the expected name', serve: forms.impostor, requests: 1, runs: false, log: /refused: (its Authenticode signature does not verify|its signer's certificate chain is not trusted)/ },
      { name: 'changed after signing', serve: forms.changed, requests: 1, runs: false, log: /refused: its Authenticode signature does not verify/ },
      { name: 'download fails', serve: null, requests: 1, runs: false, log: /the server answered with status 404/ },
      // Only where the download speaks TLS: a server the prefix does not trust gets no request.
      ...(tls ? [{ name: 'server certificate from an untrusted authority', stranger: true, serve: forms.signed, requests: 0, runs: false, log: /the download failed \(0x[0-9A-F]{8}\)/ }] : []),
    ];
    const outcomes = [];
    for (const c of cases) {
      if (c.machine) assert.equal(reg(['add', `HKLM\\${clientKey}`, '/v', 'pv', '/d', c.machine, '/f', '/reg:32']).status, 0);
      if (c.user) assert.equal(reg(['add', `HKCU\\${clientKey}`, '/v', 'pv', '/d', c.user, '/f']).status, 0);
      serving = c.serve;
      stranger = c.stranger === true;
      net.requests.length = 0;
      fs.rmSync(ran, { force: true });
      const log = installLog(wine, `runtime-${outcomes.length}.log`);
      // The test network answers from this process, so the installer runs without blocking it.
      const installed = await wine.msiexecAsync(['/i', wine.windows(testMsi), '/qn', '/l*v', log.windows]);
      const text = log.text();
      outcomes.push({
        name: c.name,
        installed: installed.status,
        requests: net.requests.filter((r) => r.path.endsWith(bootstrapperPath)).length,
        schemes: [...new Set(net.requests.filter((r) => r.path.endsWith(bootstrapperPath)).map((r) => r.scheme))],
        ran: fs.existsSync(ran) ? fs.readFileSync(ran, 'utf16le').trim() : null,
        logged: c.log.test(text),
        leftovers: leftovers(),
        step: text.split(/\r?\n/).filter((line) => line.includes('WebView2 Runtime step:')),
      });
      const removed = wine.msiexec(['/x', wine.windows(testMsi), '/qn']);
      assert.equal(removed.status, 0, `${c.name}: uninstall`);
      if (c.machine) reg(['delete', `HKLM\\${clientKey}`, '/f', '/reg:32']);
      if (c.user) reg(['delete', `HKCU\\${clientKey}`, '/f']);
    }
    for (const [i, c] of cases.entries()) {
      const o = outcomes[i];
      const what = `${c.name}: ${JSON.stringify(o)}`;
      assert.equal(o.installed, 0, what);
      assert.equal(o.requests, c.requests, what);
      assert.equal(o.ran !== null, c.runs, what);
      if (c.runs) assert.match(o.ran, /" \/silent \/install$/, what);
      // Through TLS where Wine speaks it, the server's certificate checked against the prefix's roots.
      if (tls && c.requests > 0) assert.deepEqual(o.schemes, ['https'], what);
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
