// The rules of Windows Installer's validation (the ICE rules of Orca and msival2) that apply to this
// package, checked on the installer's tables as msiinfo exports them. Windows' own validator is not
// available here; this is the part of it that reads the tables alone. What only a validation run on
// Windows can tell is in the README (Installing on Windows).
//
// Every rule returns the list of its findings, and the installer must give none. The last test feeds
// the rules changed copies of the tables, one fault each, and requires that fault's finding back: a
// rule that could not fail would fail that test.
//
// CTest passes VARN_MSI (the tree's installer).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

const msi = process.env.VARN_MSI;
if (!msi) throw new Error('VARN_MSI is not set (the test runs from CTest)');

// The tables the rules read, each as rows of named columns; a table the package lacks is empty.
const TABLES = ['File', 'Directory', 'Shortcut', 'Component', 'Registry', 'CustomAction', 'RemoveFile', 'Feature', 'IniFile'];

function readTables(file) {
  const present = new Set(execFileSync('msiinfo', ['tables', file], { encoding: 'utf8' }).split(/\r?\n/));
  const db = {};
  for (const name of TABLES) {
    if (!present.has(name)) {
      db[name] = [];
      continue;
    }
    const text = execFileSync('msiinfo', ['export', file, name], { encoding: 'utf8' });
    const [header, , , ...rows] = text.split(/\r?\n/).filter((line) => line !== '');
    const columns = header.split('\t');
    db[name] = rows.map((row) => Object.fromEntries(row.split('\t').map((value, i) => [columns[i], value])));
  }
  return db;
}

// The folders of the user's profile, as Windows Installer names them; a directory below one of them
// is in the profile too.
const PROFILE_FOLDERS = new Set(['AdminToolsFolder', 'AppDataFolder', 'DesktopFolder', 'FavoritesFolder',
  'LocalAppDataFolder', 'MyPicturesFolder', 'NetHoodFolder', 'PersonalFolder', 'PrintHoodFolder',
  'ProgramMenuFolder', 'RecentFolder', 'SendToFolder', 'StartMenuFolder', 'StartupFolder', 'TemplateFolder']);
// The profile folders that stay the user's own whatever ALLUSERS says (ICE91's list).
const PER_USER_ONLY = new Set(['AppDataFolder', 'FavoritesFolder', 'NetHoodFolder', 'PersonalFolder',
  'PrintHoodFolder', 'RecentFolder', 'SendToFolder', 'MyPicturesFolder', 'LocalAppDataFolder']);

function below(db, directory, folders) {
  const parents = Object.fromEntries(db.Directory.map((r) => [r.Directory, r.Directory_Parent]));
  for (let at = directory, steps = 0; at && steps < 64; at = parents[at], ++steps) {
    if (folders.has(at)) return at;
  }
  return null;
}
const inProfile = (db, directory) => below(db, directory, PROFILE_FOLDERS) !== null;
const componentOf = (db, name) => db.Component.find((c) => c.Component === name);

// msidbComponentAttributesRegistryKeyPath, and a key path that is a value of the component's own under
// HKCU (Root 1).
function hkcuKeyPath(db, component) {
  if (!(Number(component.Attributes) & 4)) return 'not a registry value';
  const value = db.Registry.find((r) => r.Registry === component.KeyPath);
  if (!value) return component.KeyPath ? 'missing from the Registry table' : 'null';
  if (value.Root !== '1') return 'not under HKCU';
  if (value.Component_ !== component.Component) return `a value of ${value.Component_}`;
  return null;
}

// A short (8.3) name and a long name, as the Filename type allows them.
const SHORT_NAME = /^[^\\?|><:/*"+,;=[\]\s.]{1,8}(\.[^\\?|><:/*"+,;=[\]\s.]{1,3})?$/;
const LONG_NAME = /^[^\\?|><:/*"]+$/;
function filenameProblem(value) {
  if (value === '.' ) return null;
  const parts = value.split('|');
  if (parts.length === 1) return SHORT_NAME.test(value) ? null : 'a long name without its short name';
  if (parts.length !== 2) return 'more than one "|"';
  if (!SHORT_NAME.test(parts[0])) return `"${parts[0]}" is not a short name`;
  if (!LONG_NAME.test(parts[1])) return `"${parts[1]}" is not a long name`;
  return null;
}

// Custom action types: the basic types Windows Installer knows, and the in-script options.
const BASIC_TYPES = new Set([1, 2, 5, 6, 7, 17, 18, 19, 21, 22, 23, 34, 35, 37, 38, 39, 50, 51, 53, 54]);
const IN_SCRIPT = 0x400;
const NO_IMPERSONATE = 0x800;

// Each rule: its name, what it checks in Microsoft's words, and its findings on the tables.
const RULES = [
  {
    ice: 'ICE03',
    says: 'ICE03 validates data against its column data type; here the Filename type: a short file name, or short|long',
    check: (db) => [
      ...db.File.map((r) => [`File ${r.File}`, filenameProblem(r.FileName)]),
      ...db.Shortcut.map((r) => [`Shortcut ${r.Shortcut}`, filenameProblem(r.Name)]),
      // The target part of DefaultDir ([target]:[source]); TARGETDIR's "SourceDir" is the source root.
      ...db.Directory.filter((r) => r.Directory !== 'TARGETDIR')
        .map((r) => [`Directory ${r.Directory}`, filenameProblem(r.DefaultDir.split(':')[0])]),
    ].filter(([, problem]) => problem).map(([where, problem]) => `ICE03: ${where}: not a valid Filename: ${problem}`),
  },
  {
    ice: 'ICE38',
    says: "ICE38 validates that every component being installed under the current user's profile also specifies a registry key under the HKEY_CURRENT_USER root in the KeyPath column",
    check: (db) => db.Component.filter((c) => inProfile(db, c.Directory_))
      .map((c) => [c, hkcuKeyPath(db, c)]).filter(([, problem]) => problem)
      .map(([c, problem]) => `ICE38: Component ${c.Component} installs to user profile. Its KeyPath must be a registry key under HKCU; it is ${problem}`),
  },
  {
    ice: 'ICE43',
    says: 'ICE43 validates that shortcuts that do not reference a feature as their Target (non-advertised shortcuts) are in components having a HKCU registry entry as their key path',
    check: (db) => {
      const features = new Set(db.Feature.map((f) => f.Feature));
      const components = new Set(db.Shortcut.filter((s) => !features.has(s.Target)).map((s) => s.Component_));
      return [...components].map((name) => [name, hkcuKeyPath(db, componentOf(db, name) ?? { Attributes: '0', KeyPath: '' })])
        .filter(([, problem]) => problem)
        .map(([name, problem]) => `ICE43: Component ${name} has non-advertised shortcuts. Its KeyPath must be a registry key under HKCU; it is ${problem}`);
    },
  },
  {
    ice: 'ICE57',
    says: 'ICE57 validates that individual components do not mix per-machine and per-user data',
    check: (db) => db.Component.flatMap((c) => {
      const kinds = new Set();
      for (const r of db.Registry.filter((r) => r.Component_ === c.Component)) {
        kinds.add(r.Root === '1' ? 'per-user' : r.Root === '-1' ? 'either' : 'per-machine');
      }
      if (db.File.some((f) => f.Component_ === c.Component)) kinds.add(inProfile(db, c.Directory_) ? 'per-user' : 'per-machine');
      for (const s of db.Shortcut.filter((s) => s.Component_ === c.Component)) kinds.add(inProfile(db, s.Directory_) ? 'per-user' : 'per-machine');
      const mixed = (kinds.has('per-user') && kinds.has('per-machine')) || (kinds.has('either') && kinds.size > 1);
      return mixed ? [`ICE57: Component ${c.Component} has both per-user and per-machine data (${[...kinds].sort().join(', ')})`] : [];
    }),
  },
  {
    ice: 'ICE64',
    says: 'ICE64 checks that new directories in the user profile are removed correctly in roaming scenarios',
    check: (db) => db.Directory.filter((d) => !PROFILE_FOLDERS.has(d.Directory) && inProfile(db, d.Directory))
      .filter((d) => !db.RemoveFile.some((r) => r.DirProperty === d.Directory && !r.FileName))
      .map((d) => `ICE64: The directory ${d.Directory} is in the user profile but is not listed in the RemoveFile table`),
  },
  {
    ice: 'ICE68',
    says: 'ICE68 checks that all custom action types needed for an installation are valid',
    check: (db) => db.CustomAction.flatMap((a) => {
      const type = Number(a.Type);
      const basic = type & 0x3f;
      const found = [];
      if (!BASIC_TYPES.has(basic)) found.push(`ICE68: Invalid custom action type for action '${a.Action}': ${type} is not a valid action type`);
      // Setting a property, a directory or an error text is never run from the script.
      if ((type & IN_SCRIPT) && [19, 35, 51].includes(basic)) found.push(`ICE68: Invalid custom action type for action '${a.Action}': ${type} is not a valid action type`);
      if ((type & NO_IMPERSONATE) && !(type & IN_SCRIPT)) {
        found.push(`ICE68: Even though custom action '${a.Action}' is marked to be elevated (with attribute msidbCustomActionTypeNoImpersonate), it will not be run with elevated privileges because it's not deferred (with attribute msidbCustomActionTypeInScript)`);
      }
      return found;
    }),
  },
  {
    ice: 'ICE91',
    says: 'ICE91 posts a warning if a file, .ini file, or shortcut file is installed into a per-user only directory',
    check: (db) => [
      ...db.File.map((f) => [`file '${f.File}'`, below(db, componentOf(db, f.Component_)?.Directory_, PER_USER_ONLY)]),
      ...db.Shortcut.map((s) => [`shortcut '${s.Shortcut}'`, below(db, s.Directory_, PER_USER_ONLY)]),
      ...db.IniFile.map((i) => [`IniFile '${i.IniFile}'`, below(db, i.DirProperty, PER_USER_ONLY)]),
    ].filter(([, folder]) => folder)
      .map(([what, folder]) => `ICE91: The ${what} will be installed to the per user directory '${folder}' that does not vary based on ALLUSERS value`),
  },
];

const findings = (db) => RULES.flatMap((rule) => rule.check(db));
const db = readTables(msi);

test('the installer passes the ICE rules that apply to it: ICE03, ICE38, ICE43, ICE57, ICE64, ICE68, ICE91', () => {
  // The rules have something to read.
  for (const name of ['File', 'Directory', 'Shortcut', 'Component', 'Registry', 'CustomAction', 'Feature']) {
    assert.ok(db[name].length > 0, `the ${name} table is read`);
  }
  for (const rule of RULES) assert.ok(rule.says.startsWith(rule.ice), rule.ice);
  assert.deepEqual(findings(db), []);
});

// Each row: one fault put into a copy of the tables, and the finding it must give (alone).
const copy = () => structuredClone(db);
const FAULTS = [
  {
    fault: 'a file name without its short name',
    change: (t) => { t.File.find((f) => f.File === 'ProgramExe').FileName = 'varn-qelo-desktop.exe'; },
    expect: ['ICE03: File ProgramExe: not a valid Filename: a long name without its short name'],
  },
  {
    fault: 'a folder whose short name is too long',
    change: (t) => { const d = t.Directory.find((r) => r.Directory === 'INSTALLDIR'); d.DefaultDir = `TOOLONGNAME|${d.DefaultDir.split('|')[1]}`; },
    expect: ['ICE03: Directory INSTALLDIR: not a valid Filename: "TOOLONGNAME" is not a short name'],
  },
  {
    fault: "the Start-menu component keyed by a file instead of its HKCU value",
    change: (t) => {
      t.File.push({ File: 'StartMenuFile', Component_: 'StartMenu', FileName: 'README.TXT' });
      Object.assign(t.Component.find((c) => c.Component === 'StartMenu'), { Attributes: '256', KeyPath: 'StartMenuFile' });
    },
    expect: [
      'ICE38: Component StartMenu installs to user profile. Its KeyPath must be a registry key under HKCU; it is not a registry value',
      'ICE43: Component StartMenu has non-advertised shortcuts. Its KeyPath must be a registry key under HKCU; it is not a registry value',
    ],
  },
  {
    fault: "the shortcut in the program's component, as it was",
    change: (t) => { t.Shortcut[0].Component_ = 'Program'; },
    expect: [
      'ICE43: Component Program has non-advertised shortcuts. Its KeyPath must be a registry key under HKCU; it is not a registry value',
      'ICE57: Component Program has both per-user and per-machine data (per-machine, per-user)',
    ],
  },
  {
    fault: 'a folder of its own in the Start menu, not removed',
    change: (t) => { t.Directory.push({ Directory: 'ProductMenuFolder', Directory_Parent: 'ProgramMenuFolder', DefaultDir: 'VQELO|VARN QELO' }); },
    expect: ['ICE64: The directory ProductMenuFolder is in the user profile but is not listed in the RemoveFile table'],
  },
  {
    fault: 'a property set marked no-impersonate without being deferred, as wixl wrote it',
    change: (t) => { t.CustomAction.find((a) => a.Action === 'SetInstallLocation').Type = String(51 + 2048); },
    expect: ["ICE68: Even though custom action 'SetInstallLocation' is marked to be elevated (with attribute msidbCustomActionTypeNoImpersonate), it will not be run with elevated privileges because it's not deferred (with attribute msidbCustomActionTypeInScript)"],
  },
  {
    fault: 'a property set in the script',
    change: (t) => { t.CustomAction.find((a) => a.Action === 'SetInstallLocation').Type = String(51 + 1024); },
    expect: ["ICE68: Invalid custom action type for action 'SetInstallLocation': 1075 is not a valid action type"],
  },
  {
    fault: "the notices in the user's application data",
    change: (t) => {
      t.Directory.push({ Directory: 'AppDataFolder', Directory_Parent: 'TARGETDIR', DefaultDir: '.' });
      t.Registry.push({ Registry: 'NoticesKey', Root: '1', Key: 'Software\\VARN', Name: 'Notices', Component_: 'Notices' });
      Object.assign(t.Component.find((c) => c.Component === 'Notices'), { Directory_: 'AppDataFolder', Attributes: '260', KeyPath: 'NoticesKey' });
    },
    expect: ["ICE91: The file 'NoticesTxt' will be installed to the per user directory 'AppDataFolder' that does not vary based on ALLUSERS value"],
  },
];

test('each rule reports the fault put into a copy of the tables, and only that', () => {
  for (const { fault, change, expect } of FAULTS) {
    const tables = copy();
    change(tables);
    assert.deepEqual(findings(tables), expect, fault);
  }
  // Every rule is shown to fail by some row.
  const shown = new Set(FAULTS.flatMap((f) => f.expect.map((line) => line.split(':')[0])));
  assert.deepEqual([...shown].sort(), RULES.map((r) => r.ice).sort());
});
